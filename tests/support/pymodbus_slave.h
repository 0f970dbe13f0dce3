// A pymodbus slave (ASCII or RTU framing) in its own process on a serial device: the second
// independent peer, and the only one for ASCII framing.
//
//   zvtest::PtyLink link;                 // pymodbus opens a device by name: use a link,
//   zvtest::PymodbusSlave slave(link.NameB(), {.framer = "ascii", .holding = {0x1234}});
//   ASSERT_TRUE(slave.Start()) << slave.Error();
//   ... the code under test opens link.NameA() and sends ":010300000001FB\r\n";
//   ... it receives ":0103021234B4\r\n".
//
// The process runs /usr/bin/python3.11 with pymodbus_slave.py from this folder. Start returns
// once the script reports that it has opened the device (or false when it exits or stays silent
// for `timeout`); Stop, or the destructor, ends it by its process id (SIGTERM, then SIGKILL) and
// reaps it. Table index = wire address (zero_mode); tables not given hold 100 zeros. The
// script's diagnostics go to the test's stderr; when a Python module it needs is missing, Error
// names the module and its Debian package ("pymodbus needs the Python module serial_asyncio
// (Debian package python3-serial-asyncio)").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

struct PymodbusOptions {
  std::string framer = "rtu";  // "rtu" or "ascii"
  int station = 1;
  int baud = 9600;
  std::vector<uint16_t> holding{};
  std::vector<uint16_t> input{};
  std::vector<bool> coils{};
  std::vector<bool> discrete{};
};

class PymodbusSlave {
 public:
  PymodbusSlave(std::string device, PymodbusOptions options);
  ~PymodbusSlave();
  PymodbusSlave(const PymodbusSlave&) = delete;
  PymodbusSlave& operator=(const PymodbusSlave&) = delete;

  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void Stop();
  pid_t Pid() const { return m_Pid; }
  // Why Start failed.
  const std::string& Error() const { return m_Error; }

 private:
  std::string m_Device;
  PymodbusOptions m_Options;
  pid_t m_Pid = -1;
  std::string m_Error;
};

}  // namespace zvtest
