// The pieces the OPC DA stubs and proxies are made of (opcdabroker.h): wide strings, arrays of
// values and records in task memory, out-parameters of one value, and the registration of each
// interface family. Every function that reads or builds a message runs on the loop thread of the
// message's connection.
//
// How an argument travels (the schema, opcda.capnp, says the same from the wire's side):
// - An out-parameter to one value (DWORD*, BOOL*) as wantX (the caller gave the pointer) and x
//   (what it pointed to); the answer's x is what the callee left there, written back whatever
//   the result. So the callee sees NULL where the caller passed NULL.
// - An out-parameter to an array, string, record or interface as wantX; the answer's field is
//   unset when the callee left NULL. On a failing result the proxy leaves every such pointer
//   NULL, as the in-process objects do (opcda.h's memory rules), and reads nothing of them.
// - An array as a list of exactly its count's elements; NULL is an unset list, so the callee
//   sees NULL where the caller passed NULL.
#pragma once

#include <capnp/list.h>
#include <kj/async.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/broker/marshal.h"
#include "platform/broker/peer.h"
#include "platform/com/taskmem.h"
#include "runtimelib/opcda.capnp.h"
#include "runtimelib/opcda.h"

namespace opcdabroker {

// --- Strings ---

// A zero-terminated wide string (NULL stays NULL), without its terminator.
void WStrToWire(LPCWSTR text, broker_wire::BStr::Builder out);
// A received string as a zero-terminated copy in task memory (NULL for NULL). E_OUTOFMEMORY;
// E_INVALIDARG for an odd byte count or a member this side does not know. *text is NULL on
// failure.
HRESULT WStrFromWire(broker_wire::BStr::Reader in, LPWSTR* text);

// A string in task memory held for one call (a received [in] string, or a string the callee
// hands out), freed with the holder unless detached.
class CWireString {
 public:
  CWireString() = default;
  CWireString(CWireString&& other) noexcept : m_Text(std::exchange(other.m_Text, nullptr)) {}
  CWireString& operator=(CWireString&& other) noexcept {
    std::swap(m_Text, other.m_Text);
    return *this;
  }
  CWireString(const CWireString&) = delete;
  CWireString& operator=(const CWireString&) = delete;
  ~CWireString() { CoTaskMemFree(m_Text); }

  HRESULT Read(broker_wire::BStr::Reader in) {
    CoTaskMemFree(std::exchange(m_Text, nullptr));
    return WStrFromWire(in, &m_Text);
  }
  LPWSTR Get() const { return m_Text; }
  // For LPWSTR* out-parameters: where the callee puts the string it hands out (NULL when the
  // caller gave no pointer).
  LPWSTR* Receive(bool given) {
    CoTaskMemFree(std::exchange(m_Text, nullptr));
    return given ? &m_Text : nullptr;
  }
  // For [in, out] strings: the slot the callee may replace (it frees what it replaces).
  LPWSTR* Slot() { return &m_Text; }
  LPWSTR Detach() { return std::exchange(m_Text, nullptr); }

 private:
  LPWSTR m_Text = nullptr;
};

// --- Out-parameters of one value ---

// The value behind a pointer argument: `given` says the caller passed the pointer; `value` is
// what it pointed to before the call, and after the call what the callee left there.
template <class T>
struct CWireValue {
  bool given = false;
  T value{};
  T* Ptr() { return given ? &value : nullptr; }
};

// What the caller's pointer holds now (sent along with an out-parameter), T{} for NULL.
template <class T>
T Current(const T* pointer) {
  return pointer != nullptr ? *pointer : T{};
}

// Writes a received out-value through the caller's pointer, if it gave one.
template <class T, class V>
void SetOut(T* pointer, V value) {
  if (pointer != nullptr) *pointer = static_cast<T>(value);
}

// Sets a caller's out-pointer to NULL, if it gave one (before a call).
template <class T>
void ClearOut(T** pointer) {
  if (pointer != nullptr) *pointer = nullptr;
}

// --- Elements of arrays ---
//
// WireElement<T> says how one array element of type T travels: `Wire` is the list's element type,
// Put writes element i of a list being built, Get reads element i of a received list into a
// zeroed T (leaving it owning nothing on failure), and Free releases what an element holds (a
// zeroed element holds nothing). Records own their strings, blobs and values in task memory, as
// the published memory rules say.
template <class T>
struct WireElement;

template <class T, class W>
struct PlainElement {
  using Wire = W;
  static HRESULT Put(typename capnp::List<W>::Builder list, unsigned i, const T& value) {
    list.set(i, static_cast<W>(value));
    return S_OK;
  }
  static HRESULT Get(typename capnp::List<W>::Reader list, unsigned i, T* value) {
    *value = static_cast<T>(list[i]);
    return S_OK;
  }
  static void Free(T*) {}
};

template <>
struct WireElement<uint16_t> : PlainElement<uint16_t, uint16_t> {};  // WORD, VARTYPE
template <>
struct WireElement<uint32_t> : PlainElement<uint32_t, uint32_t> {};  // DWORD, OPCHANDLE, LCID
template <>
struct WireElement<int32_t> : PlainElement<int32_t, int32_t> {};  // HRESULT
template <>
struct WireElement<float> : PlainElement<float, float> {};

template <>
struct WireElement<FILETIME> {
  using Wire = uint64_t;
  static HRESULT Put(capnp::List<uint64_t>::Builder list, unsigned i, const FILETIME& value) {
    list.set(i, FileTimeToWire(value));
    return S_OK;
  }
  static HRESULT Get(capnp::List<uint64_t>::Reader list, unsigned i, FILETIME* value) {
    *value = FileTimeFromWire(list[i]);
    return S_OK;
  }
  static void Free(FILETIME*) {}
};

template <>
struct WireElement<VARIANT> {
  using Wire = broker_wire::Variant;
  static HRESULT Put(capnp::List<Wire>::Builder list, unsigned i, const VARIANT& value) {
    return VariantToWire(value, list[i]);
  }
  static HRESULT Get(capnp::List<Wire>::Reader list, unsigned i, VARIANT* value) {
    return VariantFromWire(list[i], value);
  }
  static void Free(VARIANT* value) { (void)VariantClear(value); }
};

template <>
struct WireElement<LPWSTR> {
  using Wire = broker_wire::BStr;
  static HRESULT Put(capnp::List<Wire>::Builder list, unsigned i, LPCWSTR value) {
    WStrToWire(value, list[i]);
    return S_OK;
  }
  static HRESULT Get(capnp::List<Wire>::Reader list, unsigned i, LPWSTR* value) {
    return WStrFromWire(list[i], value);
  }
  static void Free(LPWSTR* value) {
    CoTaskMemFree(*value);
    *value = nullptr;
  }
};

// Sent only: LPCWSTR arrays (IOPCItemIO's item IDs) arrive as LPWSTR arrays.
template <>
struct WireElement<LPCWSTR> {
  using Wire = broker_wire::BStr;
  static HRESULT Put(capnp::List<Wire>::Builder list, unsigned i, LPCWSTR value) {
    WStrToWire(value, list[i]);
    return S_OK;
  }
};

#define ZV_OPCDA_RECORD_ELEMENT(Record, WireRecord)                                       \
  template <>                                                                             \
  struct WireElement<Record> {                                                            \
    using Wire = opcda_wire::WireRecord;                                                  \
    static HRESULT Put(capnp::List<Wire>::Builder list, unsigned i, const Record& value); \
    static HRESULT Get(capnp::List<Wire>::Reader list, unsigned i, Record* value);        \
    static void Free(Record* value);                                                      \
  };

ZV_OPCDA_RECORD_ELEMENT(OPCITEMDEF, ItemDef)
ZV_OPCDA_RECORD_ELEMENT(OPCITEMRESULT, ItemResult)
ZV_OPCDA_RECORD_ELEMENT(OPCITEMSTATE, ItemState)
ZV_OPCDA_RECORD_ELEMENT(OPCITEMVQT, ItemVQT)
ZV_OPCDA_RECORD_ELEMENT(OPCITEMATTRIBUTES, ItemAttributes)
ZV_OPCDA_RECORD_ELEMENT(OPCITEMPROPERTY, ItemProperty)
ZV_OPCDA_RECORD_ELEMENT(OPCITEMPROPERTIES, ItemProperties)
ZV_OPCDA_RECORD_ELEMENT(OPCBROWSEELEMENT, BrowseElement)
#undef ZV_OPCDA_RECORD_ELEMENT

// One record outside a list (IOPCServer::GetStatus). The status's vendor text is task memory of
// its own.
void ServerStatusToWire(const OPCSERVERSTATUS& status, opcda_wire::ServerStatus::Builder out);
HRESULT ServerStatusFromWire(opcda_wire::ServerStatus::Reader in, OPCSERVERSTATUS* status);
void FreeServerStatus(OPCSERVERSTATUS* status);

// --- Arrays ---

// An array in task memory that frees its elements (WireElement<T>::Free) and itself unless it
// was handed on. Stubs keep the arrays they receive and those their object hands out in one;
// proxies build the caller's out-arrays in one and detach them once the whole answer was read.
template <class T>
class CWireArray {
 public:
  CWireArray() = default;
  CWireArray(CWireArray&& other) noexcept
      : m_Data(std::exchange(other.m_Data, nullptr)), m_Count(std::exchange(other.m_Count, 0)) {}
  CWireArray& operator=(CWireArray&& other) noexcept {
    std::swap(m_Data, other.m_Data);
    std::swap(m_Count, other.m_Count);
    return *this;
  }
  CWireArray(const CWireArray&) = delete;
  CWireArray& operator=(const CWireArray&) = delete;
  ~CWireArray() { Reset(); }

  // `count` zeroed elements; even an empty array is not NULL.
  HRESULT Allocate(size_t count) {
    Reset();
    if (count > SIZE_MAX / sizeof(T)) return E_OUTOFMEMORY;
    m_Data = static_cast<T*>(CoTaskMemAlloc(count * sizeof(T)));
    if (m_Data == nullptr) return E_OUTOFMEMORY;
    std::memset(static_cast<void*>(m_Data), 0, count * sizeof(T));
    m_Count = count;
    return S_OK;
  }
  // The out-pointer for a callee that hands an array out (NULL when the caller gave none); after
  // the call, SetCount says how many elements it holds.
  T** Receive(bool given) {
    Reset();
    return given ? &m_Data : nullptr;
  }
  void SetCount(size_t count) { m_Count = m_Data != nullptr ? count : 0; }

  T* Get() const { return m_Data; }
  size_t Count() const { return m_Count; }
  T* Detach() {
    m_Count = 0;
    return std::exchange(m_Data, nullptr);
  }
  void Reset() {
    if (m_Data == nullptr) return;
    for (size_t i = 0; i < m_Count; ++i) WireElement<T>::Free(&m_Data[i]);
    CoTaskMemFree(std::exchange(m_Data, nullptr));
    m_Count = 0;
  }

 private:
  T* m_Data = nullptr;
  size_t m_Count = 0;
};

// `count` elements of `data` into the list that init(count) makes; nothing (an unset list) when
// `data` is NULL. Fails with the first element that cannot travel.
template <class T, class Init>
HRESULT PutArray(const T* data, size_t count, Init&& init) {
  if (data == nullptr) return S_OK;
  auto list = init(static_cast<unsigned>(count));
  for (unsigned i = 0; i < count; ++i) {
    const HRESULT hr = WireElement<T>::Put(list, i, data[i]);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// The same for an array a stub holds.
template <class T, class Init>
HRESULT PutArray(const CWireArray<T>& array, Init&& init) {
  return PutArray(array.Get(), array.Count(), std::forward<Init>(init));
}

// A received list as an array: NULL when the list is unset, otherwise exactly `count` elements
// (E_INVALIDARG for a list of another length). *out is empty on failure.
template <class T, class Reader>
HRESULT GetArray(bool present, Reader list, size_t count, CWireArray<T>* out) {
  out->Reset();
  if (!present) return S_OK;
  if (list.size() != count) return E_INVALIDARG;
  HRESULT hr = out->Allocate(count);
  for (unsigned i = 0; SUCCEEDED(hr) && i < count; ++i) {
    hr = WireElement<T>::Get(list, i, &out->Get()[i]);
  }
  if (FAILED(hr)) out->Reset();
  return hr;
}

// The result of a call whose answer is being built, after one more step of building it: the
// step's failure, or the call's own result (S_FALSE stays S_FALSE).
inline HRESULT Keep(HRESULT result, HRESULT step) { return FAILED(step) ? step : result; }

// Stubs make their callee's caller-allocated arrays (an enumerator's Next) of the count the
// client asks for; past this count they answer E_OUTOFMEMORY instead. No answer could carry that
// many elements: each costs at least one word of a message, and a message holds 2 Mi words.
constexpr ULONG kMaxCallerArray = 1u << 20;

// The elements an enumerator's Next fetched: *pceltFetched when the caller asked for it,
// otherwise (a Next of one element) all of them on S_OK and none else.
inline ULONG FetchedCount(HRESULT hr, ULONG celt, const CWireValue<ULONG>& fetched) {
  if (FAILED(hr)) return 0;
  const ULONG count = fetched.given ? fetched.value : (hr == S_OK ? celt : 0);
  return count < celt ? count : celt;
}

// Answers a call at once with `hr` and no out-parameter (a stub that refuses a request it cannot
// decode, before its object sees it).
template <class Context>
kj::Promise<void> Answer(Context& context, HRESULT hr) {
  context.getResults().setHr(hr);
  return kj::READY_NOW;
}

// Takes over a reference a callee handed out through a raw pointer.
inline ComPtr<IUnknown> AdoptReference(IUnknown* object) {
  ComPtr<IUnknown> adopted;
  adopted.Attach(object);
  return adopted;
}

// In a proxy's `read`: an interface pointer result of interface `iid` (known only at run time, a
// riid argument), NULL when the field is not set.
inline HRESULT ImportObject(CBrokerPeer& peer, bool present, capnp::Capability::Client capability,
                            REFIID iid, void** object) {
  *object = nullptr;
  if (!present) return S_OK;
  return peer.Import(kj::mv(capability), iid, object);
}

// In a stub's `reply`: passes an interface pointer result on through `set(capability)` when the
// call succeeded (the reference is consumed); the call's result, or the failure to pass it on.
template <class T, class Set>
HRESULT ExportResult(CBrokerPeer& peer, HRESULT hr, ComPtr<T>&& object, REFIID iid, Set&& set) {
  if (FAILED(hr) || !object) return hr;
  capnp::Capability::Client capability = nullptr;
  const HRESULT exported = peer.Export(ComPtr<IUnknown>(std::move(object)), iid, &capability);
  if (FAILED(exported)) return exported;
  set(kj::mv(capability));
  return hr;
}

// In a proxy's `read`: the caller's interface pointer result of interface `iid` (*out NULL
// until then) when the call succeeded and the caller asked for it; the call's result, or the
// failure to take the pointer.
inline HRESULT ReadObject(CBrokerPeer& peer, HRESULT hr, bool present,
                          capnp::Capability::Client capability, REFIID iid, void** out) {
  if (FAILED(hr) || out == nullptr) return hr;
  const HRESULT read = ImportObject(peer, present, kj::mv(capability), iid, out);
  return FAILED(read) ? read : hr;
}

// Hands an array read from an answer to the caller's out-pointer, if it gave one.
template <class T>
void Deliver(T** out, CWireArray<T>* array) {
  if (out != nullptr) *out = array->Detach();
}

// True for an interface a stub may hand out: IUnknown or one the broker knows. A call that would
// create or find an object to hand out as another interface is refused before it is made.
bool CanCross(REFIID iid);

// --- OPC DA 1.0 data transfer ---

// A FORMATETC on the wire. A target device travels as a flag only: the receiver's FORMATETC then
// points at a device of no content, so the callee sees that one was given.
void FormatEtcToWire(const FORMATETC& format, opcda_wire::FormatEtc::Builder wire);
FORMATETC FormatEtcFromWire(opcda_wire::FormatEtc::Reader wire);
// A medium's HGLOBAL as its bytes (none for a medium without a block). E_INVALIDARG for another
// storage than TYMED_HGLOBAL or TYMED_NULL.
HRESULT MediumToWire(const STGMEDIUM& medium, opcda_wire::StgMedium::Builder wire);
// A received medium in a new block the receiver frees (GlobalFree); E_OUTOFMEMORY.
HRESULT MediumFromWire(opcda_wire::StgMedium::Reader wire, STGMEDIUM* medium);

// The interface families (each in its own file), registered by RegisterOPCDABrokerInterfaces.
void RegisterCommonInterfaces();  // enumerators and connection points
void RegisterServerInterfaces();
void RegisterGroupInterfaces();
void RegisterAsyncInterfaces();

}  // namespace opcdabroker
