@0xd8e1c3b4a5f60718;
# The OPC broker tests' own interface: the server process's monitor (testpeer.h), through which a
# test reads what the server side saw and makes it act.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("opcdatest_wire");

using B = import "/platform/broker/broker.capnp";

interface TestMonitor extends(B.Unknown) {
  lastCall @0 () -> (hr :B.HResult, call :Text);
  counts @1 () -> (hr :B.HResult, groups :UInt32, hosts :UInt32, opened :UInt32, closed :UInt32,
                   lastCloseReason :B.HResult, holding :UInt32);
  setDeviceValue @2 (itemID :Text, value :B.Variant) -> (hr :B.HResult);
  shutdown @3 (reason :B.BStr) -> (hr :B.HResult, sinks :UInt32, failures :UInt32);
  releaseHolds @4 () -> (hr :B.HResult);
  startTicking @5 (itemID :Text, periodMs :UInt32) -> (hr :B.HResult);
  fire @6 (cycles :UInt32, local :Bool) -> (hr :B.HResult, seconds :Float64, values :UInt64);
}

# A bare Cap'n Proto interface outside the broker: the benchmark's baseline.
interface TestEcho {
  echo @0 (value :Int32) -> (value :Int32);
}
