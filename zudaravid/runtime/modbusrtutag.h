// CZudaraVidTag: the driver's tag, a memory tag bound to one Modbus data item. It knows where its
// value lives (device, data kind, first address, number of addresses) and how the value is laid
// out in coils or 16-bit registers; it registers its addresses with the driver's read and write
// operations and turns register words or coil bits into a value, or a value into words.
//
// Layout of a value in registers (words as they travel, high byte first):
//
//   code  value            registers       read as             written from
//   1     Boolean          1 (or 1 coil)   coils: VT_I4 0/1    VT_BOOL (register: 0xFFFF/0x0000)
//                                          registers: VT_BOOL
//   3     16-bit signed    1 per element   VT_I2               VT_I2
//   4     32-bit signed    2 per element   VT_I4               VT_I4
//   7     16-bit unsigned  1 per element   VT_UI2              VT_UI2
//   8     32-bit unsigned  2 per element   VT_R8 (vector: UI4) VT_UI4
//   10    IEEE single      2 per element   VT_R4               VT_R4
//   16    string           (length-1)/2+1  VT_BSTR             VT_BSTR
//
// A 32-bit value takes its low-order 16 bits from the first register and its high-order bits
// from the second; the device's word order flag exchanges the two. A bit field (codes 1, 7 and 8)
// is (low 16 bits >> bit offset) AND (2^bit count - 1), read as VT_BOOL (code 1) or VT_I4.
// Vectors (codes 3, 4, 7, 8, 10) are one-dimensional arrays of the element type from lower bound
// 0. A string holds one character per byte, the high byte of each register first, in the
// process's single-byte code page; reading stops at the first NUL, writing fills with NUL and
// writes a character the code page lacks as 0xFF. The device's byte swap applies to reads only
// (the read operation applies it). Other codes, a code other than 1 on coils, and arrays of
// Booleans or strings give E_FAIL.
//
// Locks: the encoding fields are guarded by the tag's own encoding lock, a leaf lock taken
// inside the tag's state lock (device access) and never held while calling out.
#pragma once

#include <vector>

#include "platform/com/variant.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcmemorytag.h"
#include "zudaravid/runtime/modbusrtuinterfaces.h"

// Where a tag's value lives and how it is encoded, taken from its data item and device.
struct CZudaraVidTagEncoding {
  DWORD m_DataKind = kCoils;
  DWORD m_DataTypeCode = 0;
  WORD m_DataLength = 0;  // string length in characters (bytes)
  WORD m_Address = 0;     // 1-based; a template item's includes its holder's base address
  WORD m_ElementAddressCount = 0;
  WORD m_AddressCount = 0;  // coils or registers of the whole value
  BOOL m_BitField = FALSE;
  BYTE m_BitOffset = 0;
  BYTE m_BitCount = 0;
  BOOL m_WordOrder = FALSE;  // the device's parameter flag 1
  BOOL m_Vector = FALSE;     // the canonical type is an array
  LONG m_VectorLowerBound = 0;
  ULONG m_VectorNumElements = 0;

  // The layout invariants (1 to 256 addresses, vectors of 1 or 2 registers per element, bit
  // fields only on codes 1, 7 and 8 and never on vectors or strings); a broken one is asserted
  // and answered with E_FAIL. Checked after the code is known to be supported.
  [[nodiscard]] HRESULT CheckLayout() const;
};

// The coils or registers a value occupies: a string's follow its length, (length - 1) / 2 + 1.
WORD EncodedAddressCount(const CZudaraVidTagEncoding& encoding);
// Register words (EncodedAddressCount of them) → the value of the table above. E_FAIL for an
// unsupported code, a vector of a code that has none, or an array that cannot be created.
[[nodiscard]] HRESULT DecodeRegisterValue(const CZudaraVidTagEncoding& encoding, const WORD* words,
                                          VARIANT* value);
// A value → register words (EncodedAddressCount of them). The value is converted to the written
// type of the table first (a conversion failure is returned); a vector must have exactly its
// element count (E_INVALIDARG otherwise). E_FAIL for an unsupported code.
[[nodiscard]] HRESULT EncodeRegisterValue(const CZudaraVidTagEncoding& encoding,
                                          const VARIANT& value, std::vector<WORD>* words);

class CZudaraVidTag : public ComExtends<COPCMemoryTag, IZudaraVidTag> {
 public:
  // IOPCTKMemoryTag: after the base, the position must hold at least three elements (E_FAIL
  // otherwise): element 1 is the device; the data item is the leaf (a template item takes the
  // base address of the device or folder that holds its class instance). Runs when the position
  // opens and again when the leaf's row was applied again.
  HRESULT RefreshFromLeaf() override;
  // IOPCTKTag. Registers the value's addresses with the driver's operation by data kind; nothing
  // for a simulated or forced tag or when property 0 is not asked. Reads: another kind E_FAIL.
  // Writes: only coils and holding registers that are not bit fields (OPC_E_BADRIGHTS).
  HRESULT PrepareRead(IUnknown* operation, DWORD count, const DWORD* propertyIds) override;
  HRESULT PrepareWrite(IUnknown* operation, DWORD count, const DWORD* propertyIds) override;

  // IZudaraVidTag
  HRESULT GetDeviceAddress(IZudaraVidDevice** device, DWORD* dataKind, WORD* address,
                           WORD* count) override;

  CZudaraVidTagEncoding GetEncoding() const;

 protected:
  // Property 0 when the base answers OPC_E_INVALID_PID: the value from the read operation, or
  // into the write operation. A read whose range brought no values gives VT_EMPTY with the
  // reply's quality (BAD or COMM_FAILURE) and time. A write to another kind than coils and
  // holding registers is E_INVALIDARG.
  HRESULT DeviceRead(IUnknown* operation, DWORD propertyId, FILETIME* timeStamp, WORD* quality,
                     VARIANT* value) override;
  HRESULT DeviceWrite(IUnknown* operation, DWORD propertyId, const VARIANT* value, WORD quality,
                      const FILETIME* timeStamp) override;

 private:
  // The device and encoding as they are now.
  void Snapshot(ComPtr<IZudaraVidDevice>* device, CZudaraVidTagEncoding* encoding) const;
  // Whether PrepareRead/PrepareWrite should register: not simulated, not forced, not deleted,
  // property 0.
  bool RegistersValue(DWORD count, const DWORD* propertyIds);

  // Guarded by m_EncodingLock.
  mutable CCriticalSection m_EncodingLock;
  ComPtr<IZudaraVidDevice> m_Device;
  CZudaraVidTagEncoding m_Encoding;
};
