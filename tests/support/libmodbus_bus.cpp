#include "tests/support/libmodbus_bus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Waiting for the next byte of a request that has begun; a longer pause cuts it off.
constexpr auto kInterByteTimeout = 100ms;
// A request whose length the function code does not give ends at a silence this long.
constexpr auto kUnknownEndSilence = 20ms;
constexpr size_t kMaxRequest = MODBUS_RTU_MAX_ADU_LENGTH;

// Total length of a request from its first bytes (0: not known yet or ever).
size_t RequestLength(const Bytes& head) {
  if (head.size() < 2) return 0;
  const uint8_t function = head[1];
  if (function >= 1 && function <= 6) return 8;
  if (function == 15 || function == 16) return head.size() >= 7 ? 9 + size_t{head[6]} : 0;
  return 0;
}

}  // namespace

LibmodbusBus::LibmodbusBus(int fd, const std::vector<int>& stations, int coils, int discreteInputs,
                           int holdingRegisters, int inputRegisters)
    : m_Fd(fd) {
  if (pipe2(m_ReplyPipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "libmodbus bus");
  }
  for (int number : stations) {
    Station station;
    // The device name is only stored: the contexts never connect.
    station.context = modbus_new_rtu("pty", 9600, 'N', 8, 1);
    station.mapping = modbus_mapping_new(coils, discreteInputs, holdingRegisters, inputRegisters);
    if (station.context == nullptr || station.mapping == nullptr) {
      if (station.context) modbus_free(station.context);
      if (station.mapping) modbus_mapping_free(station.mapping);
      for (auto& [n, s] : m_Stations) {
        modbus_mapping_free(s.mapping);
        modbus_free(s.context);
      }
      close(m_ReplyPipe[0]);
      close(m_ReplyPipe[1]);
      throw std::system_error(ENOMEM, std::generic_category(), "libmodbus bus");
    }
    modbus_set_slave(station.context, number);
    m_Stations[number] = station;
  }
}

LibmodbusBus::~LibmodbusBus() {
  Stop();
  for (auto& [number, station] : m_Stations) {
    modbus_mapping_free(station.mapping);
    modbus_free(station.context);  // never modbus_close: the descriptor belongs to the caller
  }
  close(m_ReplyPipe[0]);
  close(m_ReplyPipe[1]);
}

void LibmodbusBus::Start() {
  {
    std::lock_guard lock(m_Mutex);
    m_Stop = false;
  }
  if (!m_Thread.joinable()) m_Thread = std::thread([this] { Serve(); });
}

void LibmodbusBus::Stop() {
  {
    std::lock_guard lock(m_Mutex);
    m_Stop = true;
  }
  m_Changed.notify_all();
  if (m_Thread.joinable()) m_Thread.join();
}

void LibmodbusBus::SetBehaviour(int station, const SlaveBehaviour& behaviour, int function,
                                int address) {
  std::lock_guard lock(m_Mutex);
  Station& entry = m_Stations.at(station);
  entry.behaviour = behaviour;
  entry.behaviourFunction = function;
  entry.behaviourAddress = address;
}

void LibmodbusBus::WithMapping(int station, const std::function<void(modbus_mapping_t&)>& f) {
  std::lock_guard lock(m_Mutex);
  f(*m_Stations.at(station).mapping);
}

void LibmodbusBus::SetLineTiming(unsigned baudRate) {
  std::lock_guard lock(m_Mutex);
  m_BaudRate = baudRate;
}

std::vector<LoggedRequest> LibmodbusBus::Requests() const {
  std::lock_guard lock(m_Mutex);
  return m_Requests;
}

void LibmodbusBus::ClearRequests() {
  std::lock_guard lock(m_Mutex);
  m_Requests.clear();
  m_Finished = 0;
}

bool LibmodbusBus::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_Mutex);
  return m_Changed.wait_for(lock, timeout, [&] { return m_Finished >= count; });
}

bool LibmodbusBus::Pause(std::chrono::microseconds time) {
  std::unique_lock lock(m_Mutex);
  return !m_Changed.wait_for(lock, time, [&] { return m_Stop; });
}

std::optional<Bytes> LibmodbusBus::ReadRequest(Clock::time_point* started) {
  // The first byte may take long (the line is idle); each later one must follow promptly.
  Bytes request = ReadFor(m_Fd, 1, 50ms);
  if (request.empty()) return std::nullopt;
  *started = Clock::now();
  while (request.size() < kMaxRequest) {
    const size_t length = RequestLength(request);
    if (length != 0 && request.size() >= length) break;
    const uint8_t function = request.size() >= 2 ? request[1] : 0;
    const bool sized = request.size() < 2 || (function >= 1 && function <= 6) || function == 15 ||
                       function == 16;
    const Bytes next = ReadFor(m_Fd, 1, sized ? kInterByteTimeout : kUnknownEndSilence);
    if (next.empty()) {
      if (sized) return std::nullopt;  // cut off: noise, not a request
      break;
    }
    request.push_back(next[0]);
  }
  return request;
}

void LibmodbusBus::Serve() {
  for (;;) {
    {
      std::lock_guard lock(m_Mutex);
      if (m_Stop) return;
    }
    Clock::time_point started;
    std::optional<Bytes> request = ReadRequest(&started);
    if (!request || request->size() < 4 ||
        ModbusCrc16(request->data(), request->size()) != 0) {
      continue;  // nothing, or not a frame any station would take
    }
    const int number = (*request)[0];
    const int function = (*request)[1];
    const int address = (*request)[2] << 8 | (*request)[3];
    const auto received = Clock::now();

    Bytes reply;
    SlaveBehaviour behaviour;
    unsigned baudRate = 0;
    size_t index = 0;
    {
      std::lock_guard lock(m_Mutex);
      auto found = m_Stations.find(number);
      if (found == m_Stations.end()) continue;  // another station's request
      Station& station = found->second;
      if ((station.behaviourFunction == 0 || station.behaviourFunction == function) &&
          (station.behaviourAddress < 0 || station.behaviourAddress == address)) {
        behaviour = station.behaviour;
      }
      baudRate = m_BaudRate;
      index = m_Requests.size();
      m_Requests.push_back({number, *request, received, received});
      if (!behaviour.silent) {
        reply = LibmodbusReply(station.context, m_ReplyPipe, m_Fd, request->data(),
                               static_cast<int>(request->size()), station.mapping, behaviour);
      }
    }
    m_Changed.notify_all();

    auto due = received + std::chrono::milliseconds(behaviour.delayMs);
    if (baudRate != 0 && !reply.empty()) {
      // From the request's first character: the request, the silence of 3.5 characters that
      // ends it, and the reply. The silence after the reply is the master's to keep.
      const double characters = double(request->size() + reply.size()) + 3.5;
      due = std::max(due, started + std::chrono::microseconds(static_cast<long long>(
                                        characters * 11 * 1e6 / baudRate)));
    }
    bool sent = true;
    if (!reply.empty()) {
      if (due > Clock::now()) {
        sent = Pause(std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now()));
      }
      if (sent) {
        sent = SendReply(m_Fd, reply, behaviour, [this](int ms) {
          return Pause(std::chrono::milliseconds(ms));
        });
      }
    }
    {
      std::lock_guard lock(m_Mutex);
      if (index < m_Requests.size()) m_Requests[index].answered = Clock::now();
      ++m_Finished;
    }
    m_Changed.notify_all();
    if (!sent) return;  // stopped meanwhile, or the line is gone
  }
}

}  // namespace zvtest
