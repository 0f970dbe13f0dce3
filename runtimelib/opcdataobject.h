// OPC DA 1.0 data transfer: the byte streams a group sends to its IDataObject advises, the
// advise holder (CSIDataAdviseHolder) with its enumerator (CEnumSTATDATA), and the group's
// IDataObject tear-off (COPCGroupAsIDataObject).
//
// Stream layout (all integers little-endian, offsets from the start of the stream):
//  - CF_OPCSTMFORMATDATA and CF_OPCSTMFORMATDATATIME: a 20-byte group header (dwSize,
//    dwItemCount, hClientGroup, dwTransactionID, hrStatus), then one item header per item (20
//    bytes with the timestamp: hClient, dwValueOffset, wQuality, wReserved, ftTimeStamp; 12
//    bytes without it), then the values in item order. A value is the 16-byte VARIANT image
//    (pointer fields zero); a VT_BSTR is followed by its DWORD byte count, its bytes and two zero
//    bytes; a one-dimensional VT_ARRAY by a 24-byte descriptor (cDims, fFeatures, cbElements,
//    cLocks, a zero data pointer, cElements, lLbound) and cElements × cbElements bytes of data.
//    hrStatus is S_FALSE when any item's quality is BAD or UNCERTAIN.
//  - CF_OPCSTMFORMATWRITECOMPLETE: a 16-byte header (dwItemCount, hClientGroup,
//    dwTransactionID, hrStatus) and one 8-byte record (hClient, dwError) per item; hrStatus is
//    S_FALSE when any item failed.
// Arrays whose elements are themselves pointers (VT_BSTR, VT_VARIANT) cannot be rebuilt by a
// client from raw element bytes, so they are not carried: such an item goes out as VT_EMPTY
// with quality BAD, which makes hrStatus S_FALSE.
#pragma once

#include <memory>
#include <vector>

#include "platform/com/clipboard.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcda.h"
#include "runtimelib/opcenum.h"
#include "runtimelib/opcitem.h"

constexpr size_t kStreamGroupHeaderSize = 20;
constexpr size_t kStreamItemHeaderSize = 12;
constexpr size_t kStreamItemHeaderTimeSize = 20;
constexpr size_t kStreamVariantSize = 16;
constexpr size_t kStreamArrayDescriptorSize = 24;
constexpr size_t kStreamWriteHeaderSize = 16;
constexpr size_t kStreamWriteRecordSize = 8;

// Whether `format` is one of the two data formats.
bool IsDataStreamFormat(CLIPFORMAT format);

// The size of the data stream for `count` records (0 for another format).
size_t DataStreamSize(CLIPFORMAT format, DWORD count, const OPCTKItemState* items);
// Writes the data stream into `dest`, which holds DataStreamSize bytes.
void WriteDataStream(CLIPFORMAT format, OPCHANDLE clientGroup, DWORD transactionId, DWORD count,
                     const OPCTKItemState* items, BYTE* dest);
// A new block holding the data stream; E_INVALIDARG for another format, E_OUTOFMEMORY.
HRESULT BuildDataStream(CLIPFORMAT format, OPCHANDLE clientGroup, DWORD transactionId,
                        DWORD count, const OPCTKItemState* items, HGLOBAL* stream);
// A new block holding the write-complete stream.
HRESULT BuildWriteCompleteStream(OPCHANDLE clientGroup, DWORD transactionId, DWORD count,
                                 const OPCHANDLE* clientHandles, const HRESULT* errors,
                                 HGLOBAL* stream);

// The checks of a FORMATETC the group serves: aspect DVASPECT_CONTENT, no target device
// (DV_E_FORMATETC), lindex -1 (DV_E_LINDEX), one of the three formats (DV_E_FORMATETC) and,
// when `needTymed`, a tymed that includes TYMED_HGLOBAL (DV_E_TYMED).
HRESULT CheckFormatEtc(const FORMATETC& format, bool needTymed);

// The IDataObject advises of one group. Sends take a snapshot of the list, so a sink unadvised
// during a send may still receive that one; nothing is called under the lock.
class CSIDataAdviseHolder {
 public:
  struct Advise {
    FORMATETC format;
    DWORD advf;
    ComPtr<IAdviseSink> sink;
    DWORD connection;
  };
  using Advises = std::vector<Advise>;

  HRESULT AddAdvise(const FORMATETC& format, DWORD advf, IAdviseSink* sink, DWORD* connection);
  // OLE_E_NOCONNECTION for an unknown connection.
  HRESULT RemoveAdvise(DWORD connection);
  HRESULT EnumAdvise(IEnumSTATDATA** ppenum);
  // The format of an advise; OLE_E_NOCONNECTION for an unknown connection.
  HRESULT GetFormat(DWORD connection, CLIPFORMAT* format);
  std::shared_ptr<const Advises> Snapshot();
  // Drops every advise and refuses new ones (the group is deleted).
  void Close();

 private:
  CCriticalSection m_Lock;  // guards what follows; a leaf
  std::shared_ptr<const Advises> m_Advises;
  DWORD m_LastConnection = 0;
  bool m_Closed = false;
};

// Enumerates a snapshot of a group's advises.
class CEnumSTATDATA : public ComObject<IEnumSTATDATA> {
 public:
  explicit CEnumSTATDATA(std::shared_ptr<const CSIDataAdviseHolder::Advises> advises,
                         size_t position = 0);
  HRESULT Next(ULONG celt, STATDATA* rgelt, ULONG* pceltFetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumSTATDATA** ppenum) override;

 private:
  const std::shared_ptr<const CSIDataAdviseHolder::Advises> m_Advises;
  COPCEnumPosition m_Position;
};

class COPCGroup;

// The group's IDataObject: a tear-off that lives inside the group and shares its reference
// count and identity; every method goes to the group.
class COPCGroupAsIDataObject final : public IDataObject {
 public:
  explicit COPCGroupAsIDataObject(COPCGroup* group) : m_Group(group) {}
  COPCGroupAsIDataObject(const COPCGroupAsIDataObject&) = delete;
  COPCGroupAsIDataObject& operator=(const COPCGroupAsIDataObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
  HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
  HRESULT QueryGetData(FORMATETC* pformatetc) override;
  HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) override;
  HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) override;
  HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) override;
  HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                  DWORD* pdwConnection) override;
  HRESULT DUnadvise(DWORD dwConnection) override;
  HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override;

 private:
  COPCGroup* const m_Group;
};
