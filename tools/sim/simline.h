// The simulator's serial line and the stations on it.
//
// The line is a new pseudo-terminal (the simulator holds its master end and its own descriptor of
// the slave end, so that the server may close and reopen the device name at will) or a real
// serial device that libmodbus sets up. Requests are taken off the line one RTU frame at a time:
// the function code gives the length (functions 1 to 6: 8 bytes; 15 and 16: 9 + byte count),
// other frames end at a silence; a frame with a bad CRC is dropped, as a slave on a real line
// would. Each station answers only its own address, through libmodbus over its own tables; a
// broadcast (address 0) reaches every station and is not answered.
//
// Before a station answers, the values its description computes are brought up to the time of
// the request. A write from the master holds the written values: the entries it touches stop
// changing, and each write is reported on the log.
//
// Line timing: a pseudo-terminal delivers bytes at once whatever the baud rate. With line timing
// on, a reply goes out no sooner, counted from the request's first byte, than the request, the
// silence of 3.5 characters that ends it and the reply take on a wire at the line's baud rate
// (a character is a start bit, the data bits, the parity bit if any and the stop bits).
#pragma once

#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/simdescription.h"

namespace zvsim {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A failure of the line or of the system; its text says what.
class LineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LineSettings {
  std::string device;  // a serial device; empty: a new pseudo-terminal
  int baud = 19200;
  char parity = 'N';  // 'N', 'E' or 'O'
  int dataBits = 8;
  int stopBits = 1;
  bool lineTiming = false;
};

// One station: its description, its tables and which entries a master's write holds.
class SimStation {
 public:
  explicit SimStation(const Station& description);
  ~SimStation();
  SimStation(const SimStation&) = delete;
  SimStation& operator=(const SimStation&) = delete;

  int Address() const { return m_Description.address; }
  // Brings the described values to their values `elapsed` seconds after the start.
  void Refresh(double elapsed);
  // libmodbus's reply to `request` (CRC included) for this station, formed through `pipe`;
  // empty when there is none (a broadcast). A write that succeeded holds what it wrote and is
  // described in `written` (else `written` is left empty).
  Bytes Answer(const Bytes& request, const int pipe[2], std::string* written);

 private:
  Station m_Description;
  std::vector<bool> m_Held;  // by entry
  modbus_t* m_Context = nullptr;
  modbus_mapping_t* m_Mapping = nullptr;
};

class SimLine {
 public:
  SimLine(const LineSettings& settings, const std::vector<Station>& stations);
  ~SimLine();
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  // The device name a port of the server opens.
  const std::string& DeviceName() const { return m_DeviceName; }

  // Serves requests until `stopFd` becomes readable; reports every write on `log`.
  void Serve(int stopFd, std::ostream& log);

 private:
  // The next request and when its first byte came; nothing when the stop came first (`stopped`
  // set) or the bytes were no request.
  std::optional<Bytes> ReadRequest(int stopFd, bool* stopped, Clock::time_point* started);
  // Waits until `due`; false when the stop came first.
  bool WaitUntil(Clock::time_point due, int stopFd);
  void Write(const Bytes& bytes);
  double CharacterSeconds() const;

  LineSettings m_Settings;
  std::vector<std::unique_ptr<SimStation>> m_Stations;
  std::string m_DeviceName;
  int m_Fd = -1;                 // where requests come in and replies go out
  int m_PtySlave = -1;           // our own hold on the pseudo-terminal's slave end
  modbus_t* m_Serial = nullptr;  // the context that opened a real device
  int m_Pipe[2] = {-1, -1};      // libmodbus forms its replies into this pipe
  Clock::time_point m_Start;
};

// A symbolic link to the device that lives as long as the simulator: made (replacing an older
// link of that name) on construction, removed on destruction if it still points to the device.
class DeviceLink {
 public:
  DeviceLink(const std::string& path, const std::string& device);
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

 private:
  std::string m_Path;
  std::string m_Device;
};

}  // namespace zvsim
