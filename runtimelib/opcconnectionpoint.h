// COPCConnectionPoint<Sink>: the connection point of one call-back interface (IOPCDataCallback of
// a group, IOPCShutdown of a server), a part of the object that offers it, its container. It
// lives inside the container and shares its reference count, so a client that holds the
// connection point holds the container.
//
// Call-backs are made outside every lock: the container takes the advised sinks (Sinks) and calls
// each. The list of advises is copied on each Advise and Unadvise and handed out as a shared
// snapshot, so a call-back under way keeps its sinks, and a sink unadvised during a call-back may
// still receive that one. Close drops every advise and refuses new ones (the container is
// deleted).
#pragma once

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/lock_guards.h"
#include "runtimelib/opcda.h"
#include "runtimelib/opcenum.h"

template <class Sink>
class COPCConnectionPoint final : public IConnectionPoint {
 public:
  struct Connection {
    DWORD cookie;
    ComPtr<Sink> sink;
  };
  using Connections = std::vector<Connection>;

  // `container` is the object this connection point is a member of.
  explicit COPCConnectionPoint(IConnectionPointContainer* container) : m_Container(container) {}
  COPCConnectionPoint(const COPCConnectionPoint&) = delete;
  COPCConnectionPoint& operator=(const COPCConnectionPoint&) = delete;

  // IUnknown: its own interfaces, the container's lifetime.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IConnectionPoint::kIID) return E_NOINTERFACE;
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return m_Container->AddRef(); }
  ULONG Release() override { return m_Container->Release(); }

  // IConnectionPoint
  HRESULT GetConnectionInterface(IID* pIID) override {
    if (pIID == nullptr) return E_POINTER;
    *pIID = Sink::kIID;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
    if (ppCPC == nullptr) return E_POINTER;
    m_Container->AddRef();
    *ppCPC = m_Container;
    return S_OK;
  }
  // CONNECT_E_CANNOTCONNECT for a sink without the call-back interface; E_FAIL once closed.
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
    if (pdwCookie == nullptr) return E_POINTER;
    *pdwCookie = 0;
    if (pUnkSink == nullptr) return E_POINTER;
    ComPtr<Sink> sink;
    if (FAILED(pUnkSink->QueryInterface(Sink::kIID, sink.ReleaseAndGetVoidAddressOf()))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    std::shared_ptr<const Connections> replaced;  // released after the lock
    CWriteLock lock(m_Lock);
    if (m_Closed) return E_FAIL;
    const DWORD cookie = NextCookieLocked();
    try {
      auto next = m_Connections ? std::make_shared<Connections>(*m_Connections)
                                : std::make_shared<Connections>();
      next->push_back({cookie, std::move(sink)});
      replaced = std::exchange(m_Connections, std::move(next));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    *pdwCookie = cookie;
    return S_OK;
  }
  // CONNECT_E_NOCONNECTION for a cookie that is not advised.
  HRESULT Unadvise(DWORD dwCookie) override {
    std::shared_ptr<const Connections> replaced;  // released after the lock
    CWriteLock lock(m_Lock);
    if (!m_Connections) return CONNECT_E_NOCONNECTION;
    auto found = std::find_if(m_Connections->begin(), m_Connections->end(),
                              [&](const Connection& c) { return c.cookie == dwCookie; });
    if (found == m_Connections->end()) return CONNECT_E_NOCONNECTION;
    std::shared_ptr<Connections> next;
    if (m_Connections->size() > 1) {
      try {
        next = std::make_shared<Connections>();
        next->reserve(m_Connections->size() - 1);
        for (const Connection& c : *m_Connections) {
          if (c.cookie != dwCookie) next->push_back(c);
        }
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    }
    replaced = std::exchange(m_Connections, std::move(next));
    return S_OK;
  }
  HRESULT EnumConnections(IEnumConnections** ppEnum) override {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    const std::shared_ptr<const Connections> connections = Sinks();
    std::vector<COPCConnection> elements;
    try {
      if (connections) {
        for (const Connection& c : *connections) elements.push_back({c.sink, c.cookie});
      }
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return MakeEnumerator<COPCEnumConnections>(std::move(elements), ppEnum);
  }

  // The container's side.
  // The advises now (null when there are none), to call outside every lock.
  std::shared_ptr<const Connections> Sinks() const {
    CReadLock lock(m_Lock);
    return m_Connections;
  }
  bool IsConnected() const {
    CReadLock lock(m_Lock);
    return m_Connections != nullptr && !m_Connections->empty();
  }
  // Drops every advise and refuses new ones.
  void Close() {
    std::shared_ptr<const Connections> dropped;  // the sinks are released after the lock
    CWriteLock lock(m_Lock);
    m_Closed = true;
    dropped = std::move(m_Connections);
  }

 private:
  // The next cookie: the last plus one, skipping 0 and cookies in use.
  DWORD NextCookieLocked() {
    for (;;) {
      if (++m_LastCookie == 0) continue;
      if (!m_Connections) return m_LastCookie;
      const bool used = std::any_of(m_Connections->begin(), m_Connections->end(),
                                    [&](const Connection& c) { return c.cookie == m_LastCookie; });
      if (!used) return m_LastCookie;
    }
  }

  IConnectionPointContainer* const m_Container;  // owns this member

  // Guarded by m_Lock.
  mutable CCriticalSection m_Lock;
  std::shared_ptr<const Connections> m_Connections;  // never changed once published
  DWORD m_LastCookie = 0;
  bool m_Closed = false;
};
