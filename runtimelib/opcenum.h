// Enumerators over a snapshot: IEnumUnknown, IEnumString, IEnumConnections and
// IEnumConnectionPoints (and any enumerator of the same shape) over a list of elements taken when
// the enumerator was made. Clones share the snapshot and start at the original's position.
//
//   std::vector<WString> names = ...;
//   ComPtr<IEnumString> enumerator;
//   HRESULT hr = MakeEnumerator<COPCEnumString>(std::move(names),
//                                                 enumerator.ReleaseAndGetAddressOf());
//
// An enumerator may be used from several threads: its position has a lock. Next hands each
// element out as its copy policy says (an interface with a new reference, a string in task
// memory); when a copy fails, the elements already copied by that call are freed again, nothing
// is fetched and the position stays.
#pragma once

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/taskmem.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/lock_guards.h"
#include "runtimelib/opcda.h"

// The position of an enumerator over `count` elements, under its own lock.
class COPCEnumPosition {
 public:
  COPCEnumPosition(size_t count, size_t position) : m_Count(count), m_Position(position) {}

  // Claims up to `celt` elements from the position: the first index and how many.
  size_t Take(ULONG celt, size_t* first) {
    CWriteLock lock(m_Lock);
    *first = m_Position;
    const size_t taken = std::min<size_t>(celt, m_Count - m_Position);
    m_Position += taken;
    return taken;
  }
  // Gives back elements claimed by Take that could not be handed out.
  void GiveBack(size_t first) {
    CWriteLock lock(m_Lock);
    m_Position = first;
  }
  // S_OK when `celt` elements were skipped, S_FALSE when the end came first.
  HRESULT Skip(ULONG celt) {
    CWriteLock lock(m_Lock);
    const size_t skipped = std::min<size_t>(celt, m_Count - m_Position);
    m_Position += skipped;
    return skipped == celt ? S_OK : S_FALSE;
  }
  void Reset() {
    CWriteLock lock(m_Lock);
    m_Position = 0;
  }
  size_t Get() {
    CReadLock lock(m_Lock);
    return m_Position;
  }

 private:
  CCriticalSection m_Lock;
  const size_t m_Count;
  size_t m_Position;
};

// Copy policies: Copy hands one element out (S_OK or E_OUTOFMEMORY), Free undoes it.
template <class Interface>
struct COPCCopyInterface {
  using Element = ComPtr<Interface>;
  using Out = Interface*;
  static HRESULT Copy(const Element& element, Out* out) {
    *out = element.Get();
    if (*out != nullptr) (*out)->AddRef();
    return S_OK;
  }
  static void Free(Out* out) {
    if (*out != nullptr) (*out)->Release();
    *out = nullptr;
  }
};

struct COPCCopyString {
  using Element = WString;
  using Out = LPOLESTR;
  static HRESULT Copy(const Element& element, Out* out) {
    *out = TaskMemString(element);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  static void Free(Out* out) {
    CoTaskMemFree(*out);
    *out = nullptr;
  }
};

// One advise of a connection point as its enumerator keeps it.
struct COPCConnection {
  ComPtr<IUnknown> sink;
  DWORD cookie = 0;
};

struct COPCCopyConnection {
  using Element = COPCConnection;
  using Out = CONNECTDATA;
  static HRESULT Copy(const Element& element, Out* out) {
    out->pUnk = element.sink.Get();
    if (out->pUnk != nullptr) out->pUnk->AddRef();
    out->dwCookie = element.cookie;
    return S_OK;
  }
  static void Free(Out* out) {
    if (out->pUnk != nullptr) out->pUnk->Release();
    *out = CONNECTDATA{};
  }
};

// An enumerator of the standard shape (Next, Skip, Reset, Clone) over a snapshot.
template <class EnumInterface, class Policy>
class COPCEnum : public ComObject<EnumInterface> {
 public:
  using Element = typename Policy::Element;
  using Out = typename Policy::Out;
  using Snapshot = std::shared_ptr<const std::vector<Element>>;

  explicit COPCEnum(Snapshot elements, size_t position = 0)
      : m_Elements(std::move(elements)), m_Position(m_Elements->size(), position) {}

  HRESULT Next(ULONG celt, Out* rgelt, ULONG* pceltFetched) override {
    if (pceltFetched != nullptr) *pceltFetched = 0;
    if (rgelt == nullptr || (celt > 1 && pceltFetched == nullptr)) return E_INVALIDARG;
    size_t first = 0;
    const size_t taken = m_Position.Take(celt, &first);
    for (size_t i = 0; i < taken; ++i) {
      if (FAILED(Policy::Copy((*m_Elements)[first + i], &rgelt[i]))) {
        while (i-- > 0) Policy::Free(&rgelt[i]);
        m_Position.GiveBack(first);
        return E_OUTOFMEMORY;
      }
    }
    if (pceltFetched != nullptr) *pceltFetched = static_cast<ULONG>(taken);
    return taken == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override { return m_Position.Skip(celt); }
  HRESULT Reset() override {
    m_Position.Reset();
    return S_OK;
  }
  HRESULT Clone(EnumInterface** ppenum) override {
    if (ppenum == nullptr) return E_INVALIDARG;
    *ppenum = nullptr;
    ComPtr<COPCEnum> clone;
    const HRESULT hr = CreateComObject(&clone, m_Elements, m_Position.Get());
    if (FAILED(hr)) return hr;
    *ppenum = clone.Detach();
    return S_OK;
  }

 private:
  const Snapshot m_Elements;  // shared with clones, never changed
  COPCEnumPosition m_Position;
};

using COPCEnumUnknown = COPCEnum<IEnumUnknown, COPCCopyInterface<IUnknown>>;
using COPCEnumString = COPCEnum<IEnumString, COPCCopyString>;
using COPCEnumConnections = COPCEnum<IEnumConnections, COPCCopyConnection>;
using COPCEnumConnectionPoints =
    COPCEnum<IEnumConnectionPoints, COPCCopyInterface<IConnectionPoint>>;

// Makes an enumerator of class Enum over `elements` and hands out its interface.
// E_OUTOFMEMORY when the snapshot or the object cannot be made.
template <class Enum, class EnumInterface>
HRESULT MakeEnumerator(std::vector<typename Enum::Element> elements, EnumInterface** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  typename Enum::Snapshot snapshot;
  try {
    snapshot = std::make_shared<const std::vector<typename Enum::Element>>(std::move(elements));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  ComPtr<Enum> created;
  const HRESULT hr = CreateComObject(&created, std::move(snapshot));
  if (FAILED(hr)) return hr;
  *out = created.Detach();
  return S_OK;
}
