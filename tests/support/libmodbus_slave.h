// A libmodbus RTU slave on one end of a pseudo-terminal, served by a thread: an independent
// peer for the driver's Modbus exchanges.
//
//   zvtest::PtyPair pty;
//   zvtest::LibmodbusSlave slave(pty.Master(), /*station=*/1);
//   slave.WithMapping([](modbus_mapping_t& m) { m.tab_registers[0] = 0x1234; });
//   slave.Start();
//   ... the code under test opens pty.SlaveName() and sends 01 03 00 00 00 01 84 0A;
//   ... it receives 01 03 02 12 34 B5 33.
//
// The tables are indexed by wire address (configured address − 1). libmodbus answers only
// requests for its own station (and broadcasts); requests it accepts are logged as received,
// CRC included. SetBehaviour makes the slave misbehave from the next request on, until changed:
// stay silent, answer late, corrupt the CRC, answer as another station, answer with an
// exception, or write the reply in bursts with pauses between them (as a USB adapter delivers).
// Every method may be called from any thread; Stop (or the destructor) joins the thread.
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/pty.h"

namespace zvtest {

struct SlaveBehaviour {
  bool silent = false;       // log the request, never answer
  int delayMs = 0;           // answer this many milliseconds after the request
  bool corruptCrc = false;   // invert the last CRC byte
  int station = -1;          // answer as this station (CRC recomputed); -1: its own
  int exceptionCode = 0;     // answer with this exception code instead of the data
  size_t burstSize = 0;      // write the reply in pieces of this many bytes (0: whole) ...
  int burstPauseMs = 0;      // ... with this pause between pieces
};

// libmodbus's reply to `request` (`length` bytes, CRC included) for `context`'s station, or its
// exception reply when behaviour.exceptionCode is set, changed as `behaviour` asks (another
// station, a corrupt CRC). libmodbus frames the reply into `pipe` (the context's socket is `fd`
// again afterwards). Empty when libmodbus has no reply. The caller guards `mapping`.
Bytes LibmodbusReply(modbus_t* context, const int pipe[2], int fd, const uint8_t* request,
                     int length, modbus_mapping_t* mapping, const SlaveBehaviour& behaviour);
// Writes a reply to `fd`, whole or in bursts with `pause`(ms) between them; false when a pause
// answered false (the peer stops) or the write failed.
bool SendReply(int fd, const Bytes& reply, const SlaveBehaviour& behaviour,
               const std::function<bool(int)>& pause);

class LibmodbusSlave {
 public:
  // Serves on `fd` (not owned, not closed) as `station` with tables of the given sizes.
  LibmodbusSlave(int fd, int station, int coils = 100, int discreteInputs = 100,
                 int holdingRegisters = 200, int inputRegisters = 200);
  ~LibmodbusSlave();
  LibmodbusSlave(const LibmodbusSlave&) = delete;
  LibmodbusSlave& operator=(const LibmodbusSlave&) = delete;

  void Start();
  void Stop();

  void SetBehaviour(const SlaveBehaviour& behaviour);
  // Runs `f` on the tables while the slave cannot answer.
  void WithMapping(const std::function<void(modbus_mapping_t&)>& f);

  std::vector<Bytes> Requests() const;
  // Waits until at least `count` requests were logged.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Serve();
  void Answer(const uint8_t* request, int length, const SlaveBehaviour& behaviour);
  bool Pause(int ms);  // false when stopped meanwhile

  int m_Fd;
  modbus_t* m_Context = nullptr;
  modbus_mapping_t* m_Mapping = nullptr;
  int m_ReplyPipe[2] = {-1, -1};  // libmodbus writes replies here; the slave passes them on

  mutable std::mutex m_Mutex;  // guards the tables, m_Behaviour, m_Requests, m_Stop
  mutable std::condition_variable m_Changed;
  SlaveBehaviour m_Behaviour;
  std::vector<Bytes> m_Requests;
  bool m_Stop = false;
  std::thread m_Thread;
};

}  // namespace zvtest
