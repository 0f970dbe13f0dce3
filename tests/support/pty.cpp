/*
 * Test helpers for serial links over pseudo-terminals. PtyPair opens a raw, close-on-exec pty and
 * owns both of its descriptors. PtyLink owns two pairs and a thread that copies bytes between
 * their masters until an eventfd is signalled. WriteAll, ReadFor and WaitReadable are the blocking
 * byte I/O that tests use on either end, and WithCrc builds checksummed frames to compare against.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace zvtest {
namespace {

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) ThrowErrno("tcgetattr");
  cfmakeraw(&t);
  // CLOCAL ignores modem control lines and CREAD enables the receiver; VMIN 1 with VTIME 0 makes a
  // read wait for one byte and return as soon as any arrive.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) ThrowErrno("tcsetattr");
}

void SetCloseOnExec(int fd) {
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) ThrowErrno("fcntl");
}

}  // namespace

PtyPair::PtyPair() {
  char name[128] = {};
  if (openpty(&m_Master, &m_Slave, name, nullptr, nullptr) != 0) ThrowErrno("openpty");
  m_SlaveName = name;
  // The destructor never runs for a constructor that throws, so both descriptors are closed here
  // before rethrowing.
  try {
    SetCloseOnExec(m_Master);
    SetCloseOnExec(m_Slave);
    MakeRaw(m_Slave);
    MakeRaw(m_Master);
  } catch (...) {
    close(m_Master);
    close(m_Slave);
    throw;
  }
}

PtyPair::~PtyPair() {
  close(m_Master);
  close(m_Slave);
}

PtyLink::PtyLink() {
  m_StopFd = eventfd(0, EFD_CLOEXEC);
  if (m_StopFd < 0) ThrowErrno("eventfd");
  // The thread starts last, once both pairs and the eventfd exist, since Relay uses all three.
  m_Thread = std::thread([this] { Relay(); });
}

PtyLink::~PtyLink() {
  // Adding 1 makes the eventfd readable and wakes Relay's poll; joining before the close keeps the
  // thread from polling a closed descriptor.
  const uint64_t one = 1;
  (void)!write(m_StopFd, &one, sizeof one);
  m_Thread.join();
  close(m_StopFd);
}

void PtyLink::Relay() {
  const int a = m_A.Master();
  const int b = m_B.Master();
  uint8_t buffer[4096];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {m_StopFd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) continue;
      try {
        // Index 0 is A's master, so its bytes go to B's master, and the reverse for index 1; a
        // failed write ends the relay.
        WriteAll(i == 0 ? b : a, Bytes(buffer, buffer + n));
      } catch (const std::system_error&) {
        return;
      }
    }
  }
}

void WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd pfd{fd, POLLOUT, 0};
      (void)poll(&pfd, 1, 100);
    } else {
      ThrowErrno("write");
    }
  }
}

Bytes ReadFor(int fd, size_t count, std::chrono::milliseconds timeout) {
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    // The remaining time is clamped at zero, so a zero timeout only takes what is already there.
    const int ready = poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    uint8_t buffer[512];
    // Reads no more than still needed: with count 7 and 3 bytes held, at most 4 are read.
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, static_cast<int>(timeout.count())) > 0 && (pfd.revents & POLLIN);
}

uint16_t ModbusCrc16(const uint8_t* bytes, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

Bytes WithCrc(Bytes message) {
  const uint16_t crc = ModbusCrc16(message.data(), message.size());
  // Low byte first: a CRC of 0x1234 appends 0x34, then 0x12.
  message.push_back(static_cast<uint8_t>(crc & 0xFF));
  message.push_back(static_cast<uint8_t>(crc >> 8));
  return message;
}

}  // namespace zvtest
