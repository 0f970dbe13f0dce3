/*
 * Keeps one process-wide list of interface entries keyed by IID, filled by RegisterBrokerInterface
 * and searched by FindBrokerInterface under one mutex. BrokerSchemaIds collects the capnp IDs that
 * an entry's stub answers.
 */
#include "platform/broker/registry.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/broker/broker.capnp.h"

namespace {

struct Registry {
  std::mutex lock;  // guards entries
  // A deque, so that the addresses FindBrokerInterface hands out stay valid.
  std::deque<BrokerInterfaceEntry> entries;
};

// A function-local static, so the registry is built on first use, whatever order the static
// initialisers run in.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Visits superclasses depth first, skipping Unknown and IDs already listed. For C extending A and
// B, the result is C, A, B.
void CollectIds(capnp::InterfaceSchema schema, std::vector<uint64_t>* ids) {
  const uint64_t id = schema.getProto().getId();
  if (id == capnp::typeId<broker_wire::Unknown>()) return;
  if (std::find(ids->begin(), ids->end(), id) != ids->end()) return;
  ids->push_back(id);
  for (auto base : schema.getSuperclasses()) CollectIds(base, ids);
}

}  // namespace

std::vector<uint64_t> BrokerSchemaIds(capnp::InterfaceSchema schema) {
  std::vector<uint64_t> ids;
  CollectIds(schema, &ids);
  return ids;
}

void RegisterBrokerInterface(BrokerInterfaceEntry entry) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  for (const BrokerInterfaceEntry& existing : registry.entries) {
    // An entry handed out is read without the lock, so it never changes.
    if (existing.iid == entry.iid) return;
  }
  registry.entries.push_back(std::move(entry));
}

const BrokerInterfaceEntry* FindBrokerInterface(REFIID iid) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  for (const BrokerInterfaceEntry& entry : registry.entries) {
    if (entry.iid == iid) return &entry;
  }
  return nullptr;
}
