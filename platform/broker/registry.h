// The interfaces that can cross a connection: IID → how to serve it (stub) and how to stand for
// it (proxy). An interface is added by registering its schema's stub and proxy classes:
//
//   RegisterBrokerInterface<CCounterStub, CCounterProxy>("ICounter");
//
// Both sides of a connection must register the interfaces they pass. Registration is meant for
// start-up; lookups come from the loop threads.
#pragma once

#include <capnp/capability.h>
#include <capnp/schema.h>

#include <cstdint>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/unknown.h"

class CBrokerPeer;
class CProxyManager;
class CInterfaceProxyBase;

struct BrokerInterfaceEntry {
  IID iid;
  const char* name;
  // The capnp interface IDs a stub of this interface answers: its schema's and those it
  // extends, except Unknown's (the object stub answers that one).
  std::vector<uint64_t> schemaIds;
  // A stub serving the interface of `object` (a pointer of the interface; the caller keeps it
  // alive for the stub's life).
  kj::Own<capnp::Capability::Server> (*makeStub)(CBrokerPeer& peer, IUnknown* object);
  // A proxy of the interface owned by `manager`.
  CInterfaceProxyBase* (*makeProxy)(CProxyManager& manager);
};

// Adds an entry; a second one for the same IID is ignored (registering twice is harmless).
void RegisterBrokerInterface(BrokerInterfaceEntry entry);
// The entry for `iid`, or null. Entries are never removed, so the pointer stays valid.
const BrokerInterfaceEntry* FindBrokerInterface(REFIID iid);

// The capnp IDs of `schema` and the interfaces it extends, but Unknown's.
std::vector<uint64_t> BrokerSchemaIds(capnp::InterfaceSchema schema);

// Registers the stub class Stub (a CInterfaceStub<I, Schema>, constructed from (peer, I*)) and
// the proxy class Proxy (a CInterfaceProxy<I, Schema>, constructed from the manager).
template <class Stub, class Proxy>
void RegisterBrokerInterface(const char* name) {
  using I = typename Stub::Interface;
  using Schema = typename Stub::Wire;
  static_assert(std::is_same_v<I, typename Proxy::Interface>, "stub and proxy of one interface");
  static_assert(std::is_same_v<Schema, typename Proxy::Wire>, "stub and proxy of one schema");
  BrokerInterfaceEntry entry;
  entry.iid = IidOf<I>();
  entry.name = name;
  entry.schemaIds = BrokerSchemaIds(capnp::Schema::from<Schema>());
  entry.makeStub = [](CBrokerPeer& peer, IUnknown* object) -> kj::Own<capnp::Capability::Server> {
    return kj::heap<Stub>(peer, static_cast<I*>(object));
  };
  entry.makeProxy = [](CProxyManager& manager) -> CInterfaceProxyBase* {
    return new Proxy(manager);
  };
  RegisterBrokerInterface(std::move(entry));
}
