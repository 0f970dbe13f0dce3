// Several libmodbus RTU slaves sharing one line, as stations on an RS-485 bus: one thread reads
// the requests from one end of a pseudo-terminal, and the station each is addressed to answers
// it with libmodbus (modbus_reply on the station's own tables). A request for a station that is
// not on the bus, or with a bad CRC, is ignored, as a real line would.
//
//   zvtest::PtyPair pty;
//   zvtest::LibmodbusBus bus(pty.Master(), {1, 2});
//   bus.WithMapping(2, [](modbus_mapping_t& m) { m.tab_registers[4] = 7; });
//   bus.Start();
//
// Requests are delimited by their function code (1 to 6: 8 bytes; 15 and 16: 9 + byte count;
// anything else: up to a silence of 20 ms). Each logged request carries when its last byte was
// read and when the last byte of its reply was written, so tests can tell which exchanges
// overlapped in time. SetBehaviour makes one station misbehave (optionally only for one function
// code or one request address) as LibmodbusSlave does. SetLineTiming emulates the line's speed, which a pseudo-terminal
// does not have: each reply is held back, from the request's first byte, for the time the request,
// the silence of 3.5 characters that ends it and the reply take on the wire at that baud rate
// (11 bits per character). The silence after the reply is the master's to keep before its next
// request, as on a real line.
//
// Every method may be called from any thread; Stop (or the destructor) joins the thread.
#pragma once

#include <modbus/modbus.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/libmodbus_slave.h"
#include "tests/support/pty.h"

namespace zvtest {

struct LoggedRequest {
  int station = 0;
  Bytes frame;  // as received, CRC included
  std::chrono::steady_clock::time_point received;  // its last byte read
  std::chrono::steady_clock::time_point answered;  // the reply's last byte written (or received)
};

class LibmodbusBus {
 public:
  // Serves on `fd` (not owned, not closed) the given stations, each with tables of these sizes.
  LibmodbusBus(int fd, const std::vector<int>& stations, int coils = 200, int discreteInputs = 200,
               int holdingRegisters = 400, int inputRegisters = 400);
  ~LibmodbusBus();
  LibmodbusBus(const LibmodbusBus&) = delete;
  LibmodbusBus& operator=(const LibmodbusBus&) = delete;

  void Start();
  void Stop();

  // From the next request on; `function` not 0: only for requests of that function code, and
  // `address` not -1: only for requests whose address field (the wire address, configured
  // address - 1) is this. The station's other requests are answered normally.
  void SetBehaviour(int station, const SlaveBehaviour& behaviour, int function = 0,
                    int address = -1);
  // Runs `f` on a station's tables while the bus cannot answer.
  void WithMapping(int station, const std::function<void(modbus_mapping_t&)>& f);
  // Baud rate of the emulated line timing; 0 (the default) answers at once.
  void SetLineTiming(unsigned baudRate);

  std::vector<LoggedRequest> Requests() const;
  // Empties the log; call it while the line is idle.
  void ClearRequests();
  // Waits until at least `count` requests were logged and answered (or left silent).
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Station {
    modbus_t* context = nullptr;
    modbus_mapping_t* mapping = nullptr;
    SlaveBehaviour behaviour;
    int behaviourFunction = 0;
    int behaviourAddress = -1;
  };

  void Serve();
  // One request from the line and when its first byte came; nothing when none came or it was
  // cut off.
  std::optional<Bytes> ReadRequest(std::chrono::steady_clock::time_point* started);
  bool Pause(std::chrono::microseconds time);  // false when stopped meanwhile

  int m_Fd;
  int m_ReplyPipe[2] = {-1, -1};

  mutable std::mutex m_Mutex;  // guards everything below
  mutable std::condition_variable m_Changed;
  std::map<int, Station> m_Stations;
  unsigned m_BaudRate = 0;
  std::vector<LoggedRequest> m_Requests;
  size_t m_Finished = 0;  // requests whose reply (or silence) is done
  bool m_Stop = false;
  std::thread m_Thread;
};

}  // namespace zvtest
