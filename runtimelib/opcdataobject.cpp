/*
 * Builds the byte streams an OPC group sends to its data advises and keeps the list of those
 * advises. For a data stream, DataStreamSize and WriteDataStream both take each value's shape from
 * ShapeOf, so the block size and the bytes written always agree. BuildDataStream allocates the
 * block and hands it to the caller. The advise list is copy-on-write behind a shared_ptr:
 * AddAdvise, RemoveAdvise and Close swap in a whole new vector under the lock, while Snapshot and
 * the enumerators read an old vector with no lock held. COPCGroupAsIDataObject only forwards every
 * IDataObject call to its group.
 */
#include "runtimelib/opcdataobject.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "platform/com/bstr.h"
#include "platform/sync/lock_guards.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcgroup.h"

static_assert(std::endian::native == std::endian::little,
              "the streams are written in the host's byte order, which must be little-endian");
// Each value image is copied as raw VARIANT bytes, so this holds only where VARIANT is 16 bytes,
// as in 32-bit Windows builds.
static_assert(sizeof(VARIANT) == kStreamVariantSize);

namespace {

// How one value goes into a stream.
struct ValueShape {
  // Starts at the bare image; ShapeOf adds the payload, so a value that is not carried stays at 16
  // bytes.
  size_t size = kStreamVariantSize;  // bytes in the stream
  bool carried = true;               // false: written as VT_EMPTY with quality BAD
};

// These element types store pointers in the array data, so copying the raw bytes would send
// addresses.
bool IsPointerElement(VARTYPE element) { return element == VT_BSTR || element == VT_VARIANT; }

// Example: a BSTR "abc" has a byte length of 6, so its size is 16 + 4 + 6 + 2 = 28. A
// one-dimensional VT_I4 array of 10 elements has size 16 + 24 + 10 × 4 = 80. A null parray or an
// array with more than one dimension is not carried.
ValueShape ShapeOf(const VARIANT& value) {
  ValueShape shape;
  if (value.vt == VT_BSTR) {
    shape.size += 4 + SysStringByteLen(value.bstrVal) + 2;
  } else if ((value.vt & VT_ARRAY) != 0) {
    const SAFEARRAY* array = value.parray;
    if (array == nullptr || array->cDims != 1 || IsPointerElement(value.vt & VT_TYPEMASK)) {
      shape.carried = false;
    } else {
      // The element count is widened to size_t before multiplying, so the product is computed in
      // size_t.
      shape.size += kStreamArrayDescriptorSize +
                    size_t{array->rgsabound[0].cElements} * array->cbElements;
    }
  }
  return shape;
}

// Masks off the limit and substatus bits and compares what is left with BAD (0) and UNCERTAIN.
// GOOD and any other status give false.
bool IsBadOrUncertain(WORD quality) {
  const WORD status = quality & OPC_QUALITY_MASK;
  return status == 0x00 || status == OPC_QUALITY_UNCERTAIN;
}

// Writes at a movable offset and never checks bounds, so the caller must supply a buffer sized
// from the same shapes it writes.
class CStreamWriter {
 public:
  explicit CStreamWriter(BYTE* dest) : m_Dest(dest) {}
  void Put(const void* data, size_t size) {
    // Skipping zero-length copies keeps a null source, such as an empty BSTR, out of memcpy.
    if (size != 0) std::memcpy(m_Dest + m_Offset, data, size);
    m_Offset += size;
  }
  void PutDword(DWORD value) { Put(&value, 4); }
  void PutWord(WORD value) { Put(&value, 2); }
  void PutZeros(size_t count) {
    std::memset(m_Dest + m_Offset, 0, count);
    m_Offset += count;
  }
  size_t Offset() const { return m_Offset; }
  // Lets WriteDataStream switch between the header area and the value area of the same buffer.
  void Seek(size_t offset) { m_Offset = offset; }

 private:
  BYTE* const m_Dest;
  size_t m_Offset = 0;
};

// Writes exactly shape.size bytes, because WriteDataStream advances valueOffset by that amount.
void WriteValue(CStreamWriter& out, const VARIANT& value, const ValueShape& shape) {
  if (!shape.carried) {
    out.PutZeros(kStreamVariantSize);  // VT_EMPTY
    return;
  }
  // A plain struct copy that takes no ownership, so nothing has to be freed. bstrVal and parray
  // share the union, so the single assignment below clears either one.
  VARIANT image = value;
  // Addresses mean nothing to the reader: the payload follows the image instead.
  if (value.vt == VT_BSTR || (value.vt & VT_ARRAY) != 0) image.parray = nullptr;
  out.Put(&image, kStreamVariantSize);
  if (value.vt == VT_BSTR) {
    // The byte count excludes the terminator, and the two zero bytes written below restore it.
    const UINT bytes = SysStringByteLen(value.bstrVal);
    out.PutDword(bytes);
    out.Put(value.bstrVal, bytes);
    out.PutZeros(2);
  } else if ((value.vt & VT_ARRAY) != 0) {
    const SAFEARRAY* array = value.parray;
    // These seven fields add up to 2 + 2 + 4 + 4 + 4 + 4 + 4 = 24 bytes, matching
    // kStreamArrayDescriptorSize.
    out.PutWord(array->cDims);
    out.PutWord(array->fFeatures);
    out.PutDword(array->cbElements);
    out.PutDword(array->cLocks);
    out.PutDword(0);  // the data pointer
    out.PutDword(array->rgsabound[0].cElements);
    // A negative lower bound keeps its bit pattern through the cast.
    out.PutDword(static_cast<DWORD>(array->rgsabound[0].lLbound));
    out.Put(array->pvData, size_t{array->rgsabound[0].cElements} * array->cbElements);
  }
}

size_t ItemHeaderSize(CLIPFORMAT format) {
  // The time format adds the 8-byte FILETIME to each item header.
  return format == CF_OPCSTMFORMATDATATIME ? kStreamItemHeaderTimeSize : kStreamItemHeaderSize;
}

}  // namespace

bool IsDataStreamFormat(CLIPFORMAT format) {
  return format == CF_OPCSTMFORMATDATA || format == CF_OPCSTMFORMATDATATIME;
}

// Example: CF_OPCSTMFORMATDATATIME with a VT_I4 and the BSTR "abc" gives 20 + 2 × 20 + 16 + 28 =
// 104. When count is 0, items is never read.
size_t DataStreamSize(CLIPFORMAT format, DWORD count, const OPCTKItemState* items) {
  if (!IsDataStreamFormat(format)) return 0;
  size_t size = kStreamGroupHeaderSize + size_t{count} * ItemHeaderSize(format);
  for (DWORD i = 0; i < count; ++i) size += ShapeOf(items[i].value).size;
  return size;
}

void WriteDataStream(CLIPFORMAT format, OPCHANDLE clientGroup, DWORD transactionId, DWORD count,
                     const OPCTKItemState* items, BYTE* dest) {
  const size_t total = DataStreamSize(format, count, items);
  const size_t headerSize = ItemHeaderSize(format);
  HRESULT status = S_OK;
  CStreamWriter out(dest);
  // Values start right after the last item header.
  size_t valueOffset = kStreamGroupHeaderSize + size_t{count} * headerSize;
  // Item headers and values are written side by side: the headers from the front, each value at
  // its offset.
  for (DWORD i = 0; i < count; ++i) {
    const OPCTKItemState& item = items[i];
    const ValueShape shape = ShapeOf(item.value);
    // A value that is not carried is forced to BAD quality, which also turns the group status into
    // S_FALSE.
    const WORD quality = shape.carried ? item.quality : OPC_QUALITY_BAD;
    if (IsBadOrUncertain(quality)) status = S_FALSE;
    // Each item has its own fixed header slot, so the header for item i starts at 20 + i ×
    // headerSize.
    out.Seek(kStreamGroupHeaderSize + size_t{i} * headerSize);
    out.PutDword(item.hClient);
    out.PutDword(static_cast<DWORD>(valueOffset));
    out.PutWord(quality);
    out.PutWord(0);
    if (format == CF_OPCSTMFORMATDATATIME) {
      out.PutDword(item.timeStamp.dwLowDateTime);
      out.PutDword(item.timeStamp.dwHighDateTime);
    }
    out.Seek(valueOffset);
    WriteValue(out, item.value, shape);
    valueOffset += shape.size;
  }
  // The group header is written last because hrStatus is known only after every item has been
  // seen.
  out.Seek(0);
  out.PutDword(static_cast<DWORD>(total));
  out.PutDword(count);
  out.PutDword(clientGroup);
  out.PutDword(transactionId);
  out.PutDword(static_cast<DWORD>(status));
}

HRESULT BuildDataStream(CLIPFORMAT format, OPCHANDLE clientGroup, DWORD transactionId,
                        DWORD count, const OPCTKItemState* items, HGLOBAL* stream) {
  // *stream is cleared first, so the caller sees null on every failure after this check.
  if (stream == nullptr) return E_INVALIDARG;
  *stream = nullptr;
  if (!IsDataStreamFormat(format)) return E_INVALIDARG;
  const size_t size = DataStreamSize(format, count, items);
  // With GMEM_FIXED, GlobalLock returns the block's own address. The caller takes ownership of the
  // block.
  HGLOBAL block = GlobalAlloc(GMEM_FIXED, size);
  if (block == nullptr) return E_OUTOFMEMORY;
  WriteDataStream(format, clientGroup, transactionId, count, items,
                  static_cast<BYTE*>(GlobalLock(block)));
  (void)GlobalUnlock(block);
  *stream = block;
  return S_OK;
}

HRESULT BuildWriteCompleteStream(OPCHANDLE clientGroup, DWORD transactionId, DWORD count,
                                 const OPCHANDLE* clientHandles, const HRESULT* errors,
                                 HGLOBAL* stream) {
  if (stream == nullptr) return E_INVALIDARG;
  *stream = nullptr;
  // Example: 3 items need 16 + 3 × 8 = 40 bytes.
  HGLOBAL block =
      GlobalAlloc(GMEM_FIXED, kStreamWriteHeaderSize + size_t{count} * kStreamWriteRecordSize);
  if (block == nullptr) return E_OUTOFMEMORY;
  CStreamWriter out(static_cast<BYTE*>(GlobalLock(block)));
  HRESULT status = S_OK;
  // The writer only moves forward here, so the status is worked out before the header that holds
  // it is written.
  for (DWORD i = 0; i < count; ++i) {
    if (FAILED(errors[i])) status = S_FALSE;
  }
  out.PutDword(count);
  out.PutDword(clientGroup);
  out.PutDword(transactionId);
  out.PutDword(static_cast<DWORD>(status));
  for (DWORD i = 0; i < count; ++i) {
    out.PutDword(clientHandles[i]);
    out.PutDword(static_cast<DWORD>(errors[i]));
  }
  (void)GlobalUnlock(block);
  *stream = block;
  return S_OK;
}

// The checks run in a fixed order, which decides the error when several fail. For example, lindex
// 0 with a foreign format returns DV_E_LINDEX.
HRESULT CheckFormatEtc(const FORMATETC& format, bool needTymed) {
  if (format.dwAspect != DVASPECT_CONTENT || format.ptd != nullptr) return DV_E_FORMATETC;
  if (format.lindex != -1) return DV_E_LINDEX;
  if (!IsDataStreamFormat(format.cfFormat) && format.cfFormat != CF_OPCSTMFORMATWRITECOMPLETE) {
    return DV_E_FORMATETC;
  }
  if (needTymed && (format.tymed & TYMED_HGLOBAL) == 0) return DV_E_TYMED;
  return S_OK;
}

// --- CSIDataAdviseHolder ---

HRESULT CSIDataAdviseHolder::AddAdvise(const FORMATETC& format, DWORD advf, IAdviseSink* sink,
                                       DWORD* connection) {
  // Declared before the lock so the old vector, and any sink references it holds, are released
  // only after the lock is freed.
  std::shared_ptr<const Advises> replaced;  // released after the lock
  CWriteLock lock(m_Lock);
  if (m_Closed) return E_FAIL;
  // New numbers continue after the last one handed out and skip 0 and any number still in use.
  // After 0xFFFFFFFF the counter wraps to 0, which is skipped, so the next candidate is 1.
  DWORD candidate = m_LastConnection;
  auto inUse = [&](DWORD number) {
    if (!m_Advises) return false;
    for (const Advise& advise : *m_Advises) {
      if (advise.connection == number) return true;
    }
    return false;
  };
  do {
    ++candidate;
  } while (candidate == 0 || inUse(candidate));
  try {
    // The current vector is copied rather than changed, so snapshots already taken by senders and
    // enumerators stay as they were.
    auto next = m_Advises ? std::make_shared<Advises>(*m_Advises) : std::make_shared<Advises>();
    next->push_back({format, advf, ComPtr<IAdviseSink>(sink), candidate});
    // The stored format never points at the caller's target device memory.
    next->back().format.ptd = nullptr;
    replaced = std::exchange(m_Advises, std::move(next));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Updated only after the list change succeeds, so a failed add uses up no number.
  m_LastConnection = candidate;
  *connection = candidate;
  return S_OK;
}

HRESULT CSIDataAdviseHolder::RemoveAdvise(DWORD connection) {
  std::shared_ptr<const Advises> replaced;
  CWriteLock lock(m_Lock);
  if (!m_Advises) return OLE_E_NOCONNECTION;
  auto found = std::find_if(m_Advises->begin(), m_Advises->end(),
                            [&](const Advise& advise) { return advise.connection == connection; });
  if (found == m_Advises->end()) return OLE_E_NOCONNECTION;
  try {
    auto next = std::make_shared<Advises>();
    // found is a real element, so the vector has at least one entry and size - 1 cannot wrap.
    next->reserve(m_Advises->size() - 1);
    for (const Advise& advise : *m_Advises) {
      if (advise.connection != connection) next->push_back(advise);
    }
    replaced = std::exchange(m_Advises, std::move(next));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CSIDataAdviseHolder::GetFormat(DWORD connection, CLIPFORMAT* format) {
  CReadLock lock(m_Lock);
  if (m_Advises) {
    for (const Advise& advise : *m_Advises) {
      if (advise.connection != connection) continue;
      *format = advise.format.cfFormat;
      return S_OK;
    }
  }
  return OLE_E_NOCONNECTION;
}

// Returns null before the first advise and after Close. The result can be read without the lock.
std::shared_ptr<const CSIDataAdviseHolder::Advises> CSIDataAdviseHolder::Snapshot() {
  CReadLock lock(m_Lock);
  return m_Advises;
}

HRESULT CSIDataAdviseHolder::EnumAdvise(IEnumSTATDATA** ppenum) {
  std::shared_ptr<const Advises> advises = Snapshot();
  // The enumerator reads the list's size when it is built, so a null snapshot is replaced by an
  // empty list.
  if (!advises) {
    try {
      advises = std::make_shared<const Advises>();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  ComPtr<CEnumSTATDATA> enumerator;
  const HRESULT hr = CreateComObject(&enumerator, std::move(advises));
  if (FAILED(hr)) return hr;
  *ppenum = enumerator.Detach();
  return S_OK;
}

void CSIDataAdviseHolder::Close() {
  // Destroyed after the lock, like `replaced` in AddAdvise. m_Closed is checked only by AddAdvise.
  std::shared_ptr<const Advises> dropped;
  CWriteLock lock(m_Lock);
  m_Closed = true;
  dropped = std::move(m_Advises);
}

// --- CEnumSTATDATA ---

CEnumSTATDATA::CEnumSTATDATA(std::shared_ptr<const CSIDataAdviseHolder::Advises> advises,
                             size_t position)
    : m_Advises(std::move(advises)), m_Position(m_Advises->size(), position) {}

HRESULT CEnumSTATDATA::Next(ULONG celt, STATDATA* rgelt, ULONG* pceltFetched) {
  if (pceltFetched != nullptr) *pceltFetched = 0;
  // By the IEnumXXXX rules, pceltFetched may be null only when a single element is asked for.
  if (rgelt == nullptr || (celt > 1 && pceltFetched == nullptr)) return E_INVALIDARG;
  size_t first = 0;
  const size_t taken = m_Position.Take(celt, &first);
  for (size_t i = 0; i < taken; ++i) {
    const CSIDataAdviseHolder::Advise& advise = (*m_Advises)[first + i];
    rgelt[i].formatetc = advise.format;
    rgelt[i].advf = advise.advf;
    rgelt[i].pAdvSink = advise.sink.Get();
    // Each returned STATDATA holds its own reference to the sink, which the caller must release.
    rgelt[i].pAdvSink->AddRef();
    rgelt[i].dwConnection = advise.connection;
  }
  if (pceltFetched != nullptr) *pceltFetched = static_cast<ULONG>(taken);
  // Fewer elements than requested means the end of the snapshot was reached.
  return taken == celt ? S_OK : S_FALSE;
}

HRESULT CEnumSTATDATA::Skip(ULONG celt) { return m_Position.Skip(celt); }

HRESULT CEnumSTATDATA::Reset() {
  m_Position.Reset();
  return S_OK;
}

HRESULT CEnumSTATDATA::Clone(IEnumSTATDATA** ppenum) {
  if (ppenum == nullptr) return E_INVALIDARG;
  *ppenum = nullptr;
  ComPtr<CEnumSTATDATA> clone;
  // The clone shares the same snapshot and continues from the current position.
  const HRESULT hr = CreateComObject(&clone, m_Advises, m_Position.Get());
  if (FAILED(hr)) return hr;
  *ppenum = clone.Detach();
  return S_OK;
}

// --- COPCGroupAsIDataObject ---

HRESULT COPCGroupAsIDataObject::QueryInterface(REFIID riid, void** ppv) {
  // The call goes to the group, so every interface reports the group's identity.
  return m_Group->QueryInterface(riid, ppv);
}
ULONG COPCGroupAsIDataObject::AddRef() { return m_Group->AddRef(); }
ULONG COPCGroupAsIDataObject::Release() { return m_Group->Release(); }

HRESULT COPCGroupAsIDataObject::GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) {
  return m_Group->DataObjectGetData(pformatetcIn, pmedium, false);
}
HRESULT COPCGroupAsIDataObject::GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) {
  return m_Group->DataObjectGetData(pformatetc, pmedium, true);
}
HRESULT COPCGroupAsIDataObject::QueryGetData(FORMATETC* pformatetc) {
  return m_Group->DataObjectQueryGetData(pformatetc);
}
HRESULT COPCGroupAsIDataObject::GetCanonicalFormatEtc(FORMATETC* pformatectIn,
                                                      FORMATETC* pformatetcOut) {
  return m_Group->DataObjectGetCanonicalFormatEtc(pformatectIn, pformatetcOut);
}
// The arguments are ignored; the group alone decides the result.
HRESULT COPCGroupAsIDataObject::SetData(FORMATETC*, STGMEDIUM*, BOOL) {
  return m_Group->DataObjectSetData();
}
HRESULT COPCGroupAsIDataObject::EnumFormatEtc(DWORD dwDirection,
                                              IEnumFORMATETC** ppenumFormatEtc) {
  return m_Group->DataObjectEnumFormatEtc(dwDirection, ppenumFormatEtc);
}
HRESULT COPCGroupAsIDataObject::DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                                        DWORD* pdwConnection) {
  return m_Group->DataObjectDAdvise(pformatetc, advf, pAdvSink, pdwConnection);
}
HRESULT COPCGroupAsIDataObject::DUnadvise(DWORD dwConnection) {
  return m_Group->DataObjectDUnadvise(dwConnection);
}
HRESULT COPCGroupAsIDataObject::EnumDAdvise(IEnumSTATDATA** ppenumAdvise) {
  return m_Group->DataObjectEnumDAdvise(ppenumAdvise);
}
