/*
 * Serves Modbus RTU requests for simulated stations on one serial device or pseudo-terminal.
 * SimLine::Serve loops: ReadRequest frames bytes into a request by function code or by silence,
 * and the CRC is checked. Each addressed SimStation then refreshes its libmodbus mapping for the
 * time elapsed since the line was built, and modbus_reply forms the answer. Replies come back
 * through a pipe the line owns and are written to the device by the line itself, optionally
 * delayed to real line timing. DeviceLink keeps a symbolic link to the device while it lives.
 */
#include "tools/sim/simline.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>

namespace zvsim {

namespace {

using namespace std::chrono_literals;

// Waiting for the next byte of a request that has begun; a longer pause cuts it off.
constexpr auto kInterByteTimeout = 100ms;
// A request whose length its function code does not give ends at a silence this long (at
// least; on a slow line 3.5 characters).
constexpr auto kEndSilence = 20ms;

// Takes errno at the time of the call, so it must be called before anything else can change errno.
[[noreturn]] void SystemFailure(const std::string& what) {
  throw LineError(what + ": " + std::strerror(errno));
}

// The Modbus RTU CRC-16, starting from 0xFFFF with the reflected polynomial 0xA001. Over a whole
// frame including its CRC bytes, sent low byte first, the result is 0, which Serve relies on.
uint16_t Crc16(const uint8_t* bytes, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// Total length of a request from its first bytes (0: not known yet, or never).
size_t RequestLength(const Bytes& head) {
  if (head.size() < 2) return 0;
  const uint8_t function = head[1];
  // Functions 1 to 6 always have address, function, four data bytes and two CRC bytes: 8 in all.
  if (function >= 1 && function <= 6) return 8;
  // For 15 and 16, byte 6 counts the data bytes after the 7-byte header, plus 2 CRC bytes. Writing
  // two registers has byte count 4 and takes 13 bytes.
  if (function == 15 || function == 16) return head.size() >= 7 ? 9 + size_t{head[6]} : 0;
  return 0;
}

bool Sized(const Bytes& head) {
  // With fewer than two bytes the function is unknown, and the request counts as sized, so a pause
  // after a lone byte drops it as noise.
  if (head.size() < 2) return true;
  const uint8_t function = head[1];
  return (function >= 1 && function <= 6) || function == 15 || function == 16;
}

// A value as the whole number a register or bit holds, wrapped to 32 bits.
uint32_t Whole(double value) {
  // nearbyint rounds halves to even in the default mode, so 2.5 gives 2. Negative values wrap
  // upward: -1 becomes 4294967295, whose low 16 bits are 0xFFFF.
  double wrapped = std::fmod(std::nearbyint(value), 4294967296.0);
  if (wrapped < 0) wrapped += 4294967296.0;
  return static_cast<uint32_t>(wrapped);
}

// Big-endian, as Modbus request fields are.
uint16_t Word(const Bytes& request, size_t at) {
  return static_cast<uint16_t>(request[at] << 8 | request[at + 1]);
}

std::string Hex(uint16_t word) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", word);
  return text;
}

}  // namespace

// SimStation

SimStation::SimStation(const Station& description)
    : m_Description(description), m_Held(description.entries.size(), false) {
  // Table numbers 0, 1, 3 and 4 index this array directly. The highest 1-based address is the
  // element count the mapping needs: holding 100 float makes sizes[4] 101.
  int sizes[5] = {};  // by table number: the highest address used
  for (const Entry& entry : description.entries) {
    int& size = sizes[static_cast<int>(entry.table)];
    size = std::max(size, entry.address + entry.Count() - 1);
  }
  // The context only forms replies: its device name is never opened.
  m_Context = modbus_new_rtu("simulator", 19200, 'N', 8, 1);
  // The argument order is coils, discrete inputs, holding registers, input registers; an unused
  // table gets size 0.
  m_Mapping = modbus_mapping_new(sizes[0], sizes[1], sizes[4], sizes[3]);
  if (m_Context == nullptr || m_Mapping == nullptr) {
    if (m_Context != nullptr) modbus_free(m_Context);
    if (m_Mapping != nullptr) modbus_mapping_free(m_Mapping);
    throw LineError("out of memory for station " + std::to_string(description.address));
  }
  // Replies carry this address.
  modbus_set_slave(m_Context, description.address);
}

SimStation::~SimStation() {
  modbus_mapping_free(m_Mapping);
  modbus_free(m_Context);  // never modbus_close: the descriptor is the line's
}

void SimStation::Refresh(double elapsed) {
  for (size_t i = 0; i < m_Description.entries.size(); ++i) {
    // Held entries keep what the master wrote.
    if (m_Held[i]) continue;
    const Entry& entry = m_Description.entries[i];
    const double value = entry.ValueAt(elapsed);
    // Turns the 1-based address into an index; the constructor sized each table to reach at +
    // Count().
    const size_t at = static_cast<size_t>(entry.address - 1);
    if (entry.table == Table::Coils || entry.table == Table::DiscreteInputs) {
      uint8_t* bits = entry.table == Table::Coils ? m_Mapping->tab_bits : m_Mapping->tab_input_bits;
      bits[at] = Whole(value) & 1;
      continue;
    }
    uint16_t* registers = entry.table == Table::HoldingRegisters ? m_Mapping->tab_registers
                                                                 : m_Mapping->tab_input_registers;
    uint32_t bits32 = 0;
    switch (entry.type) {
      case Type::Bool: registers[at] = Whole(value) & 1; continue;
      case Type::Int16:
      // Both types store the low 16 bits of the wrapped value, so -1 stores 0xFFFF either way.
      case Type::UInt16: registers[at] = static_cast<uint16_t>(Whole(value)); continue;
      case Type::Int32:
      case Type::UInt32: bits32 = Whole(value); break;
      case Type::Float: {
        const float single = static_cast<float>(value);
        // The double is narrowed to float first, and its 32 bits are copied as they are.
        std::memcpy(&bits32, &single, sizeof bits32);
        break;
      }
    }
    const auto low = static_cast<uint16_t>(bits32 & 0xFFFF);
    const auto high = static_cast<uint16_t>(bits32 >> 16);
    // The low half goes at the lower address unless highWordFirst: 0x00010002 stores 0x0002 then
    // 0x0001 by default.
    registers[at] = m_Description.highWordFirst ? high : low;
    registers[at + 1] = m_Description.highWordFirst ? low : high;
  }
}

Bytes SimStation::Answer(const Bytes& request, const int pipe[2], std::string* written) {
  // Cleared first, so an empty text tells the caller nothing was written.
  written->clear();
  // modbus_reply writes to the context's socket, so pointing it at the pipe's write end captures
  // the reply. It is set back to -1 afterwards, leaving the context without a descriptor between
  // calls.
  modbus_set_socket(m_Context, pipe[1]);
  const int sent =
      modbus_reply(m_Context, request.data(), static_cast<int>(request.size()), m_Mapping);
  modbus_set_socket(m_Context, -1);
  Bytes reply;
  if (sent > 0) {
    reply.resize(static_cast<size_t>(sent));
    // The read end is non-blocking, so an empty pipe gives an empty reply instead of a wait.
    const ssize_t got = read(pipe[0], reply.data(), reply.size());
    reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  // A broadcast has no reply, yet its write is still held and logged. For an addressed request, no
  // reply or an exception reply (function with bit 0x80) means nothing was written.
  const bool broadcast = request[0] == 0;
  if (!broadcast && (reply.size() < 2 || (reply[1] & 0x80) != 0)) return reply;  // refused

  // What the write covered, in which table.
  const uint8_t function = request[1];
  Table table = Table::HoldingRegisters;
  int first = 0, count = 0;
  // Writes are 5 (one coil), 15 (coils), 6 (one register), 22 (mask on one register), 16
  // (registers) and 23 (its write part starting at byte 6). Every other function, reads included,
  // returns here unchanged.
  if (function == 5 || function == 15) table = Table::Coils;
  if (function == 5 || function == 6 || function == 22) {
    first = Word(request, 2);
    count = 1;
  } else if (function == 15 || function == 16) {
    first = Word(request, 2);
    count = Word(request, 4);
  } else if (function == 23 && request.size() >= 10) {
    first = Word(request, 6);
    count = Word(request, 8);
  } else {
    return reply;
  }
  const bool bits = table == Table::Coils;
  // count comes from the request, so this bound keeps the loops below inside the mapping; register
  // writes are checked against the holding table.
  if (first + count > (bits ? m_Mapping->nb_bits : m_Mapping->nb_registers)) return reply;
  for (size_t i = 0; i < m_Description.entries.size(); ++i) {
    const Entry& entry = m_Description.entries[i];
    // Any entry sharing an address with the written range is held, so writing one half of a float
    // stops the whole float.
    if (entry.table == table && entry.address - 1 < first + count &&
        first < entry.address - 1 + entry.Count()) {
      m_Held[i] = true;
    }
  }
  std::ostringstream text;
  // Prints, for example, "station 3 holding-register 100-101 written: 0x0002 0x0001", with 1-based
  // addresses.
  text << "station " << m_Description.address << " " << TableName(table) << " " << first + 1;
  if (count > 1) text << "-" << first + count;
  text << " written:";
  for (int i = 0; i < count; ++i) {
    if (bits) {
      text << " " << int{m_Mapping->tab_bits[first + i]};
    } else {
      text << " " << Hex(m_Mapping->tab_registers[first + i]);
    }
  }
  *written = text.str();
  return reply;
}

// SimLine

SimLine::SimLine(const LineSettings& settings, const std::vector<Station>& stations)
    : m_Settings(settings), m_Start(Clock::now()) {
  // The order of stations here is the order Serve asks them in.
  for (const Station& station : stations) {
    m_Stations.push_back(std::make_unique<SimStation>(station));
  }
  if (pipe2(m_Pipe, O_CLOEXEC) != 0) SystemFailure("pipe");
  // Non-blocking, so Answer's read never waits.
  fcntl(m_Pipe[0], F_SETFL, O_NONBLOCK);

  if (settings.device.empty()) {
    char name[256] = {};
    // m_Fd is the master side, which is served here; the name printed is the slave's path, which
    // clients open.
    if (openpty(&m_Fd, &m_PtySlave, name, nullptr, nullptr) != 0) {
      SystemFailure("cannot make a pseudo-terminal");
    }
    fcntl(m_Fd, F_SETFD, FD_CLOEXEC);
    // The slave stays open for the line's lifetime, so the master does not see a hang-up (EIO)
    // when a client closes its side, and one client can follow another.
    fcntl(m_PtySlave, F_SETFD, FD_CLOEXEC);
    // Raw from the start: no echo or line editing may touch the bytes before the server sets
    // the line up itself.
    termios raw{};
    if (tcgetattr(m_PtySlave, &raw) == 0) {
      cfmakeraw(&raw);
      tcsetattr(m_PtySlave, TCSANOW, &raw);
    }
    m_DeviceName = name;
  } else {
    m_Serial = modbus_new_rtu(settings.device.c_str(), settings.baud, settings.parity,
                              settings.dataBits, settings.stopBits);
    if (m_Serial == nullptr) SystemFailure(settings.device);
    if (modbus_connect(m_Serial) != 0) {
      // errno is taken before modbus_free can change it.
      const std::string reason = modbus_strerror(errno);
      modbus_free(m_Serial);
      m_Serial = nullptr;
      throw LineError(settings.device + ": " + reason);
    }
    // ReadRequest and Write use this descriptor directly; libmodbus only opened and set up the
    // device.
    m_Fd = modbus_get_socket(m_Serial);
    m_DeviceName = settings.device;
  }
}

SimLine::~SimLine() {
  // The serial descriptor belongs to the libmodbus context and is closed through it; the
  // pseudo-terminal descriptors are closed directly.
  if (m_Serial != nullptr) {
    modbus_close(m_Serial);
    modbus_free(m_Serial);
  } else {
    if (m_Fd >= 0) close(m_Fd);
    if (m_PtySlave >= 0) close(m_PtySlave);
  }
  if (m_Pipe[0] >= 0) close(m_Pipe[0]);
  if (m_Pipe[1] >= 0) close(m_Pipe[1]);
}

double SimLine::CharacterSeconds() const {
  // Counts a start bit, the data bits, a parity bit when one is used, and the stop bits. At 9600
  // baud 8N1 that is 10 / 9600 ≈ 1.04 ms per character.
  const int bits =
      1 + m_Settings.dataBits + (m_Settings.parity != 'N' ? 1 : 0) + m_Settings.stopBits;
  return static_cast<double>(bits) / m_Settings.baud;
}

bool SimLine::WaitUntil(Clock::time_point due, int stopFd) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= due) return true;
    // The extra millisecond makes up for truncating to milliseconds, so poll does not wake just
    // before due and go round again.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + 1ms;
    pollfd stop{stopFd, POLLIN, 0};
    const int ready = poll(&stop, 1, static_cast<int>(left.count()));
    // The stop descriptor is only polled and never read, so it stays readable and the caller and
    // later waits see the stop too.
    if (ready > 0) return false;
    if (ready < 0 && errno != EINTR) SystemFailure("poll");
  }
}

std::optional<Bytes> SimLine::ReadRequest(int stopFd, bool* stopped, Clock::time_point* started) {
  *stopped = false;
  // At 9600 8N1, 3.5 characters is about 3.6 ms, so the 20 ms floor applies; at 1200 baud 8E1 it
  // is 3.5 × 11 / 1200 ≈ 32 ms.
  const auto silence = std::max<Clock::duration>(
      kEndSilence, std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(3.5 * CharacterSeconds())));
  Bytes request;
  for (;;) {
    const size_t length = RequestLength(request);
    if (length != 0 && request.size() >= length) return request;
    // A frame that has not ended by the RTU maximum is passed on as it is, and Serve's CRC check
    // decides.
    if (request.size() >= MODBUS_RTU_MAX_ADU_LENGTH) return request;
    int timeout = -1;  // the first byte may take as long as it likes
    if (!request.empty()) {
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     Sized(request) ? kInterByteTimeout : silence)
                                     .count());
    }
    pollfd fds[2] = {{m_Fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      SystemFailure("poll");
    }
    // Stop is checked before data, so it wins even while bytes are waiting.
    if (fds[1].revents != 0) {
      *stopped = true;
      return std::nullopt;
    }
    if (ready == 0) {
      if (Sized(request)) return std::nullopt;  // cut off: noise, not a request
      return request;                           // an unsized request ends at the silence
    }
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0)
      throw LineError(m_DeviceName + ": the line failed");
    uint8_t buffer[MODBUS_RTU_MAX_ADU_LENGTH];
    // One byte at a time up to the known length, so that the next request stays on the line.
    const size_t want = length != 0 ? length - request.size() : 1;
    const ssize_t got = read(m_Fd, buffer, std::min(want, sizeof buffer));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EIO) {  // the far end hung up (a real device went away)
        throw LineError(m_DeviceName + ": the line hung up");
      }
      SystemFailure(m_DeviceName);
    }
    if (got == 0) throw LineError(m_DeviceName + ": the line closed");
    // started marks the first byte, which line timing counts from.
    if (request.empty()) *started = Clock::now();
    request.insert(request.end(), buffer, buffer + got);
  }
}

void SimLine::Write(const Bytes& bytes) {
  size_t done = 0;
  // Loops over partial writes until every byte is out.
  while (done < bytes.size()) {
    const ssize_t wrote = write(m_Fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd out{m_Fd, POLLOUT, 0};
        // Waits up to 100 ms for room, then tries again whatever poll reported.
        poll(&out, 1, 100);
        continue;
      }
      SystemFailure(m_DeviceName);
    }
    done += static_cast<size_t>(wrote);
  }
}

void SimLine::Serve(int stopFd, std::ostream& log) {
  for (;;) {
    bool stopped = false;
    Clock::time_point started = Clock::now();
    const std::optional<Bytes> request = ReadRequest(stopFd, &stopped, &started);
    if (stopped) return;
    // A frame needs at least an address, a function and two CRC bytes; a frame failing any check
    // gets no reply.
    if (!request || request->size() < 4 || Crc16(request->data(), request->size()) != 0) continue;

    // Computed once per request, so every station answering a broadcast shows values of the same
    // instant.
    const double elapsed = std::chrono::duration<double>(Clock::now() - m_Start).count();
    const int address = (*request)[0];
    Bytes reply;
    for (const auto& station : m_Stations) {
      // Address 0 is a broadcast and goes to every station; otherwise only the matching station is
      // refreshed and asked, so values change only when a request arrives.
      if (address != 0 && station->Address() != address) continue;
      station->Refresh(elapsed);
      std::string written;
      reply = station->Answer(*request, m_Pipe, &written);
      if (!written.empty()) log << written << std::endl;
    }
    if (reply.empty()) continue;  // another station's request, or a broadcast

    if (m_Settings.lineTiming) {
      // The wait covers the request and reply bytes plus a 3.5-character gap, counted from the
      // request's first byte. An 8-byte request and a 9-byte reply at 9600 8N1 give 20.5 × 1.04 ms
      // ≈ 21 ms.
      const double characters = static_cast<double>(request->size() + reply.size()) + 3.5;
      const auto due =
          started + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(characters * CharacterSeconds()));
      // A stop during the wait ends serving without sending the reply.
      if (!WaitUntil(due, stopFd)) return;
    }
    Write(reply);
  }
}

// DeviceLink

DeviceLink::DeviceLink(const std::string& path, const std::string& device)
    : m_Path(path), m_Device(device) {
  struct stat status {};
  // A missing path or an existing symbolic link lets the link be made; any other kind of file is
  // never replaced.
  if (lstat(path.c_str(), &status) == 0 && !S_ISLNK(status.st_mode)) {
    throw LineError(path + " exists and is not a symbolic link: the link is not made");
  }
  // Made under a temporary name and renamed over the old one: the name never dangles midway.
  const std::string temporary = path + ".new" + std::to_string(getpid());
  // Clears a leftover with the same temporary name, which symlink would otherwise refuse.
  unlink(temporary.c_str());
  if (symlink(device.c_str(), temporary.c_str()) != 0) SystemFailure("cannot make " + path);
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    // errno is saved across unlink so the message gives rename's reason.
    const int error = errno;
    unlink(temporary.c_str());
    errno = error;
    SystemFailure("cannot make " + path);
  }
}

DeviceLink::~DeviceLink() {
  char target[4096];
  // readlink does not end the text with a terminator, so the returned length bounds the comparison
  // below.
  const ssize_t length = readlink(m_Path.c_str(), target, sizeof target - 1);
  // Another simulator may have taken the name over since: its link stays.
  if (length > 0 && std::string(target, static_cast<size_t>(length)) == m_Device) {
    unlink(m_Path.c_str());
  }
}

}  // namespace zvsim
