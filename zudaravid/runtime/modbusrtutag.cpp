/*
 * Converts between Modbus coil and register data and OPC VARIANT values for a tag, and connects
 * each tag to the device read and write operations. CZudaraVidTag::RefreshFromLeaf builds a
 * CZudaraVidTagEncoding from the configured data item, a template base address, the device's
 * word-order flag and the tag's canonical type, and stores it with the device under
 * m_EncodingLock. PrepareRead and PrepareWrite add the tag's address range to an operation.
 * DeviceRead and DeviceWrite then exchange the values with that same operation, decoding them with
 * DecodeRegisterValue or encoding them with EncodeRegisterValue. Each of these methods first takes
 * a Snapshot, so it works on one copy of the device and the encoding, with a string's register
 * count recomputed from its length. Properties other than the value go to COPCMemoryTag first.
 */
#include "zudaravid/runtime/modbusrtutag.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <new>

#include "platform/com/olestr.h"
#include "platform/sync/lock_guards.h"
#include "platform/trace/assert.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcquality.h"
#include "zudaravid/runtime/modbusrtusettings.h"

namespace {

// CheckLayout rejects address counts above this, which keeps the fixed buffer in DeviceRead large
// enough for any register reply.
constexpr WORD kMaxRegisters = 256;
// Passed to WideToCodePage for each character when a string is encoded.
constexpr BYTE kUnmappedCharacter = 0xFF;

// The element type of a vector of `code`, or VT_EMPTY for a code that has no vectors.
VARTYPE VectorElementType(DWORD code) {
  switch (code) {
    case kDataTypeInt16: return VT_I2;
    case kDataTypeInt32: return VT_I4;
    case kDataTypeUInt16: return VT_UI2;
    case kDataTypeUInt32: return VT_UI4;
    case kDataTypeFloat32: return VT_R4;
    default: return VT_EMPTY;
  }
}

bool IsSupportedCode(DWORD code) {
  // Seven codes pass: Boolean, String, and the five numeric codes that VectorElementType maps.
  return code == kDataTypeBoolean || code == kDataTypeString || VectorElementType(code) != VT_EMPTY;
}

// Whether the value has a layout in its table: coils and discrete inputs hold one Boolean each,
// registers any supported code, and arrays exist only of the numeric codes. A configuration may
// still make an array of Booleans or strings in registers; such a tag reads and writes E_FAIL
// (before its layout invariants are checked, which assume an array of 1- or 2-register
// elements).
bool HasLayout(const CZudaraVidTagEncoding& e) {
  if (!IsSupportedCode(e.m_DataTypeCode)) return false;
  if (e.m_DataKind == kCoils || e.m_DataKind == kDiscreteInputs) {
    return e.m_DataTypeCode == kDataTypeBoolean && !e.m_Vector;
  }
  // In registers, a scalar of any supported code has a layout, but a vector needs an element type:
  // a vector of kDataTypeString returns false here.
  return !e.m_Vector || VectorElementType(e.m_DataTypeCode) != VT_EMPTY;
}

bool Is32Bit(DWORD code) {
  return code == kDataTypeInt32 || code == kDataTypeUInt32 || code == kDataTypeFloat32;
}

// The 32 bits of two registers: the first holds the low-order half unless the word order flag
// says it holds the high-order half.
DWORD Join(const WORD* words, BOOL wordOrder) {
  // Example: words {0x1234, 0x5678} give 0x56781234 with the flag FALSE and 0x12345678 with it
  // TRUE.
  return wordOrder ? DWORD{words[0]} << 16 | words[1] : DWORD{words[1]} << 16 | words[0];
}

// The inverse of Join: for the same flag, Join applied to Split's output gives back the value.
void Split(DWORD value, BOOL wordOrder, WORD* words) {
  const auto low = static_cast<WORD>(value);
  const auto high = static_cast<WORD>(value >> 16);
  words[0] = wordOrder ? high : low;
  words[1] = wordOrder ? low : high;
}

// (bits >> offset) AND (2^count - 1).
DWORD BitField(DWORD bits, BYTE offset, BYTE count) {
  // The mask is built in 64 bits because shifting 1 by 32 in 32 bits is undefined, and an offset
  // of 32 or more yields 0 for the same reason. A count of 0 gives mask 0 and so 0. Example: bits
  // 0xABCD, offset 4, count 8 give 0xBC.
  const ULONGLONG mask = count >= 32 ? 0xFFFFFFFFull : (1ull << count) - 1;
  return offset >= 32 ? 0 : static_cast<DWORD>((bits >> offset) & mask);
}

// One element of a vector (or a scalar) of `code` from its registers, into raw element storage.
void DecodeElement(DWORD code, const WORD* words, BOOL wordOrder, void* element) {
  // 16-bit codes use one word and 32-bit codes two. Int16 reinterprets the word as signed, so
  // 0xFFFF becomes -1, and Float32 reinterprets the joined bits. Any other code leaves the element
  // untouched.
  switch (code) {
    case kDataTypeInt16: *static_cast<SHORT*>(element) = static_cast<SHORT>(words[0]); break;
    case kDataTypeUInt16: *static_cast<USHORT*>(element) = words[0]; break;
    case kDataTypeInt32: *static_cast<LONG*>(element) = static_cast<LONG>(Join(words, wordOrder)); break;
    case kDataTypeUInt32: *static_cast<ULONG*>(element) = Join(words, wordOrder); break;
    case kDataTypeFloat32:
      *static_cast<FLOAT*>(element) = std::bit_cast<FLOAT>(Join(words, wordOrder));
      break;
    default: break;
  }
}

// Mirrors DecodeElement: one word for 16-bit codes and two through Split for 32-bit codes, so the
// caller must provide room for two words for those.
void EncodeElement(DWORD code, const void* element, BOOL wordOrder, WORD* words) {
  switch (code) {
    case kDataTypeInt16: words[0] = static_cast<WORD>(*static_cast<const SHORT*>(element)); break;
    case kDataTypeUInt16: words[0] = *static_cast<const USHORT*>(element); break;
    case kDataTypeInt32:
      Split(static_cast<DWORD>(*static_cast<const LONG*>(element)), wordOrder, words);
      break;
    case kDataTypeUInt32: Split(*static_cast<const ULONG*>(element), wordOrder, words); break;
    case kDataTypeFloat32:
      Split(std::bit_cast<DWORD>(*static_cast<const FLOAT*>(element)), wordOrder, words);
      break;
    default: break;
  }
}

// Address of the scalar payload of a VARIANT of an element type.
const void* ScalarPayload(const VARIANT& value) { return &value.iVal; }
// The scalar members of the VARIANT union share one address, so &iVal is also where lVal, uiVal
// and fltVal live.
void* ScalarPayload(VARIANT& value) { return &value.iVal; }

// Builds a SAFEARRAY with the configured lower bound and element count. It fails if the elements
// need more registers than m_AddressCount; the product is taken in 64 bits so it cannot overflow.
// Example: three Float32 elements need 6 registers, so an address count of 5 gives E_FAIL.
HRESULT DecodeVector(const CZudaraVidTagEncoding& e, const WORD* words, VARIANT* value) {
  const VARTYPE element = VectorElementType(e.m_DataTypeCode);
  if (element == VT_EMPTY) return E_FAIL;
  const WORD perElement = Is32Bit(e.m_DataTypeCode) ? 2 : 1;
  if (ULONGLONG{e.m_VectorNumElements} * perElement > e.m_AddressCount) return E_FAIL;
  SAFEARRAY* array = SafeArrayCreateVector(element, e.m_VectorLowerBound, e.m_VectorNumElements);
  if (array == nullptr) return E_FAIL;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) {
    (void)SafeArrayDestroy(array);  // not locked: it goes
    return E_FAIL;
  }
  // The destination advances by the element's byte size (4 for VT_R4) while the source advances by
  // perElement words.
  const ULONG size = SafeArrayElementSize(element);
  for (ULONG i = 0; i < e.m_VectorNumElements; ++i) {
    DecodeElement(e.m_DataTypeCode, words + size_t{i} * perElement, e.m_WordOrder,
                  static_cast<BYTE*>(data) + size_t{i} * size);
  }
  (void)SafeArrayUnaccessData(array);  // locked just above
  // On success the VARIANT owns the array, and clearing the VARIANT frees it.
  value->vt = VT_ARRAY | element;
  value->parray = array;
  return S_OK;
}

// Reads two characters per register, high byte first, up to m_DataLength bytes. Example: a length
// of 5 covers 3 registers; words {0x4142, 0x4300, ...} yield three characters and stop at the NUL
// in the low byte of the second word.
HRESULT DecodeString(const CZudaraVidTagEncoding& e, const WORD* words, VARIANT* value) {
  const WORD registers = EncodedAddressCount(e);
  const size_t length = std::min<size_t>(e.m_DataLength, size_t{registers} * 2);
  WString text;
  // push_back can throw bad_alloc, which is turned into E_OUTOFMEMORY so that no exception leaves
  // this HRESULT function.
  try {
    for (size_t i = 0; i < length; ++i) {
      const WORD word = words[i / 2];
      const auto byte = static_cast<BYTE>(i % 2 == 0 ? word >> 8 : word);
      if (byte == 0) break;  // the string ends at the first NUL
      text.push_back(CodePageToWide(byte));
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // The length is passed explicitly, so an empty text still yields a BSTR of length zero.
  BSTR bstr = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (bstr == nullptr) return E_OUTOFMEMORY;
  value->vt = VT_BSTR;
  value->bstrVal = bstr;
  return S_OK;
}

// Reads the settings of a data item (IZudaraVidDataItem or IModbusOPCClassBranch2DataItem,
// which have the same operations).
template <class Item>
HRESULT ReadDataItem(Item* item, CZudaraVidTagEncoding* e) {
  // The getters run in order and the first failure skips the rest. Its HRESULT is returned and the
  // later fields keep their previous values; encoding options 1 and 2 supply the bit offset and
  // bit count.
  HRESULT hr = item->GetDataKind(&e->m_DataKind);
  if (SUCCEEDED(hr)) hr = item->GetAddress(&e->m_Address);
  if (SUCCEEDED(hr)) hr = item->GetAddressCount(&e->m_AddressCount);
  if (SUCCEEDED(hr)) hr = item->GetDataTypeCode(&e->m_DataTypeCode);
  if (SUCCEEDED(hr)) hr = item->GetDataLength(&e->m_DataLength);
  if (SUCCEEDED(hr)) hr = item->GetBitField(&e->m_BitField);
  if (SUCCEEDED(hr)) hr = item->GetEncodingOption1(&e->m_BitOffset);
  if (SUCCEEDED(hr)) hr = item->GetEncodingOption2(&e->m_BitCount);
  if (SUCCEEDED(hr)) hr = item->GetElementAddressCount(&e->m_ElementAddressCount);
  return hr;
}

}  // namespace

// ---- Encoding ----------------------------------------------------------------------------------

HRESULT CZudaraVidTagEncoding::CheckLayout() const {
  // Each ZV_ASSERT mirrors a condition folded into sound, so a bad layout both trips the assertion
  // macro and makes the method return E_FAIL.
  bool sound = m_AddressCount != 0 && m_AddressCount <= kMaxRegisters;
  ZV_ASSERT(m_AddressCount != 0);
  ZV_ASSERT(m_AddressCount <= 256);
  // Each 32-bit element spans two registers: four Float32 elements need exactly 8.
  if (m_Vector && Is32Bit(m_DataTypeCode)) {
    ZV_ASSERT(m_AddressCount == 2*m_VectorNumElements);
    sound = sound && m_AddressCount == 2 * m_VectorNumElements;
  } else if (m_Vector) {
    ZV_ASSERT(m_AddressCount == m_VectorNumElements);
    sound = sound && m_AddressCount == m_VectorNumElements;
  }
  // Bit fields are allowed only on scalar Boolean, UInt16 and UInt32 values.
  const bool bitFieldCode = m_DataTypeCode == kDataTypeBoolean ||
                            m_DataTypeCode == kDataTypeUInt16 || m_DataTypeCode == kDataTypeUInt32;
  if (m_Vector || !bitFieldCode) {
    ZV_ASSERT(!m_BitField);
    sound = sound && !m_BitField;
  }
  return sound ? S_OK : E_FAIL;
}

WORD EncodedAddressCount(const CZudaraVidTagEncoding& encoding) {
  if (encoding.m_DataTypeCode == kDataTypeString) {
    // The byte count is rounded up to whole registers: length 5 gives 4/2+1 = 3, length 4 gives
    // 3/2+1 = 2. In int, length 0 gives (-1)/2+1 = 1 because division truncates toward zero.
    return static_cast<WORD>((int{encoding.m_DataLength} - 1) / 2 + 1);
  }
  return encoding.m_AddressCount;
}

HRESULT DecodeRegisterValue(const CZudaraVidTagEncoding& e, const WORD* words, VARIANT* value) {
  if (words == nullptr || value == nullptr) return E_POINTER;
  if (!IsSupportedCode(e.m_DataTypeCode)) return E_FAIL;
  // Clearing first releases any BSTR or array the VARIANT held before it is overwritten.
  HRESULT hr = VariantClear(value);
  if (FAILED(hr)) return hr;
  if (e.m_Vector) return DecodeVector(e, words, value);
  switch (e.m_DataTypeCode) {
    case kDataTypeBoolean: {
      // With a bit field the value is true when any extracted bit is set; otherwise it is true
      // when the whole first register is nonzero.
      const bool set = e.m_BitField ? BitField(words[0], e.m_BitOffset, e.m_BitCount) != 0
                                    : words[0] != 0;
      value->vt = VT_BOOL;
      value->boolVal = set ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    // Without a bit field, UInt16 falls through to the generic path and becomes VT_UI2.
    case kDataTypeUInt16:
      if (e.m_BitField) {
        value->vt = VT_I4;
        value->lVal = static_cast<LONG>(BitField(words[0], e.m_BitOffset, e.m_BitCount));
        return S_OK;
      }
      break;
    // A bit field takes only the low 16 bits of the joined value: 0x0001ABCD with offset 8 and
    // count 8 gives 0xAB. Otherwise a double holds every 32-bit value exactly, for example
    // 0xFFFFFFFF as 4294967295.0.
    case kDataTypeUInt32: {
      const DWORD bits = Join(words, e.m_WordOrder);
      if (e.m_BitField) {
        value->vt = VT_I4;
        value->lVal = static_cast<LONG>(BitField(bits & 0xFFFF, e.m_BitOffset, e.m_BitCount));
      } else {
        value->vt = VT_R8;  // the unsigned value, whole
        value->dblVal = static_cast<DOUBLE>(bits);
      }
      return S_OK;
    }
    case kDataTypeString:
      return DecodeString(e, words, value);
    default:
      break;
  }
  // 16-bit signed and unsigned, 32-bit signed, float: the element type as a scalar.
  const VARTYPE type = VectorElementType(e.m_DataTypeCode);
  // The payload is written while vt is still VT_EMPTY after the clear, then the type is set.
  // Example: Int16 word 0x8000 gives VT_I2 -32768.
  DecodeElement(e.m_DataTypeCode, words, e.m_WordOrder, ScalarPayload(*value));
  value->vt = type;
  return S_OK;
}

HRESULT EncodeRegisterValue(const CZudaraVidTagEncoding& e, const VARIANT& value,
                            std::vector<WORD>* words) {
  if (words == nullptr) return E_POINTER;
  if (!IsSupportedCode(e.m_DataTypeCode)) return E_FAIL;
  try {
    // Every register starts at zero, so registers that the value does not reach are written as 0,
    // and the string bytes below can simply be ORed in.
    words->assign(EncodedAddressCount(e), 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  ComVariant converted;
  HRESULT hr;
  switch (e.m_DataTypeCode) {
    case kDataTypeBoolean:
      if (e.m_Vector) return E_FAIL;
      hr = VariantChangeType(converted.GetAddress(), &value, 0, VT_BOOL);
      if (FAILED(hr)) return hr;
      (*words)[0] = static_cast<WORD>(converted.Get().boolVal);  // 0xFFFF for true
      return S_OK;
    // Byte i goes into register i/2, even bytes in the high half. With a length of 3 and a
    // two-character text, words[0] holds both characters and the high byte of words[1] is NUL.
    case kDataTypeString: {
      if (e.m_Vector) return E_FAIL;
      hr = VariantChangeType(converted.GetAddress(), &value, 0, VT_BSTR);
      if (FAILED(hr)) return hr;
      const WStringView text = WideView(converted.Get().bstrVal);
      // Characters beyond the string are NUL; a longer string is cut.
      for (size_t i = 0; i < e.m_DataLength && i / 2 < words->size(); ++i) {
        const BYTE byte = i < text.size() ? WideToCodePage(text[i], kUnmappedCharacter) : 0;
        (*words)[i / 2] |= static_cast<WORD>(i % 2 == 0 ? byte << 8 : byte);
      }
      return S_OK;
    }
    default:
      break;
  }
  // Scalars and vectors are converted to the code's element type and then packed with
  // EncodeElement.
  const VARTYPE element = VectorElementType(e.m_DataTypeCode);
  const WORD perElement = Is32Bit(e.m_DataTypeCode) ? 2 : 1;
  if (!e.m_Vector) {
    hr = VariantChangeType(converted.GetAddress(), &value, 0, element);
    if (FAILED(hr)) return hr;
    // words has m_AddressCount entries for non-strings, so an Int32 scalar with an address count
    // of 1 gets E_FAIL here instead of a two-word write.
    if (words->size() < perElement) return E_FAIL;
    EncodeElement(e.m_DataTypeCode, ScalarPayload(converted.Get()), e.m_WordOrder, words->data());
    return S_OK;
  }
  hr = VariantChangeType(converted.GetAddress(), &value, 0, VT_ARRAY | element);
  if (FAILED(hr)) return hr;
  SAFEARRAY* array = converted.Get().parray;
  // These defaults make count 0 if the bounds are never read.
  LONG lower = 0, upper = -1;
  if (array == nullptr || SafeArrayGetDim(array) != 1 ||
      FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(array, 1, &upper))) {
    return E_INVALIDARG;
  }
  // Exactly one value per element: never fewer (registers would be left to chance) nor more.
  const LONGLONG count = LONGLONG{upper} - lower + 1;
  // The same test also checks that the registers fit: three Int32 elements need 6 words.
  if (count != LONGLONG{e.m_VectorNumElements} ||
      ULONGLONG(count) * perElement > words->size()) {
    return E_INVALIDARG;
  }
  void* data = nullptr;
  hr = SafeArrayAccessData(array, &data);
  if (FAILED(hr)) return hr;
  const ULONG size = SafeArrayElementSize(element);
  // Source elements advance by their byte size, destination registers by perElement.
  for (LONGLONG i = 0; i < count; ++i) {
    EncodeElement(e.m_DataTypeCode, static_cast<const BYTE*>(data) + size_t(i) * size,
                  e.m_WordOrder, words->data() + size_t(i) * perElement);
  }
  (void)SafeArrayUnaccessData(array);  // locked just above
  return S_OK;
}

// ---- CZudaraVidTag -----------------------------------------------------------------------------

HRESULT CZudaraVidTag::RefreshFromLeaf() {
  // The base refresh runs first. The path needs at least three elements, because index 1 is read
  // as the device and the template search starts at index 2.
  HRESULT hr = COPCMemoryTag::RefreshFromLeaf();
  if (FAILED(hr)) return hr;
  const std::shared_ptr<const Position> position = GetPosition();
  if (!position || position->path.size() < 3) return E_FAIL;
  const std::vector<ComPtr<IUnknown>>& path = position->path;

  ComPtr<IZudaraVidDevice> device;
  (void)path[1]->QueryInterface(IZudaraVidDevice::kIID, device.ReleaseAndGetVoidAddressOf());
  {
    // The device is stored even when it is null, so later Snapshots see no device and the
    // operations return E_FAIL.
    CWriteLock lock(m_EncodingLock);
    m_Device = device;
    ZV_ASSERT(m_Device != NULL);
  }
  if (!device) return E_FAIL;

  // A template item is shown by a class instance; the device or folder that holds the instance
  // (the element before it) supplies the base address of the template's items.
  WORD baseAddress = 0;
  // Visits indices from size-2 down to 2, skipping the leaf; with five elements it checks 3 and
  // then 2. The first class instance found, the deepest one, ends the search.
  for (size_t i = path.size() - 1; i-- > 2;) {
    ComPtr<IOPCTKClassBranch> instance;
    if (FAILED(path[i]->QueryInterface(IOPCTKClassBranch::kIID,
                                       instance.ReleaseAndGetVoidAddressOf()))) {
      continue;
    }
    // Class instances exist only in a memory address space.
    ComPtr<IOPCTKMemoryAS> pIMemoryAS;
    IOPCTKAddressSpace* addressSpace = position->addressSpace.Get();
    if (addressSpace != nullptr) {
      (void)addressSpace->QueryInterface(IOPCTKMemoryAS::kIID,
                                         pIMemoryAS.ReleaseAndGetVoidAddressOf());
    }
    ZV_ASSERT(pIMemoryAS != NULL);
    ComPtr<IModbusOPCParameterizedFolder> pIFolder;
    (void)path[i - 1]->QueryInterface(IModbusOPCParameterizedFolder::kIID,
                                      pIFolder.ReleaseAndGetVoidAddressOf());
    ZV_ASSERT(pIFolder != NULL);
    if (!pIMemoryAS || !pIFolder) return E_FAIL;
    // The folder just above the instance supplies the base address; it stays 0 when no instance
    // lies on the path.
    hr = pIFolder->GetTemplateParameter(&baseAddress);
    if (FAILED(hr)) return hr;
    break;
  }

  CZudaraVidTagEncoding encoding;
  IUnknown* leaf = path.back().Get();
  ComPtr<IZudaraVidDataItem> dataItem;
  if (SUCCEEDED(leaf->QueryInterface(IZudaraVidDataItem::kIID,
                                     dataItem.ReleaseAndGetVoidAddressOf()))) {
    hr = ReadDataItem(dataItem.Get(), &encoding);
  } else {
    ComPtr<IModbusOPCClassBranch2DataItem> ClassBranchDataItem;
    (void)leaf->QueryInterface(IModbusOPCClassBranch2DataItem::kIID,
                               ClassBranchDataItem.ReleaseAndGetVoidAddressOf());
    ZV_ASSERT(ClassBranchDataItem != NULL);
    hr = ClassBranchDataItem ? ReadDataItem(ClassBranchDataItem.Get(), &encoding) : E_FAIL;
  }
  if (FAILED(hr)) return hr;
  // The sum wraps in 16 bits: 65530 plus 10 gives 4.
  encoding.m_Address = static_cast<WORD>(encoding.m_Address + baseAddress);
  // Device flag 1 becomes the word order that Join and Split use for 32-bit values.
  hr = device->GetParameterFlag1(&encoding.m_WordOrder);
  if (FAILED(hr)) return hr;
  VARTYPE canonical = VT_EMPTY;
  hr = GetCanonicalType(&canonical);
  if (FAILED(hr)) return hr;
  encoding.m_Vector = (canonical & VT_ARRAY) != 0 ? TRUE : FALSE;
  // Example: 8 registers at 2 per element give 4 elements. A zero per-element count would divide
  // by zero, so the element count is then left unchanged.
  if (encoding.m_Vector && encoding.m_ElementAddressCount != 0) {
    encoding.m_VectorNumElements = encoding.m_AddressCount / encoding.m_ElementAddressCount;
  }

  // The whole encoding is replaced under one write lock, so readers never see a partly updated
  // one.
  CWriteLock lock(m_EncodingLock);
  m_Encoding = encoding;
  return S_OK;
}

// Unlike Snapshot, this returns the stored address count unchanged, even for strings.
CZudaraVidTagEncoding CZudaraVidTag::GetEncoding() const {
  CReadLock lock(m_EncodingLock);
  return m_Encoding;
}

void CZudaraVidTag::Snapshot(ComPtr<IZudaraVidDevice>* device,
                             CZudaraVidTagEncoding* encoding) const {
  // The device and the encoding are copied under one read lock.
  CReadLock lock(m_EncodingLock);
  *device = m_Device;
  *encoding = m_Encoding;
  // A string occupies what its length needs, each time it is read or written.
  encoding->m_AddressCount = EncodedAddressCount(m_Encoding);
}

// On success the caller receives a reference obtained through Detach and must release it. On
// failure no output is written.
HRESULT CZudaraVidTag::GetDeviceAddress(IZudaraVidDevice** device, DWORD* dataKind, WORD* address,
                                        WORD* count) {
  if (device == nullptr || dataKind == nullptr || address == nullptr || count == nullptr) {
    return E_POINTER;
  }
  ComPtr<IZudaraVidDevice> held;
  CZudaraVidTagEncoding e;
  Snapshot(&held, &e);
  if (!held) return E_FAIL;
  *dataKind = e.m_DataKind;
  *address = e.m_Address;
  *count = e.m_AddressCount;
  *device = held.Detach();
  return S_OK;
}

// True only for a tag that is neither simulated, forced nor deleted and whose requested properties
// include the value. A null id list gives false.
bool CZudaraVidTag::RegistersValue(DWORD count, const DWORD* propertyIds) {
  BOOL simulated = FALSE, forced = FALSE, deleted = FALSE;
  (void)GetSimulated(&simulated);  // the three answer S_OK for a valid pointer
  (void)GetForced(&forced);
  (void)IsDeleted(&deleted);
  // A deleted tag's point has left the configuration: its device is not asked any more.
  if (simulated || forced || deleted || propertyIds == nullptr) return false;
  return std::find(propertyIds, propertyIds + count, OPCTK_PROPERTY_VALUE) != propertyIds + count;
}

// When the value is not wanted, it returns S_OK before checking the operation, adding nothing.
// Otherwise the tag's range is added under its data kind, and an unknown kind gives E_FAIL.
HRESULT CZudaraVidTag::PrepareRead(IUnknown* operation, DWORD count, const DWORD* propertyIds) {
  if (!RegistersValue(count, propertyIds)) return S_OK;
  if (operation == nullptr) return E_POINTER;
  ComPtr<IZudaraVidReadOperation> read;
  HRESULT hr = operation->QueryInterface(IZudaraVidReadOperation::kIID,
                                         read.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return hr;
  ComPtr<IZudaraVidDevice> device;
  CZudaraVidTagEncoding e;
  Snapshot(&device, &e);
  if (!device) return E_FAIL;
  switch (e.m_DataKind) {
    case kCoils: return read->AddCoilAddresses(device.Get(), e.m_Address, e.m_AddressCount);
    case kDiscreteInputs:
      return read->AddDiscreteInputAddresses(device.Get(), e.m_Address, e.m_AddressCount);
    case kInputRegisters:
      return read->AddInputRegisterAddresses(device.Get(), e.m_Address, e.m_AddressCount);
    case kHoldingRegisters:
      return read->AddHoldingRegisterAddresses(device.Get(), e.m_Address, e.m_AddressCount);
    default: return E_FAIL;
  }
}

// Rights are checked before the operation pointer, so input registers, discrete inputs and bit
// fields give OPC_E_BADRIGHTS even with a null operation.
HRESULT CZudaraVidTag::PrepareWrite(IUnknown* operation, DWORD count, const DWORD* propertyIds) {
  if (!RegistersValue(count, propertyIds)) return S_OK;
  ComPtr<IZudaraVidDevice> device;
  CZudaraVidTagEncoding e;
  Snapshot(&device, &e);
  // Refused before any request is built: only coils and whole holding registers are written.
  if (e.m_DataKind != kCoils && (e.m_DataKind != kHoldingRegisters || e.m_BitField)) {
    return OPC_E_BADRIGHTS;
  }
  if (operation == nullptr) return E_POINTER;
  ComPtr<IZudaraVidWriteOperation> write;
  HRESULT hr = operation->QueryInterface(IZudaraVidWriteOperation::kIID,
                                         write.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return hr;
  if (!device) return E_FAIL;
  return e.m_DataKind == kCoils
             ? write->AddCoilAddresses(device.Get(), e.m_Address, e.m_AddressCount)
             : write->AddHoldingRegisterAddresses(device.Get(), e.m_Address, e.m_AddressCount);
}

// Only OPC_E_INVALID_PID from the base for the value property falls through. The values are then
// fetched from the read operation for the same device, kind, address and count that PrepareRead
// added.
HRESULT CZudaraVidTag::DeviceRead(IUnknown* operation, DWORD propertyId, FILETIME* timeStamp,
                                  WORD* quality, VARIANT* value) {
  HRESULT hr = COPCMemoryTag::DeviceRead(operation, propertyId, timeStamp, quality, value);
  if (hr != OPC_E_INVALID_PID || propertyId != OPCTK_PROPERTY_VALUE) return hr;
  if (operation == nullptr) return E_POINTER;
  ComPtr<IZudaraVidReadOperation> read;
  hr = operation->QueryInterface(IZudaraVidReadOperation::kIID, read.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return hr;
  ComPtr<IZudaraVidDevice> device;
  CZudaraVidTagEncoding e;
  Snapshot(&device, &e);
  if (!device || !HasLayout(e)) return E_FAIL;
  hr = e.CheckLayout();
  if (FAILED(hr)) return hr;

  switch (e.m_DataKind) {
    case kCoils:
    case kDiscreteInputs: {
      // A coil or discrete-input tag covers exactly one bit; the value is returned as VT_I4 0 or
      // 1.
      if (e.m_AddressCount != 1) return E_FAIL;
      BOOL bit = FALSE;
      hr = read->GetCoilValues(device.Get(), e.m_DataKind, e.m_Address, e.m_AddressCount,
                               timeStamp, quality, &bit);
      if (FAILED(hr)) return hr;
      const bool taken = hr == S_OK;  // else VT_EMPTY with the reply's quality
      hr = VariantClear(value);
      if (FAILED(hr)) return hr;
      if (taken) {
        value->vt = VT_I4;
        value->lVal = bit ? 1 : 0;
      }
      return S_OK;
    }
    case kInputRegisters:
    case kHoldingRegisters: {
      // Zero-initialized and sized for the largest count that CheckLayout accepts.
      std::array<WORD, kMaxRegisters> words{};
      hr = read->GetRegisterValues(device.Get(), e.m_DataKind, e.m_Address, e.m_AddressCount,
                                   timeStamp, quality, words.data());
      if (FAILED(hr)) return hr;
      if (hr != S_OK) return VariantClear(value);  // no words: VT_EMPTY with the reply's quality
      return DecodeRegisterValue(e, words.data(), value);
    }
    default:
      return E_FAIL;
  }
}

HRESULT CZudaraVidTag::DeviceWrite(IUnknown* operation, DWORD propertyId, const VARIANT* value,
                                   WORD quality, const FILETIME* timeStamp) {
  HRESULT hr = COPCMemoryTag::DeviceWrite(operation, propertyId, value, quality, timeStamp);
  if (hr != OPC_E_INVALID_PID || propertyId != OPCTK_PROPERTY_VALUE) return hr;
  if (operation == nullptr || value == nullptr) return E_POINTER;
  ComPtr<IZudaraVidWriteOperation> write;
  hr = operation->QueryInterface(IZudaraVidWriteOperation::kIID,
                                 write.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) return hr;
  ComPtr<IZudaraVidDevice> device;
  CZudaraVidTagEncoding e;
  Snapshot(&device, &e);
  if (!device) return E_FAIL;
  // Here a read-only kind gives E_INVALIDARG, whereas PrepareWrite answers OPC_E_BADRIGHTS.
  if (e.m_DataKind != kCoils && e.m_DataKind != kHoldingRegisters) return E_INVALIDARG;
  if (!HasLayout(e)) return E_FAIL;
  hr = e.CheckLayout();
  if (FAILED(hr)) return hr;

  if (e.m_DataKind == kCoils) {
    if (e.m_AddressCount != 1) return E_FAIL;
    ComVariant converted;
    hr = VariantChangeType(converted.GetAddress(), value, 0, VT_BOOL);
    if (FAILED(hr)) return hr;
    // Any nonzero VARIANT_BOOL counts as on.
    const BOOL on = converted.Get().boolVal != VARIANT_FALSE ? TRUE : FALSE;
    return write->SetCoilValues(device.Get(), kCoils, e.m_Address, 1, &on);
  }
  // A bit field shares its register with other data: it is never written.
  if (e.m_BitField) return OPC_E_BADRIGHTS;
  std::vector<WORD> words;
  hr = EncodeRegisterValue(e, *value, &words);
  if (FAILED(hr)) return hr;
  // The register count comes from the encoded words: EncodedAddressCount for a string,
  // m_AddressCount otherwise.
  return write->SetRegisterValues(device.Get(), kHoldingRegisters, e.m_Address,
                                  static_cast<WORD>(words.size()), words.data());
}
