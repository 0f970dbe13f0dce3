// Arbitrary item values as OPC DA 1.0 data streams: records made from the input are built into
// both data formats, and the stream's own size field, its item headers and value offsets must
// stay inside the block the builder allocated.
//
// Input: a sequence of records, each
//   0     kind (modulo the kinds below)
//   1     quality
//   2     element count or string length (for arrays and strings)
//   3...  value bytes (as many as the kind takes; missing bytes are zero)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "runtimelib/opcdataobject.h"

namespace {

class CInput {
 public:
  CInput(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}
  bool More() const { return m_Offset < m_Size; }
  uint8_t Byte() { return m_Offset < m_Size ? m_Data[m_Offset++] : 0; }
  void Bytes(void* dest, size_t count) {
    auto* out = static_cast<uint8_t*>(dest);
    for (size_t i = 0; i < count; ++i) out[i] = Byte();
  }

 private:
  const uint8_t* m_Data;
  size_t m_Size;
  size_t m_Offset = 0;
};

constexpr VARTYPE kArrayElements[] = {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_R8, VT_BOOL,
                                      VT_CY, VT_DECIMAL, VT_BSTR, VT_VARIANT};

VARIANT MakeValue(CInput& in, uint8_t kind, uint8_t count) {
  VARIANT value;
  VariantInit(&value);
  switch (kind % 8) {
    case 0:
      break;  // VT_EMPTY
    case 1:
      value.vt = VT_I4;
      in.Bytes(&value.lVal, 4);
      break;
    case 2:
      value.vt = VT_R8;
      in.Bytes(&value.dblVal, 8);
      break;
    case 3:
      value.vt = VT_BOOL;
      value.boolVal = in.Byte() & 1 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case 4: {
      std::vector<OLECHAR> text(count);
      for (OLECHAR& c : text) c = static_cast<OLECHAR>(in.Byte() | in.Byte() << 8);
      value.vt = VT_BSTR;
      value.bstrVal = SysAllocStringLen(text.data(), count);
      break;
    }
    case 5:
      value.vt = VT_BSTR;  // a null string
      break;
    default: {
      const VARTYPE element = kArrayElements[in.Byte() % std::size(kArrayElements)];
      SAFEARRAY* array = SafeArrayCreateVector(element, static_cast<int8_t>(in.Byte()), count);
      if (array == nullptr) break;
      if (element != VT_BSTR && element != VT_VARIANT && element != VT_DECIMAL) {
        in.Bytes(array->pvData, size_t{count} * array->cbElements);
      }
      value.vt = VT_ARRAY | element;
      value.parray = array;
    }
  }
  return value;
}

DWORD Dword(const BYTE* bytes, size_t offset) {
  DWORD value;
  std::memcpy(&value, bytes + offset, 4);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CInput in(data, size);
  std::vector<OPCTKItemState> records;
  while (in.More() && records.size() < 64) {
    OPCTKItemState record;
    const uint8_t kind = in.Byte();
    record.quality = in.Byte();
    const uint8_t count = in.Byte();
    record.hClient = static_cast<OPCHANDLE>(records.size());
    record.value = MakeValue(in, kind, count);
    records.push_back(record);
  }
  for (CLIPFORMAT format : {CF_OPCSTMFORMATDATA, CF_OPCSTMFORMATDATATIME}) {
    HGLOBAL block = nullptr;
    const DWORD count = static_cast<DWORD>(records.size());
    if (FAILED(BuildDataStream(format, 1, 2, count, records.data(), &block))) __builtin_trap();
    const auto* bytes = static_cast<const BYTE*>(GlobalLock(block));
    const size_t blockSize = GlobalSize(block);
    if (blockSize != DataStreamSize(format, count, records.data())) __builtin_trap();
    if (Dword(bytes, 0) != blockSize || Dword(bytes, 4) != count) __builtin_trap();
    const size_t header = format == CF_OPCSTMFORMATDATATIME ? kStreamItemHeaderTimeSize
                                                           : kStreamItemHeaderSize;
    DWORD previous = 0;
    for (DWORD i = 0; i < count; ++i) {
      const DWORD offset = Dword(bytes, kStreamGroupHeaderSize + i * header + 4);
      if (offset < kStreamGroupHeaderSize + count * header || offset <= previous ||
          offset + kStreamVariantSize > blockSize) {
        __builtin_trap();
      }
      previous = offset;
    }
    (void)GlobalFree(block);
  }
  for (OPCTKItemState& record : records) (void)VariantClear(&record.value);
  return 0;
}
