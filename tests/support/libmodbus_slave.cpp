/*
 * Runs one libmodbus RTU slave on a caller's descriptor from a background thread, and provides the
 * reply-building and reply-writing helpers that the bus also uses. Serve loops: it checks the stop
 * flag, lets libmodbus receive a request, logs it under the mutex, and Answer builds the reply
 * with LibmodbusReply and writes it with SendReply. One mutex and condition variable cover the
 * log, the behaviour, the tables and the stop flag. Pause waits on that condition, so Stop cuts
 * short any delay.
 */
#include "tests/support/libmodbus_slave.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace zvtest {

LibmodbusSlave::LibmodbusSlave(int fd, int station, int coils, int discreteInputs,
                               int holdingRegisters, int inputRegisters)
    : m_Fd(fd) {
  // The device name is only stored: the context never connects, it is handed `fd`.
  m_Context = modbus_new_rtu("pty", 9600, 'N', 8, 1);
  m_Mapping = modbus_mapping_new(coils, discreteInputs, holdingRegisters, inputRegisters);
  // Short-circuit order means the pipe is created only when the context and mapping exist, so its
  // failure leaves no pipe to close.
  if (m_Context == nullptr || m_Mapping == nullptr || pipe2(m_ReplyPipe, O_CLOEXEC) != 0) {
    // errno is saved before the frees below can change it.
    const int error = errno;
    if (m_Context) modbus_free(m_Context);
    if (m_Mapping) modbus_mapping_free(m_Mapping);
    throw std::system_error(error, std::generic_category(), "libmodbus slave");
  }
  modbus_set_slave(m_Context, station);
  // Bounds each wait for a request so that Stop is noticed.
  modbus_set_indication_timeout(m_Context, 0, 50000);
}

LibmodbusSlave::~LibmodbusSlave() {
  // The thread is joined first, so it no longer touches the context or mapping when they are
  // freed.
  Stop();
  modbus_mapping_free(m_Mapping);
  modbus_free(m_Context);  // never modbus_close: the descriptor belongs to the caller
  close(m_ReplyPipe[0]);
  close(m_ReplyPipe[1]);
}

void LibmodbusSlave::Start() {
  {
    std::lock_guard lock(m_Mutex);
    m_Stop = false;
  }
  // Start while running only clears the flag; after Stop has joined, a new thread is started.
  if (!m_Thread.joinable()) m_Thread = std::thread([this] { Serve(); });
}

void LibmodbusSlave::Stop() {
  {
    std::lock_guard lock(m_Mutex);
    m_Stop = true;
  }
  m_Changed.notify_all();
  // The join happens outside the lock because Serve and Pause take the mutex.
  if (m_Thread.joinable()) m_Thread.join();
}

void LibmodbusSlave::SetBehaviour(const SlaveBehaviour& behaviour) {
  std::lock_guard lock(m_Mutex);
  m_Behaviour = behaviour;
}

void LibmodbusSlave::WithMapping(const std::function<void(modbus_mapping_t&)>& f) {
  std::lock_guard lock(m_Mutex);
  f(*m_Mapping);
}

std::vector<Bytes> LibmodbusSlave::Requests() const {
  std::lock_guard lock(m_Mutex);
  return m_Requests;
}

bool LibmodbusSlave::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_Mutex);
  // Silent requests count too, and a logged request may still be awaiting its answer.
  return m_Changed.wait_for(lock, timeout, [&] { return m_Requests.size() >= count; });
}

bool LibmodbusSlave::Pause(int ms) {
  std::unique_lock lock(m_Mutex);
  // True only when the full time passes without Stop; a stop already set returns false at once.
  return !m_Changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_Stop; });
}

void LibmodbusSlave::Serve() {
  uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
  for (;;) {
    {
      std::lock_guard lock(m_Mutex);
      if (m_Stop) return;
    }
    // LibmodbusReply points the context's socket at the pipe while framing, so each receive sets
    // it back to the line.
    modbus_set_socket(m_Context, m_Fd);
    const int length = modbus_receive(m_Context, request);
    if (length <= 0) continue;  // timeout, bad CRC, or another station's request
    SlaveBehaviour behaviour;
    {
      std::lock_guard lock(m_Mutex);
      m_Requests.emplace_back(request, request + length);
      behaviour = m_Behaviour;
    }
    m_Changed.notify_all();
    // Only the framing holds the lock, so tests can read the log or change the behaviour during a
    // delay or burst.
    if (!behaviour.silent) Answer(request, length, behaviour);
  }
}

void LibmodbusSlave::Answer(const uint8_t* request, int length, const SlaveBehaviour& behaviour) {
  Bytes reply;
  {
    std::lock_guard lock(m_Mutex);
    reply = LibmodbusReply(m_Context, m_ReplyPipe, m_Fd, request, length, m_Mapping, behaviour);
  }
  if (reply.empty()) return;
  // A delay cut short by Stop drops the reply.
  if (behaviour.delayMs > 0 && !Pause(behaviour.delayMs)) return;
  (void)SendReply(m_Fd, reply, behaviour, [this](int ms) { return Pause(ms); });
}

Bytes LibmodbusReply(modbus_t* context, const int pipe[2], int fd, const uint8_t* request,
                     int length, modbus_mapping_t* mapping, const SlaveBehaviour& behaviour) {
  // libmodbus frames the reply into the pipe; it is then changed as asked.
  modbus_set_socket(context, pipe[1]);
  const int written = behaviour.exceptionCode != 0
                          ? modbus_reply_exception(context, request,
                                                   static_cast<unsigned>(behaviour.exceptionCode))
                          : modbus_reply(context, request, length, mapping);
  modbus_set_socket(context, fd);
  if (written <= 0) return {};
  Bytes reply(static_cast<size_t>(written));
  // A short read drops the reply rather than sending part of it.
  if (read(pipe[0], reply.data(), reply.size()) != written) return {};

  // For 01 03 02 12 34 B5 33 as station 5, the CRC is dropped, the first byte becomes 05 and a new
  // CRC is appended.
  if (behaviour.station >= 0) {
    reply.resize(reply.size() - 2);
    reply[0] = static_cast<uint8_t>(behaviour.station);
    reply = WithCrc(std::move(reply));
  }
  if (behaviour.corruptCrc) reply.back() ^= 0xFF;
  return reply;
}

bool SendReply(int fd, const Bytes& reply, const SlaveBehaviour& behaviour,
               const std::function<bool(int)>& pause) {
  // A 7-byte reply with burstSize 3 goes out as 3, 3 and 1 bytes, with two pauses.
  const size_t piece = behaviour.burstSize == 0 ? reply.size() : behaviour.burstSize;
  for (size_t at = 0; at < reply.size(); at += piece) {
    if (at > 0 && behaviour.burstPauseMs > 0 && !pause(behaviour.burstPauseMs)) return false;
    const size_t end = std::min(reply.size(), at + piece);
    try {
      WriteAll(fd, Bytes(reply.begin() + static_cast<long>(at), reply.begin() + static_cast<long>(end)));
    } catch (const std::system_error&) {
      return false;
    }
  }
  return true;
}

}  // namespace zvtest
