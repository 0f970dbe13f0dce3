@0xb9b9adbffd2a8e85;
# The broker tests' own interfaces (toy.h), one schema entry per interface as a component's
# schema has them.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("toy_wire");

using B = import "/platform/broker/broker.capnp";

interface ToyCounter extends(B.Unknown) {
  add @0 (amount :Int32) -> (hr :B.HResult, total :Int32);
  hold @1 (timeoutMs :UInt32) -> (hr :B.HResult);
  echo @2 (value :B.Variant, text :B.BStr) -> (hr :B.HResult, value :B.Variant, text :B.BStr);
  advise @3 (callback :ToyCallback) -> (hr :B.HResult);
  fire @4 (count :UInt32) -> (hr :B.HResult, failures :UInt32);
  startTicks @5 (periodMs :UInt32) -> (hr :B.HResult);
  getCallback @6 () -> (hr :B.HResult, callback :ToyCallback);
  getChild @7 () -> (hr :B.HResult, child :ToyOther);
  clone @8 () -> (hr :B.HResult, counter :ToyCounter);
}

interface ToyOther extends(B.Unknown) {
  name @0 () -> (hr :B.HResult, name :B.BStr);
}

interface ToyCallback extends(B.Unknown) {
  onTick @0 (sequence :UInt32, value :B.Variant) -> (hr :B.HResult);
}

interface ToyMonitor extends(B.Unknown) {
  counts @0 () -> (hr :B.HResult, live :UInt32, holding :UInt32, opened :UInt32, closed :UInt32,
                   lastCloseReason :B.HResult, tickFailures :UInt32);
  waitFor @1 (live :UInt32, closed :UInt32, timeoutMs :UInt32)
      -> (hr :B.HResult, live :UInt32, closed :UInt32);
  releaseHolds @2 () -> (hr :B.HResult);
}

# Never registered on either side: calls to it must fail cleanly.
interface ToyUnregistered extends(B.Unknown) {
  nothing @0 () -> ();
}

# A bare Cap'n Proto interface, outside the broker: the baseline of the broker's benchmark.
interface ToyEcho {
  echo @0 (value :Int32) -> (value :Int32);
}
