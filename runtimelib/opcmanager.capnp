@0xecea33fb35654d66;
# The manager's interfaces for the object broker (opcmanager.h): one method per method of the
# C++ interface, HResult first among the results, out-parameters after it.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("opcmanager_wire");

using B = import "/platform/broker/broker.capnp";

interface OPCTKManager extends(B.Unknown) {
  getHoldDA @0 () -> (hr :B.HResult, hold :Int16);
  putHoldDA @1 (hold :Int16) -> (hr :B.HResult);
  getHoldAE @2 () -> (hr :B.HResult, hold :Int16);
  putHoldAE @3 (hold :Int16) -> (hr :B.HResult);
  getComponentManager @4 () -> (hr :B.HResult, manager :OPCTKComponentManager);
  getDAComponentManager @5 () -> (hr :B.HResult, manager :B.Unknown);
  getAEComponentManager @6 () -> (hr :B.HResult, manager :B.Unknown);
}

interface OPCTKComponentManager extends(B.Unknown) {
  getServerStatus @0 () -> (hr :B.HResult, startTime :B.FileTime, currentTime :B.FileTime,
                            lastUpdateTime :B.FileTime, serverState :UInt32, groupCount :UInt32,
                            bandWidth :UInt32, majorVersion :UInt16, minorVersion :UInt16,
                            buildNumber :UInt16, vendorInfo :B.BStr);
  shutdownOPCServerRequest @1 (reason :B.BStr) -> (hr :B.HResult);
  configurationChanged @2 () -> (hr :B.HResult);
  getApplicationName @3 () -> (hr :B.HResult, name :B.BStr);
  getCompanyName @4 () -> (hr :B.HResult, name :B.BStr);
  clearCounters @5 () -> (hr :B.HResult);
  clearCounters2 @6 () -> (hr :B.HResult);
  clearTagPerformanceCounts @7 () -> (hr :B.HResult);
  getCounter @8 (id :UInt32) -> (hr :B.HResult, value :Int32);
  getCountersClearedDateTime @9 () -> (hr :B.HResult, time :B.FileTime);
  getBandWidth @10 () -> (hr :B.HResult, bandWidth :UInt32);
}
