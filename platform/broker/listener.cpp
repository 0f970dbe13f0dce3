/*
 * Serves a listener's classes to other processes over a Unix domain socket. Start makes the socket
 * and posts an accept loop to the runtime's event loop. The loop hands each connection to a
 * CBrokerPeer whose bootstrap capability is a CActivator, or a CRefusingActivator when admitPeer
 * rejects the peer. CActivator runs the class factory and QueryInterface on a worker, then exports
 * the result back to the client. Connection openings and closings pass through State's event
 * queue, so onConnection hears them in order, one at a time; Stop ends the runtime before the
 * State it uses.
 */
#include <kj/io.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>

#include "platform/broker/broker.h"
#include "platform/broker/marshal.h"
#include "platform/broker/peer.h"
#include "platform/broker/registry.h"
#include "platform/broker/runtime.h"
#include "platform/broker/socket.h"
#include "platform/trace/trace.h"

namespace {

// The bootstrap capability of one connection: creates objects of the listener's classes.
class CActivator final : public broker_wire::Activator::Server {
 public:
  CActivator(CBrokerPeer& peer, const std::vector<BrokerClass>& classes)
      : m_Peer(peer), m_Classes(classes) {}

  kj::Promise<void> createInstance(CreateInstanceContext context) override {
    auto params = context.getParams();
    const CLSID clsid = GuidFromWire(params.getClsid());
    const IID iid = GuidFromWire(params.getIid());
    const BrokerClass* found = nullptr;
    // The loop never breaks, so when two entries share a CLSID the last one in `classes` wins.
    for (const BrokerClass& candidate : m_Classes) {
      if (candidate.clsid == clsid) found = &candidate;
    }
    // Checked on the loop thread, so an unknown class or interface is answered without taking a
    // worker.
    if (found == nullptr || (iid != IID_IUnknown && FindBrokerInterface(iid) == nullptr)) {
      ZV_TRACE(1, "Broker: refused to create %s as %s", GuidToString(clsid).c_str(),
               GuidToString(iid).c_str());
      context.getResults().setHr(found == nullptr ? REGDB_E_CLASSNOTREG : E_NOINTERFACE);
      return kj::READY_NOW;
    }
    struct Created {
      HRESULT hr = S_OK;
      ComPtr<IUnknown> object;  // a pointer of interface `iid`
    };
    CBrokerPeer* peer = &m_Peer;
    // The first function makes the object and the second writes the answer, so the factory and
    // QueryInterface never run on the loop thread.
    return RunIncomingCall(
        m_Peer, context,
        [found, iid] {
          Created created;
          ComPtr<IUnknown> object;
          created.hr = found->create(object.ReleaseAndGetAddressOf());
          // A factory that reports success but gives no object counts as E_UNEXPECTED, so Export
          // is never handed a null pointer.
          if (SUCCEEDED(created.hr) && !object) created.hr = E_UNEXPECTED;
          if (SUCCEEDED(created.hr)) {
            created.hr = object->QueryInterface(iid, created.object.ReleaseAndGetVoidAddressOf());
          }
          return created;  // the factory's reference goes here, on the worker
        },
        [peer, iid](broker_wire::Activator::CreateInstanceResults::Builder results,
                    Created& created) {
          HRESULT hr = created.hr;
          if (SUCCEEDED(hr)) {
            capnp::Capability::Client object = nullptr;
            // Export takes over the reference in `created.object`; on failure the results carry
            // only the HRESULT and no object.
            hr = peer->Export(std::move(created.object), iid, &object);
            if (SUCCEEDED(hr)) results.setObject(object.castAs<broker_wire::Unknown>());
          }
          results.setHr(hr);
        });
  }

 private:
  CBrokerPeer& m_Peer;
  const std::vector<BrokerClass>& m_Classes;  // the listener's, which outlive its connections
};

// The bootstrap capability of a peer the listener refused: creates nothing.
class CRefusingActivator final : public broker_wire::Activator::Server {
 public:
  kj::Promise<void> createInstance(CreateInstanceContext context) override {
    context.getResults().setHr(E_ACCESSDENIED);
    return kj::READY_NOW;
  }
};

// The peer's credentials as the kernel took them when it connected. False when the socket
// cannot tell them.
bool PeerCredentials(kj::AsyncIoStream& stream, BrokerPeerCredentials* peer) {
  ucred credentials{};
  kj::uint length = sizeof(credentials);
  try {
    stream.getsockopt(SOL_SOCKET, SO_PEERCRED, &credentials, &length);
    peer->pid = credentials.pid;
    peer->uid = credentials.uid;
    peer->gid = credentials.gid;
    // Starts with room for 64 groups. With 100 groups and 4-byte gid_t, the call fails, `length`
    // comes back as 400, which exceeds the room of 256, and the vector grows to 100 for one retry.
    std::vector<gid_t> groups(64);
    for (bool retried = false;; retried = true) {
      const kj::uint room = static_cast<kj::uint>(groups.size() * sizeof(gid_t));
      length = room;
      try {
        stream.getsockopt(SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length);
        groups.resize(length / sizeof(gid_t));
        break;
      } catch (const kj::Exception&) {
        // ERANGE: `length` now tells the room needed; anything else is a failure.
        if (retried || length <= room) throw;
        groups.resize(length / sizeof(gid_t));
      }
    }
    peer->groups = std::move(groups);
    return true;
  } catch (const kj::Exception& exception) {
    ZV_TRACE(0, "Broker: the credentials of a peer cannot be read: %s",
             exception.getDescription().cStr());
    return false;
  }
}

}  // namespace

struct CBrokerListener::State {
  BrokerListenerOptions options;
  std::atomic<size_t> connections{0};
  uint64_t nextId = 0;  // loop thread only

  // Connection events, told in the order they happened by one worker at a time.
  std::mutex eventLock;  // guards the two members below
  std::deque<BrokerConnectionEvent> events;
  bool telling = false;

  // Does nothing without onConnection. `telling` lets only one drain task run at a time; an event
  // pushed while it runs is taken by that same task, so events keep their order and onConnection
  // never runs twice at once.
  void Tell(BrokerConnectionEvent event) {
    if (!options.onConnection) return;
    {
      std::lock_guard<std::mutex> lock(eventLock);
      events.push_back(event);
      if (telling) return;
      telling = true;
    }
    workers->Submit([this] {
      for (;;) {
        BrokerConnectionEvent next;
        {
          std::lock_guard<std::mutex> lock(eventLock);
          if (events.empty()) {
            telling = false;
            return;
          }
          next = events.front();
          events.pop_front();
        }
        options.onConnection(next);
      }
    });
  }

  // Loop thread.
  void Accept(kj::Own<kj::AsyncIoStream> stream) {
    // Ids start at 1. `connections` rises here, before the peer exists, so the decrement in its
    // close callback always has a matching increment.
    const uint64_t id = ++nextId;
    const size_t live = ++connections;
    CPeerLink::Settings settings;
    settings.callTimeoutMs = options.callbackTimeoutMs;
    // Gives this connection's call-backs their turn: one outstanding at a time, each bounded by
    // callbackTimeoutMs.
    settings.oneCallAtATime = true;
    settings.callsPerConnection = options.callsPerConnection;
    ZV_TRACE(2, "Broker: connection %llu accepted", static_cast<unsigned long long>(id));
    bool admitted = true;
    if (options.admitPeer) {
      BrokerPeerCredentials peer;
      // Unreadable credentials refuse the peer, the same as a rejection by admitPeer.
      admitted = PeerCredentials(*stream, &peer) && options.admitPeer(peer);
      if (!admitted) {
        ZV_TRACE(0, "Broker: connection %llu refused: user %u, group %u, process %d",
                 static_cast<unsigned long long>(id), static_cast<unsigned>(peer.uid),
                 static_cast<unsigned>(peer.gid), static_cast<int>(peer.pid));
      }
    }
    runtime->AddPeer(kj::heap<CBrokerPeer>(
        *runtime, kj::mv(stream), CBrokerPeer::Side::SERVER, options.limits, settings,
        [this, admitted](CBrokerPeer& peer) {
          if (!admitted) return capnp::Capability::Client(kj::heap<CRefusingActivator>());
          return capnp::Capability::Client(kj::heap<CActivator>(peer, options.classes));
        },
        [this, id](HRESULT reason) {
          // Runs when the connection closes. The event reports the number of connections left
          // after this one.
          const size_t left = --connections;
          Tell({id, false, reason, left});
        }));
    Tell({id, true, S_OK, live});
  }

  kj::Promise<void> AcceptLoop(kj::Own<kj::ConnectionReceiver> receiver) {
    // The reference is taken before `receiver` moves into the last continuation, which keeps the
    // listening socket alive across iterations.
    kj::ConnectionReceiver& accepting = *receiver;
    return accepting.accept()
        .then(
            [this](kj::Own<kj::AsyncIoStream> stream) -> kj::Promise<void> {
              Accept(kj::mv(stream));
              return kj::READY_NOW;
            },
            [this](kj::Exception&& exception) -> kj::Promise<void> {
              // Out of descriptors, most likely: try again shortly rather than stop serving.
              ZV_TRACE(0, "Broker: accepting a connection failed: %s",
                       exception.getDescription().cStr());
              // After the delay, the following continuation restarts the loop, so a failed accept
              // never stops the listener.
              return runtime->Timer().afterDelay(100 * kj::MILLISECONDS);
            })
        .then(
            [this, receiver = kj::mv(receiver)]() mutable { return AcceptLoop(kj::mv(receiver)); });
  }

  // Declared last, so that it goes first: its end closes every connection and waits for the
  // workers, whose last tasks still tell of connections closing.
  std::unique_ptr<CBrokerRuntime> runtime;
  CWorkerPool* workers = nullptr;
};

CBrokerListener::CBrokerListener() = default;

CBrokerListener::~CBrokerListener() { Stop(); }

HRESULT CBrokerListener::Start(BrokerListenerOptions options) {
  // Stop resets m_State, so a stopped listener may be started again.
  if (m_State) return E_UNEXPECTED;
  int fd = -1;
  // The socket is made before any state exists, so a failure leaves the listener unstarted and
  // holding nothing.
  const HRESULT hr = ListenOnSocket(options.socketPath, &fd);
  if (FAILED(hr)) return hr;
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->runtime = std::make_unique<CBrokerRuntime>();
  // Cached so that Tell can submit to the pool without going through the runtime.
  state->workers = &state->runtime->Workers();
  State* s = state.get();
  kj::AutoCloseFd owned(fd);
  (void)s->runtime->Post([s, owned = kj::mv(owned)]() mutable {
    // The descriptor's ownership passes from `owned` to the receiver, which closes it when the
    // accept loop ends.
    auto receiver = s->runtime->LowLevelIo().wrapListenSocketFd(
        owned.release(),
        kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP | kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC);
    s->runtime->Tasks().add(s->AcceptLoop(kj::mv(receiver)));
  });
  ZV_TRACE(2, "Broker: listening on %s", s->options.socketPath.c_str());
  m_State = std::move(state);
  return S_OK;
}

void CBrokerListener::Stop() {
  if (!m_State) return;
  // The loop ends its accept loop and every connection; then the workers finish what is left,
  // the releases of the connections' objects included.
  m_State->runtime->Stop();
  // Resetting the runtime joins the workers before State goes. Their pending Tell tasks use
  // State's options and event queue.
  m_State->runtime.reset();
  ::unlink(m_State->options.socketPath.c_str());
  m_State.reset();
}

size_t CBrokerListener::ConnectionCount() const {
  // The counter is atomic, so any thread may read it; a listener that has not started answers 0.
  return m_State ? m_State->connections.load() : 0;
}
