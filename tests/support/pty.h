// Pseudo-terminals for serial tests.
//
// PtyPair: one pseudo-terminal. The code under test opens SlaveName() like any serial device;
// the test (or a peer such as LibmodbusSlave) talks through Master(). Both ends are raw, and the
// pair keeps a descriptor of its own on the slave end so that the master never sees a hang-up
// while the code under test closes and reopens the device. A pseudo-terminal has no line timing
// and no modem lines: RTS/DTR and RS-485 requests fail with ENOTTY; speed and parity settings are
// accepted and have no effect.
//
// PtyLink: a null-modem cable between two device names, for peers that can only open a device
// by name (pymodbus): two PtyPairs whose masters a thread joins, byte for byte, both ways.
//
// Descriptors are close-on-exec, so peer processes started by a test do not inherit them.
// Construction failures throw std::system_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/olestr.h"

namespace zvtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int Master() const { return m_Master; }
  const std::string& SlaveName() const { return m_SlaveName; }
  WString SlaveNameW() const { return Utf8ToWide(m_SlaveName); }

 private:
  int m_Master = -1;
  int m_Slave = -1;
  std::string m_SlaveName;
};

class PtyLink {
 public:
  PtyLink();
  ~PtyLink();  // stops and joins the relay
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  const std::string& NameA() const { return m_A.SlaveName(); }
  const std::string& NameB() const { return m_B.SlaveName(); }

 private:
  void Relay();

  PtyPair m_A;
  PtyPair m_B;
  int m_StopFd = -1;  // eventfd that ends the relay
  std::thread m_Thread;
};

// Writes every byte to `fd` (waiting while it is full); throws std::system_error on failure.
void WriteAll(int fd, const Bytes& bytes);
// Reads from `fd` until `count` bytes arrived or `timeout` passed (0: what is there now);
// returns what arrived.
Bytes ReadFor(int fd, size_t count, std::chrono::milliseconds timeout);
// True when `fd` has input within `timeout`, without consuming it.
bool WaitReadable(int fd, std::chrono::milliseconds timeout);

// The Modbus RTU CRC, computed bit by bit (independent of the driver's table-driven one), and a
// frame with it appended low byte first.
uint16_t ModbusCrc16(const uint8_t* bytes, size_t length);
Bytes WithCrc(Bytes message);

}  // namespace zvtest
