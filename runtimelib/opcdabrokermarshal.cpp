/*
 * Converts OPC DA records, wide strings and the server status between their in-process form in
 * task memory and their wire form. Each record's Put copies fields into element i of a list being
 * built. Get fills a zeroed record from element i of a received list, allocating strings, blobs
 * and variants in task memory. Free releases only what Get may have allocated and resets those
 * pointers to NULL, so it also works on a partly filled record. Records with several owned fields
 * call their own Free when a read fails. OPCITEMPROPERTIES and OPCBROWSEELEMENT share file-local
 * property-list helpers.
 */
#include "runtimelib/opcdabrokermarshal.h"

#include "platform/broker/registry.h"

namespace opcdabroker {

namespace {

// A blob: `size` bytes at `data`, sent as they are when `data` is set.
template <class Builder>
void BlobToWire(const BYTE* data, DWORD size, Builder&& set) {
  // A NULL pointer leaves the blob field unset, so the receiver sees hasBlob() false. The size
  // field travels separately, so a size with no bytes still arrives as sent.
  if (data != nullptr) set(kj::arrayPtr(data, size));
}

// A received blob in task memory. The size the sender gave must be the size of the bytes it
// sent: a callee reads dwBlobSize bytes at pBlob. Without bytes, pBlob is NULL and the size
// stays what was sent (a callee reads nothing at NULL).
HRESULT BlobFromWire(bool present, capnp::Data::Reader bytes, DWORD size, BYTE** blob) {
  *blob = nullptr;
  // An unset blob gives a NULL pBlob and S_OK, even when the size sent is nonzero.
  if (!present) return S_OK;
  // The length is checked before allocating. For example, size 8 with 6 bytes gives E_INVALIDARG
  // and *blob stays NULL.
  if (bytes.size() != size) return E_INVALIDARG;
  *blob = static_cast<BYTE*>(CoTaskMemAlloc(bytes.size() == 0 ? 1 : bytes.size()));
  if (*blob == nullptr) return E_OUTOFMEMORY;
  if (bytes.size() != 0) std::memcpy(*blob, bytes.begin(), bytes.size());
  return S_OK;
}

// Reads the strings of a record in order, stopping at the first failure.
HRESULT ReadStrings(std::initializer_list<std::pair<broker_wire::BStr::Reader, LPWSTR*>> strings) {
  // WStrFromWire sets each output to NULL before it reads. After a failure, strings read earlier
  // stay allocated, and the record Get methods release them through Free.
  for (const auto& [in, out] : strings) {
    const HRESULT hr = WStrFromWire(in, out);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Resetting to NULL lets Free run again on the same record without freeing twice.
void FreeString(LPWSTR* text) {
  CoTaskMemFree(*text);
  *text = nullptr;
}

void FreeBlob(BYTE** blob) {
  CoTaskMemFree(*blob);
  *blob = nullptr;
}

}  // namespace

// --- Strings ---

void WStrToWire(LPCWSTR text, broker_wire::BStr::Builder out) {
  // NULL travels as the null member, which the receiver keeps apart from empty text.
  if (text == nullptr) {
    out.setNull();
    return;
  }
  // The text is sent as raw UTF-16 code units without the terminator, so a 3-character string
  // becomes 6 bytes.
  out.setText(
      kj::arrayPtr(reinterpret_cast<const kj::byte*>(text), WideLength(text) * sizeof(OLECHAR)));
}

HRESULT WStrFromWire(broker_wire::BStr::Reader in, LPWSTR* text) {
  *text = nullptr;
  switch (in.which()) {
    case broker_wire::BStr::NULL_:
      return S_OK;
    case broker_wire::BStr::TEXT: {
      auto bytes = in.getText();
      // Only whole code units are accepted; a 5-byte text gives E_INVALIDARG.
      if (bytes.size() % sizeof(OLECHAR) != 0) return E_INVALIDARG;
      const size_t length = bytes.size() / sizeof(OLECHAR);
      // One extra unit holds the terminator. For example, 6 bytes give length 3, an 8-byte block
      // and copy[3] = 0. Empty text gives a block holding only the terminator, so it stays
      // distinct from NULL.
      auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((length + 1) * sizeof(OLECHAR)));
      if (copy == nullptr) return E_OUTOFMEMORY;
      if (length != 0) std::memcpy(copy, bytes.begin(), bytes.size());
      copy[length] = 0;
      *text = copy;
      return S_OK;
    }
    // A union member this side does not know is refused, and *text stays NULL.
    default:
      return E_INVALIDARG;
  }
}

// --- Records ---

HRESULT WireElement<OPCITEMDEF>::Put(capnp::List<Wire>::Builder list, unsigned i,
                                     const OPCITEMDEF& value) {
  auto out = list[i];
  WStrToWire(value.szAccessPath, out.initAccessPath());
  WStrToWire(value.szItemID, out.initItemID());
  out.setActive(value.bActive);
  out.setClientHandle(value.hClient);
  out.setBlobSize(value.dwBlobSize);
  // The size is sent even when pBlob is NULL, so the receiver gets a size with no bytes.
  BlobToWire(value.pBlob, value.dwBlobSize, [&](auto bytes) { out.setBlob(bytes); });
  out.setRequestedDataType(value.vtRequestedDataType);
  out.setReserved(value.wReserved);
  return S_OK;
}

HRESULT WireElement<OPCITEMDEF>::Get(capnp::List<Wire>::Reader list, unsigned i,
                                     OPCITEMDEF* value) {
  auto in = list[i];
  value->bActive = in.getActive();
  value->hClient = in.getClientHandle();
  // dwBlobSize must be read before BlobFromWire, which checks the received byte count against it.
  value->dwBlobSize = in.getBlobSize();
  value->vtRequestedDataType = in.getRequestedDataType();
  value->wReserved = in.getReserved();
  // Scalars are set first. Owned fields are read in order and reading stops at the first failure,
  // so fields not reached keep the NULL of the zeroed record.
  HRESULT hr =
      ReadStrings({{in.getAccessPath(), &value->szAccessPath}, {in.getItemID(), &value->szItemID}});
  if (SUCCEEDED(hr))
    hr = BlobFromWire(in.hasBlob(), in.getBlob(), value->dwBlobSize, &value->pBlob);
  // Free releases whatever was allocated before the failure; the fields never reached are NULL and
  // cost nothing to free.
  if (FAILED(hr)) Free(value);
  return hr;
}

void WireElement<OPCITEMDEF>::Free(OPCITEMDEF* value) {
  FreeString(&value->szAccessPath);
  FreeString(&value->szItemID);
  FreeBlob(&value->pBlob);
}

HRESULT WireElement<OPCITEMRESULT>::Put(capnp::List<Wire>::Builder list, unsigned i,
                                        const OPCITEMRESULT& value) {
  auto out = list[i];
  out.setServerHandle(value.hServer);
  out.setCanonicalDataType(value.vtCanonicalDataType);
  out.setReserved(value.wReserved);
  out.setAccessRights(value.dwAccessRights);
  out.setBlobSize(value.dwBlobSize);
  BlobToWire(value.pBlob, value.dwBlobSize, [&](auto bytes) { out.setBlob(bytes); });
  return S_OK;
}

HRESULT WireElement<OPCITEMRESULT>::Get(capnp::List<Wire>::Reader list, unsigned i,
                                        OPCITEMRESULT* value) {
  auto in = list[i];
  value->hServer = in.getServerHandle();
  value->vtCanonicalDataType = in.getCanonicalDataType();
  value->wReserved = in.getReserved();
  value->dwAccessRights = in.getAccessRights();
  value->dwBlobSize = in.getBlobSize();
  // No cleanup is needed here: the blob is the only owned field, and BlobFromWire leaves it NULL
  // when it fails.
  return BlobFromWire(in.hasBlob(), in.getBlob(), value->dwBlobSize, &value->pBlob);
}

void WireElement<OPCITEMRESULT>::Free(OPCITEMRESULT* value) { FreeBlob(&value->pBlob); }

HRESULT WireElement<OPCITEMSTATE>::Put(capnp::List<Wire>::Builder list, unsigned i,
                                       const OPCITEMSTATE& value) {
  auto out = list[i];
  out.setClientHandle(value.hClient);
  out.setTimeStamp(FileTimeToWire(value.ftTimeStamp));
  out.setQuality(value.wQuality);
  out.setReserved(value.wReserved);
  // The call's result is the variant's conversion result; all scalar fields are already written by
  // then.
  return VariantToWire(value.vDataValue, out.initValue());
}

HRESULT WireElement<OPCITEMSTATE>::Get(capnp::List<Wire>::Reader list, unsigned i,
                                       OPCITEMSTATE* value) {
  auto in = list[i];
  value->hClient = in.getClientHandle();
  value->ftTimeStamp = FileTimeFromWire(in.getTimeStamp());
  value->wQuality = in.getQuality();
  value->wReserved = in.getReserved();
  return VariantFromWire(in.getValue(), &value->vDataValue);
}

// VariantClear's result is ignored because Free has no way to report it.
void WireElement<OPCITEMSTATE>::Free(OPCITEMSTATE* value) {
  (void)VariantClear(&value->vDataValue);
}

HRESULT WireElement<OPCITEMVQT>::Put(capnp::List<Wire>::Builder list, unsigned i,
                                     const OPCITEMVQT& value) {
  auto out = list[i];
  out.setQualitySpecified(value.bQualitySpecified);
  out.setQuality(value.wQuality);
  out.setReserved(value.wReserved);
  out.setTimeStampSpecified(value.bTimeStampSpecified);
  out.setReserved2(value.dwReserved);
  out.setTimeStamp(FileTimeToWire(value.ftTimeStamp));
  return VariantToWire(value.vDataValue, out.initValue());
}

HRESULT WireElement<OPCITEMVQT>::Get(capnp::List<Wire>::Reader list, unsigned i,
                                     OPCITEMVQT* value) {
  auto in = list[i];
  value->bQualitySpecified = in.getQualitySpecified();
  value->wQuality = in.getQuality();
  value->wReserved = in.getReserved();
  value->bTimeStampSpecified = in.getTimeStampSpecified();
  value->dwReserved = in.getReserved2();
  value->ftTimeStamp = FileTimeFromWire(in.getTimeStamp());
  return VariantFromWire(in.getValue(), &value->vDataValue);
}

void WireElement<OPCITEMVQT>::Free(OPCITEMVQT* value) { (void)VariantClear(&value->vDataValue); }

HRESULT WireElement<OPCITEMATTRIBUTES>::Put(capnp::List<Wire>::Builder list, unsigned i,
                                            const OPCITEMATTRIBUTES& value) {
  auto out = list[i];
  WStrToWire(value.szAccessPath, out.initAccessPath());
  WStrToWire(value.szItemID, out.initItemID());
  out.setActive(value.bActive);
  out.setClientHandle(value.hClient);
  out.setServerHandle(value.hServer);
  out.setAccessRights(value.dwAccessRights);
  out.setBlobSize(value.dwBlobSize);
  BlobToWire(value.pBlob, value.dwBlobSize, [&](auto bytes) { out.setBlob(bytes); });
  out.setRequestedDataType(value.vtRequestedDataType);
  out.setCanonicalDataType(value.vtCanonicalDataType);
  out.setEuType(value.dwEUType);
  return VariantToWire(value.vEUInfo, out.initEuInfo());
}

HRESULT WireElement<OPCITEMATTRIBUTES>::Get(capnp::List<Wire>::Reader list, unsigned i,
                                            OPCITEMATTRIBUTES* value) {
  auto in = list[i];
  value->bActive = in.getActive();
  value->hClient = in.getClientHandle();
  value->hServer = in.getServerHandle();
  value->dwAccessRights = in.getAccessRights();
  value->dwBlobSize = in.getBlobSize();
  value->vtRequestedDataType = in.getRequestedDataType();
  value->vtCanonicalDataType = in.getCanonicalDataType();
  // The wire value is cast straight to the enumeration.
  value->dwEUType = static_cast<OPCEUTYPE>(in.getEuType());
  HRESULT hr =
      ReadStrings({{in.getAccessPath(), &value->szAccessPath}, {in.getItemID(), &value->szItemID}});
  if (SUCCEEDED(hr))
    hr = BlobFromWire(in.hasBlob(), in.getBlob(), value->dwBlobSize, &value->pBlob);
  // The EU info variant is read last, after the strings and the blob, so one Free call covers a
  // failure at any step.
  if (SUCCEEDED(hr)) hr = VariantFromWire(in.getEuInfo(), &value->vEUInfo);
  if (FAILED(hr)) Free(value);
  return hr;
}

void WireElement<OPCITEMATTRIBUTES>::Free(OPCITEMATTRIBUTES* value) {
  FreeString(&value->szAccessPath);
  FreeString(&value->szItemID);
  FreeBlob(&value->pBlob);
  (void)VariantClear(&value->vEUInfo);
}

HRESULT WireElement<OPCITEMPROPERTY>::Put(capnp::List<Wire>::Builder list, unsigned i,
                                          const OPCITEMPROPERTY& value) {
  auto out = list[i];
  out.setDataType(value.vtDataType);
  out.setReserved(value.wReserved);
  out.setPropertyID(value.dwPropertyID);
  WStrToWire(value.szItemID, out.initItemID());
  WStrToWire(value.szDescription, out.initDescription());
  out.setError(value.hrErrorID);
  out.setReserved2(value.dwReserved);
  return VariantToWire(value.vValue, out.initValue());
}

HRESULT WireElement<OPCITEMPROPERTY>::Get(capnp::List<Wire>::Reader list, unsigned i,
                                          OPCITEMPROPERTY* value) {
  auto in = list[i];
  value->vtDataType = in.getDataType();
  value->wReserved = in.getReserved();
  value->dwPropertyID = in.getPropertyID();
  // hrErrorID is a per-property result that travels as data; it does not affect this method's
  // return.
  value->hrErrorID = in.getError();
  value->dwReserved = in.getReserved2();
  HRESULT hr = ReadStrings(
      {{in.getItemID(), &value->szItemID}, {in.getDescription(), &value->szDescription}});
  if (SUCCEEDED(hr)) hr = VariantFromWire(in.getValue(), &value->vValue);
  if (FAILED(hr)) Free(value);
  return hr;
}

void WireElement<OPCITEMPROPERTY>::Free(OPCITEMPROPERTY* value) {
  FreeString(&value->szItemID);
  FreeString(&value->szDescription);
  (void)VariantClear(&value->vValue);
}

namespace {

HRESULT PropertiesToWire(const OPCITEMPROPERTIES& value, opcda_wire::ItemProperties::Builder out) {
  out.setError(value.hrErrorID);
  // The count travels as its own field, and the list length must match it on receipt. A NULL
  // pItemProperties leaves the list unset while the count is still sent.
  out.setCount(value.dwNumProperties);
  out.setReserved(value.dwReserved);
  return PutArray(value.pItemProperties, value.dwNumProperties,
                  [&](unsigned n) { return out.initProperties(n); });
}

HRESULT PropertiesFromWire(opcda_wire::ItemProperties::Reader in, OPCITEMPROPERTIES* value) {
  value->hrErrorID = in.getError();
  value->dwNumProperties = in.getCount();
  value->dwReserved = in.getReserved();
  CWireArray<OPCITEMPROPERTY> properties;
  // A list whose length differs from the count gives E_INVALIDARG. An unset list gives NULL
  // properties while keeping the count that was sent.
  const HRESULT hr =
      GetArray(in.hasProperties(), in.getProperties(), value->dwNumProperties, &properties);
  // GetArray leaves the array empty on failure, so Detach then stores NULL and the record owns no
  // partial elements.
  value->pItemProperties = properties.Detach();
  return hr;
}

void FreeProperties(OPCITEMPROPERTIES* value) {
  // A NULL array holds nothing to free even when dwNumProperties is nonzero, which happens after
  // an unset list or a failed read.
  if (value->pItemProperties == nullptr) return;
  // Each element's strings and variant are released before the array block itself.
  for (DWORD i = 0; i < value->dwNumProperties; ++i) {
    WireElement<OPCITEMPROPERTY>::Free(&value->pItemProperties[i]);
  }
  CoTaskMemFree(value->pItemProperties);
  value->pItemProperties = nullptr;
}

}  // namespace

HRESULT WireElement<OPCITEMPROPERTIES>::Put(capnp::List<Wire>::Builder list, unsigned i,
                                            const OPCITEMPROPERTIES& value) {
  return PropertiesToWire(value, list[i]);
}

HRESULT WireElement<OPCITEMPROPERTIES>::Get(capnp::List<Wire>::Reader list, unsigned i,
                                            OPCITEMPROPERTIES* value) {
  return PropertiesFromWire(list[i], value);
}

void WireElement<OPCITEMPROPERTIES>::Free(OPCITEMPROPERTIES* value) { FreeProperties(value); }

HRESULT WireElement<OPCBROWSEELEMENT>::Put(capnp::List<Wire>::Builder list, unsigned i,
                                           const OPCBROWSEELEMENT& value) {
  auto out = list[i];
  WStrToWire(value.szName, out.initName());
  WStrToWire(value.szItemID, out.initItemID());
  out.setFlags(value.dwFlagValue);
  out.setReserved(value.dwReserved);
  return PropertiesToWire(value.ItemProperties, out.initProperties());
}

HRESULT WireElement<OPCBROWSEELEMENT>::Get(capnp::List<Wire>::Reader list, unsigned i,
                                           OPCBROWSEELEMENT* value) {
  auto in = list[i];
  value->dwFlagValue = in.getFlags();
  value->dwReserved = in.getReserved();
  HRESULT hr = ReadStrings({{in.getName(), &value->szName}, {in.getItemID(), &value->szItemID}});
  // The properties are read after the strings; on failure, Free releases both, and FreeProperties
  // skips a NULL array.
  if (SUCCEEDED(hr)) hr = PropertiesFromWire(in.getProperties(), &value->ItemProperties);
  if (FAILED(hr)) Free(value);
  return hr;
}

void WireElement<OPCBROWSEELEMENT>::Free(OPCBROWSEELEMENT* value) {
  FreeString(&value->szName);
  FreeString(&value->szItemID);
  // Nested properties are freed with their elements, then the array pointer is set to NULL.
  FreeProperties(&value->ItemProperties);
}

// --- The server status ---

void ServerStatusToWire(const OPCSERVERSTATUS& status, opcda_wire::ServerStatus::Builder out) {
  out.setStartTime(FileTimeToWire(status.ftStartTime));
  out.setCurrentTime(FileTimeToWire(status.ftCurrentTime));
  out.setLastUpdateTime(FileTimeToWire(status.ftLastUpdateTime));
  out.setServerState(status.dwServerState);
  out.setGroupCount(status.dwGroupCount);
  out.setBandWidth(status.dwBandWidth);
  out.setMajorVersion(status.wMajorVersion);
  out.setMinorVersion(status.wMinorVersion);
  out.setBuildNumber(status.wBuildNumber);
  out.setReserved(status.wReserved);
  // The vendor text is the only field that can be NULL on the wire; every other field is a plain
  // value.
  WStrToWire(status.szVendorInfo, out.initVendorInfo());
}

HRESULT ServerStatusFromWire(opcda_wire::ServerStatus::Reader in, OPCSERVERSTATUS* status) {
  status->ftStartTime = FileTimeFromWire(in.getStartTime());
  status->ftCurrentTime = FileTimeFromWire(in.getCurrentTime());
  status->ftLastUpdateTime = FileTimeFromWire(in.getLastUpdateTime());
  // The wire state is cast straight to the enumeration.
  status->dwServerState = static_cast<OPCSERVERSTATE>(in.getServerState());
  status->dwGroupCount = in.getGroupCount();
  status->dwBandWidth = in.getBandWidth();
  status->wMajorVersion = in.getMajorVersion();
  status->wMinorVersion = in.getMinorVersion();
  status->wBuildNumber = in.getBuildNumber();
  status->wReserved = in.getReserved();
  // The vendor text is the only owned field, and WStrFromWire leaves it NULL on failure, so no
  // cleanup is needed here.
  return WStrFromWire(in.getVendorInfo(), &status->szVendorInfo);
}

void FreeServerStatus(OPCSERVERSTATUS* status) { FreeString(&status->szVendorInfo); }

// IUnknown passes without a lookup; any other IID must be found by FindBrokerInterface.
bool CanCross(REFIID iid) { return iid == IID_IUnknown || FindBrokerInterface(iid) != nullptr; }

}  // namespace opcdabroker
