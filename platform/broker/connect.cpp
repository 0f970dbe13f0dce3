#include <kj/io.h>

#include "platform/broker/broker.h"
#include "platform/broker/marshal.h"
#include "platform/broker/peer.h"
#include "platform/broker/registry.h"
#include "platform/broker/runtime.h"
#include "platform/broker/socket.h"
#include "platform/trace/trace.h"

namespace {

// The loop and workers of every client connection of the process: started by the first
// connection, ended when the process ends (their last work closes what is still open).
CBrokerRuntime& ClientRuntime() {
  static CBrokerRuntime runtime;
  return runtime;
}

// Incoming calls a client runs at once per connection (its call-backs).
constexpr size_t kClientCallsPerConnection = 16;

}  // namespace

HRESULT BrokerCreateInstance(const std::string& socketPath, REFCLSID clsid, REFIID iid,
                             void** object, const BrokerLimits& limits) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && FindBrokerInterface(iid) == nullptr) return E_NOINTERFACE;
  if (CBrokerRuntime::IsAnyLoopThread()) return RPC_E_CANTCALLOUT_ININPUTSYNCCALL;
  int fd = -1;
  HRESULT hr = ConnectToSocket(socketPath, &fd);
  if (FAILED(hr)) return hr;

  CBrokerRuntime& runtime = ClientRuntime();
  auto call = std::make_shared<CLoopCall>();
  kj::AutoCloseFd socket(fd);
  // The caller waits without a bound, so the loop may write *object under the call's lock.
  const bool posted = runtime.Post([&runtime, &limits, &clsid, &iid, object, call,
                                    socket = kj::mv(socket)]() mutable {
    std::lock_guard<std::mutex> lock(call->lock);
    CPeerLink::Settings settings;
    settings.callsPerConnection = kClientCallsPerConnection;
    CBrokerPeer& peer = runtime.AddPeer(kj::heap<CBrokerPeer>(
        runtime,
        runtime.LowLevelIo().wrapSocketFd(socket.release(),
                                          kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                                              kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC),
        CBrokerPeer::Side::CLIENT, limits, settings, nullptr, nullptr));
    peer.BeginActivation();
    auto request = peer.Bootstrap().castAs<broker_wire::Activator>().createInstanceRequest();
    GuidToWire(clsid, request.initClsid());
    GuidToWire(iid, request.initIid());
    CBrokerPeer* activating = &peer;
    auto activated = request.send().then(
        [activating, &iid, object,
         call](capnp::Response<broker_wire::Activator::CreateInstanceResults>&& response) {
          std::lock_guard<std::mutex> lock(call->lock);
          HRESULT result = response.getHr();
          if (SUCCEEDED(result)) {
            result = response.hasObject() ? activating->Import(response.getObject(), iid, object)
                                          : E_UNEXPECTED;
          }
          call->Finish(result);
        });
    // Whatever the answer, the connection now lives on its proxies alone (none: it closes).
    peer.Track(activated.then([activating] { activating->EndActivation(); },
                              [activating](kj::Exception&& exception) {
                                activating->EndActivation();
                                kj::throwFatalException(kj::mv(exception));
                              }),
               call);
  });
  if (!posted) return RPC_E_DISCONNECTED;
  hr = WaitForLoopCall(*call, DeadlineAfter(INFINITE));
  if (FAILED(hr)) ZV_TRACE_HR(1, hr, "Broker: creating an object on %s failed", socketPath.c_str());
  return hr;
}
