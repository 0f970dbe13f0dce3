/*
 * Converts VARIANT values, one-dimensional SAFEARRAYs, BSTRs and GUIDs to and from their
 * broker_wire builders and readers. ToWire and FromWire handle scalars and hand VT_ARRAY values to
 * ArrayToWire and ArrayFromWire. Those call back into ToWire and FromWire for each VT_VARIANT
 * element, one depth level deeper, until kMaxVariantDepth refuses the value. When reading, each
 * new array is owned by a NewArray until it is fully decoded, so a failure or a reader exception
 * destroys it. The exported functions start at depth 0, and VariantFromWire leaves *value VT_EMPTY
 * on failure.
 */
#include "platform/broker/marshal.h"

#include <cstring>
#include <utility>

namespace {

using broker_wire::SafeArray;

// Elements of a numeric array from its data to a wire list.
template <class T, class ListBuilder>
void CopyOut(const SAFEARRAY& array, ListBuilder list) {
  // The caller has already checked that the array has one dimension and that T matches its element
  // type. The function reads cElements entries straight from pvData.
  const T* data = static_cast<const T*>(array.pvData);
  for (ULONG i = 0; i < array.rgsabound[0].cElements; ++i) list.set(i, data[i]);
}

// ArrayToWire needs this declaration because it recurses into ToWire for VT_VARIANT elements.
HRESULT ToWire(const VARIANT& value, broker_wire::Variant::Builder out, int depth);

HRESULT ArrayToWire(SAFEARRAY* array, VARTYPE element, SafeArray::Builder out, int depth) {
  // The result of SafeArrayGetVartype is ignored. If the call fails, held stays VT_EMPTY, which
  // either differs from element or falls to the default case below, so such an array is refused
  // either way.
  VARTYPE held = VT_EMPTY;
  (void)SafeArrayGetVartype(array, &held);
  // The array's own element type is what its data holds; a value that says otherwise is broken.
  if (held != element || SafeArrayGetDim(array) != 1) return DISP_E_BADVARTYPE;
  // Only bound 0 is sent, because the check above allows a single dimension.
  out.setLowerBound(array->rgsabound[0].lLbound);
  const ULONG count = array->rgsabound[0].cElements;
  switch (element) {
    case VT_I1:
      CopyOut<CHAR>(*array, out.initI1(count));
      break;
    case VT_I2:
      CopyOut<SHORT>(*array, out.initI2(count));
      break;
    case VT_I4:
      CopyOut<LONG>(*array, out.initI4(count));
      break;
    case VT_UI1:
      CopyOut<BYTE>(*array, out.initUi1(count));
      break;
    case VT_UI2:
      CopyOut<USHORT>(*array, out.initUi2(count));
      break;
    case VT_UI4:
      CopyOut<ULONG>(*array, out.initUi4(count));
      break;
    case VT_INT:
      CopyOut<INT>(*array, out.initInt(count));
      break;
    case VT_UINT:
      CopyOut<UINT>(*array, out.initUint(count));
      break;
    case VT_R4:
      CopyOut<FLOAT>(*array, out.initR4(count));
      break;
    case VT_R8:
      CopyOut<DOUBLE>(*array, out.initR8(count));
      break;
    case VT_CY: {
      auto list = out.initCy(count);
      const CY* data = static_cast<const CY*>(array->pvData);
      // CY travels as its raw scaled 64-bit integer, so a currency value of 1.5 is sent as 15000.
      for (ULONG i = 0; i < count; ++i) list.set(i, data[i].int64);
      break;
    }
    case VT_DATE:
      CopyOut<DATE>(*array, out.initDate(count));
      break;
    case VT_BOOL:
      CopyOut<VARIANT_BOOL>(*array, out.initBool(count));
      break;
    case VT_ERROR:
      CopyOut<SCODE>(*array, out.initError(count));
      break;
    case VT_BSTR: {
      auto list = out.initBstr(count);
      const BSTR* data = static_cast<const BSTR*>(array->pvData);
      // Null elements go through BStrToWire as well, so they arrive as null rather than empty.
      for (ULONG i = 0; i < count; ++i) BStrToWire(data[i], list[i]);
      break;
    }
    case VT_DECIMAL: {
      auto list = out.initDecimal(count);
      const DECIMAL* data = static_cast<const DECIMAL*>(array->pvData);
      for (ULONG i = 0; i < count; ++i) {
        list[i].setScale(data[i].scale);
        list[i].setSign(data[i].sign);
        list[i].setHi32(data[i].Hi32);
        list[i].setLo64(data[i].Lo64);
      }
      break;
    }
    case VT_VARIANT: {
      auto list = out.initVariant(count);
      const VARIANT* data = static_cast<const VARIANT*>(array->pvData);
      for (ULONG i = 0; i < count; ++i) {
        // Each nesting level adds one to depth. With kMaxVariantDepth 8, a value nine VT_VARIANT
        // arrays deep reaches depth 9 and is refused. The first failing element ends the copy and
        // leaves the list only partly filled.
        const HRESULT hr = ToWire(data[i], list[i], depth + 1);
        if (FAILED(hr)) return hr;
      }
      break;
    }
    default:
      return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

HRESULT ToWire(const VARIANT& value, broker_wire::Variant::Builder out, int depth) {
  if (depth > kMaxVariantDepth) return E_INVALIDARG;
  // The type is checked against variant.h before its VT_ARRAY bit is looked at.
  if (!IsValidVariantType(value.vt)) return DISP_E_BADVARTYPE;
  if (value.vt & VT_ARRAY) {
    // Clearing VT_ARRAY gives the element type, so VT_ARRAY|VT_I4 becomes VT_I4.
    const VARTYPE element = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
    if (value.parray == nullptr) {
      // A null array travels as its element type alone, so that FromWire can rebuild a typed null
      // array (NULL_ARRAY).
      out.setNullArray(element);
      return S_OK;
    }
    return ArrayToWire(value.parray, element, out.initArray(), depth);
  }
  switch (value.vt) {
    case VT_EMPTY:
      out.setEmpty();
      break;
    case VT_NULL:
      out.setNull();
      break;
    case VT_I1:
      out.setI1(value.cVal);
      break;
    case VT_I2:
      out.setI2(value.iVal);
      break;
    case VT_I4:
      out.setI4(value.lVal);
      break;
    case VT_UI1:
      out.setUi1(value.bVal);
      break;
    case VT_UI2:
      out.setUi2(value.uiVal);
      break;
    case VT_UI4:
      out.setUi4(value.ulVal);
      break;
    case VT_INT:
      out.setInt(value.intVal);
      break;
    case VT_UINT:
      out.setUint(value.uintVal);
      break;
    case VT_R4:
      out.setR4(value.fltVal);
      break;
    case VT_R8:
      out.setR8(value.dblVal);
      break;
    case VT_CY:
      out.setCy(value.cyVal.int64);
      break;
    case VT_DATE:
      out.setDate(value.date);
      break;
    case VT_BSTR:
      BStrToWire(value.bstrVal, out.initBstr());
      break;
    case VT_BOOL:
      out.setBool(value.boolVal);
      break;
    case VT_ERROR:
      out.setError(value.scode);
      break;
    case VT_DECIMAL: {
      auto decimal = out.initDecimal();
      decimal.setScale(value.decVal.scale);
      decimal.setSign(value.decVal.sign);
      decimal.setHi32(value.decVal.Hi32);
      decimal.setLo64(value.decVal.Lo64);
      break;
    }
    default:
      return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

// Owns an array being filled from the wire until it is complete, so that a failure, or an
// exception of the reader (a message past its limits), frees what was decoded so far.
class NewArray {
 public:
  NewArray() = default;
  NewArray(const NewArray&) = delete;
  NewArray& operator=(const NewArray&) = delete;
  // SafeArrayDestroy also frees the BSTRs and VARIANTs already stored in the array, which covers
  // the cleanup of a partly decoded string or variant array.
  ~NewArray() { (void)SafeArrayDestroy(m_Array); }  // new, so never locked

  // An array of `count` elements of type `vt` from `lowerBound`.
  HRESULT Create(VARTYPE vt, LONG lowerBound, size_t count) {
    // The upper bound must be a LONG, as SafeArrayCreate requires.
    if (count > 0 &&
        static_cast<int64_t>(lowerBound) + static_cast<int64_t>(count) - 1 > INT32_MAX) {
      // The sums are done in int64_t so they cannot overflow. For example, lowerBound 2147483640
      // with 10 elements gives an upper bound of 2147483649, which is past INT32_MAX and is
      // refused. A count of 0 skips the check.
      return E_INVALIDARG;
    }
    m_Array = SafeArrayCreateVector(vt, lowerBound, static_cast<ULONG>(count));
    // On failure m_Array stays null, so the destructor has nothing to free.
    return m_Array == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  template <class T>
  T* Data() const {
    // This is only valid after Create has succeeded.
    return static_cast<T*>(m_Array->pvData);
  }
  // Ownership passes to the caller and m_Array becomes null, so the destructor then does nothing.
  SAFEARRAY* Release() { return std::exchange(m_Array, nullptr); }

 private:
  SAFEARRAY* m_Array = nullptr;
};

template <class T, class ListReader>
HRESULT CopyIn(VARTYPE vt, LONG lowerBound, ListReader list, NewArray* array) {
  // The array is sized to the wire list, and each element is converted with static_cast.
  const HRESULT hr = array->Create(vt, lowerBound, list.size());
  if (FAILED(hr)) return hr;
  T* data = array->Data<T>();
  for (uint32_t i = 0; i < list.size(); ++i) data[i] = static_cast<T>(list[i]);
  return S_OK;
}

// ArrayFromWire needs this declaration because it recurses into FromWire for VT_VARIANT elements.
HRESULT FromWire(broker_wire::Variant::Reader in, VARIANT* value, int depth);

// The array of `in` in *array; its element type in *element.
HRESULT ArrayFromWire(SafeArray::Reader in, int depth, VARTYPE* element, NewArray* array) {
  const LONG lb = in.getLowerBound();
  // Every case sets *element before building the array, so that FromWire can form the VARIANT type
  // once the array succeeds.
  switch (in.which()) {
    case SafeArray::I1:
      *element = VT_I1;
      return CopyIn<CHAR>(VT_I1, lb, in.getI1(), array);
    case SafeArray::I2:
      *element = VT_I2;
      return CopyIn<SHORT>(VT_I2, lb, in.getI2(), array);
    case SafeArray::I4:
      *element = VT_I4;
      return CopyIn<LONG>(VT_I4, lb, in.getI4(), array);
    case SafeArray::UI1:
      *element = VT_UI1;
      return CopyIn<BYTE>(VT_UI1, lb, in.getUi1(), array);
    case SafeArray::UI2:
      *element = VT_UI2;
      return CopyIn<USHORT>(VT_UI2, lb, in.getUi2(), array);
    case SafeArray::UI4:
      *element = VT_UI4;
      return CopyIn<ULONG>(VT_UI4, lb, in.getUi4(), array);
    case SafeArray::INT:
      *element = VT_INT;
      return CopyIn<INT>(VT_INT, lb, in.getInt(), array);
    case SafeArray::UINT:
      *element = VT_UINT;
      return CopyIn<UINT>(VT_UINT, lb, in.getUint(), array);
    case SafeArray::R4:
      *element = VT_R4;
      return CopyIn<FLOAT>(VT_R4, lb, in.getR4(), array);
    case SafeArray::R8:
      *element = VT_R8;
      return CopyIn<DOUBLE>(VT_R8, lb, in.getR8(), array);
    case SafeArray::CY: {
      *element = VT_CY;
      auto list = in.getCy();
      const HRESULT hr = array->Create(VT_CY, lb, list.size());
      if (FAILED(hr)) return hr;
      CY* data = array->Data<CY>();
      // The raw 64-bit value goes back into CY's int64, which mirrors ArrayToWire.
      for (uint32_t i = 0; i < list.size(); ++i) data[i].int64 = list[i];
      return S_OK;
    }
    case SafeArray::DATE:
      *element = VT_DATE;
      return CopyIn<DATE>(VT_DATE, lb, in.getDate(), array);
    case SafeArray::BOOL:
      *element = VT_BOOL;
      return CopyIn<VARIANT_BOOL>(VT_BOOL, lb, in.getBool(), array);
    case SafeArray::ERROR:
      *element = VT_ERROR;
      return CopyIn<SCODE>(VT_ERROR, lb, in.getError(), array);
    case SafeArray::BSTR: {
      *element = VT_BSTR;
      auto list = in.getBstr();
      HRESULT hr = array->Create(VT_BSTR, lb, list.size());
      // data is only null when Create failed, and the loop tests hr before indexing, so a null
      // data is never used. The copy stops at the first string that fails, and the strings made so
      // far are freed with the NewArray.
      BSTR* data = SUCCEEDED(hr) ? array->Data<BSTR>() : nullptr;
      for (uint32_t i = 0; i < list.size() && SUCCEEDED(hr); ++i)
        hr = BStrFromWire(list[i], &data[i]);
      return hr;
    }
    case SafeArray::DECIMAL: {
      *element = VT_DECIMAL;
      auto list = in.getDecimal();
      const HRESULT hr = array->Create(VT_DECIMAL, lb, list.size());
      if (FAILED(hr)) return hr;
      DECIMAL* data = array->Data<DECIMAL>();
      for (uint32_t i = 0; i < list.size(); ++i) {
        data[i].scale = list[i].getScale();
        data[i].sign = list[i].getSign();
        data[i].Hi32 = list[i].getHi32();
        data[i].Lo64 = list[i].getLo64();
      }
      return S_OK;
    }
    case SafeArray::VARIANT: {
      *element = VT_VARIANT;
      auto list = in.getVariant();
      HRESULT hr = array->Create(VT_VARIANT, lb, list.size());
      VARIANT* data = SUCCEEDED(hr) ? array->Data<VARIANT>() : nullptr;
      for (uint32_t i = 0; i < list.size() && SUCCEEDED(hr); ++i) {
        // Elements already decoded stay in the array, and SafeArrayDestroy frees them if a later
        // element fails.
        hr = FromWire(list[i], &data[i], depth + 1);
      }
      return hr;
    }
    default:
      return DISP_E_BADVARTYPE;
  }
}

HRESULT FromWire(broker_wire::Variant::Reader in, VARIANT* value, int depth) {
  // This runs before any check, so every return leaves *value as at least a valid VT_EMPTY.
  VariantInit(value);
  if (depth > kMaxVariantDepth) return E_INVALIDARG;
  using V = broker_wire::Variant;
  switch (in.which()) {
    case V::EMPTY:
      break;
    case V::NULL_:
      value->vt = VT_NULL;
      break;
    case V::I1:
      value->cVal = in.getI1();
      value->vt = VT_I1;
      break;
    case V::I2:
      value->iVal = in.getI2();
      value->vt = VT_I2;
      break;
    case V::I4:
      value->lVal = in.getI4();
      value->vt = VT_I4;
      break;
    case V::UI1:
      value->bVal = in.getUi1();
      value->vt = VT_UI1;
      break;
    case V::UI2:
      value->uiVal = in.getUi2();
      value->vt = VT_UI2;
      break;
    case V::UI4:
      value->ulVal = in.getUi4();
      value->vt = VT_UI4;
      break;
    case V::INT:
      value->intVal = in.getInt();
      value->vt = VT_INT;
      break;
    case V::UINT:
      value->uintVal = in.getUint();
      value->vt = VT_UINT;
      break;
    case V::R4:
      value->fltVal = in.getR4();
      value->vt = VT_R4;
      break;
    case V::R8:
      value->dblVal = in.getR8();
      value->vt = VT_R8;
      break;
    case V::CY:
      value->cyVal.int64 = in.getCy();
      value->vt = VT_CY;
      break;
    case V::DATE:
      value->date = in.getDate();
      value->vt = VT_DATE;
      break;
    case V::BSTR: {
      const HRESULT hr = BStrFromWire(in.getBstr(), &value->bstrVal);
      if (FAILED(hr)) return hr;
      // vt is set only once the string exists, so a failed allocation leaves VT_EMPTY with nothing
      // to free.
      value->vt = VT_BSTR;
      break;
    }
    case V::BOOL:
      value->boolVal = in.getBool();
      value->vt = VT_BOOL;
      break;
    case V::ERROR:
      value->scode = in.getError();
      value->vt = VT_ERROR;
      break;
    case V::DECIMAL: {
      auto decimal = in.getDecimal();
      value->decVal.scale = decimal.getScale();
      value->decVal.sign = decimal.getSign();
      value->decVal.Hi32 = decimal.getHi32();
      value->decVal.Lo64 = decimal.getLo64();
      value->vt = VT_DECIMAL;  // after the decimal: its reserved word is the type
      break;
    }
    case V::ARRAY: {
      VARTYPE element = VT_EMPTY;
      // If ArrayFromWire fails or the reader throws, the destructor frees the partial array. On
      // success, Release hands the array to *value.
      NewArray array;
      const HRESULT hr = ArrayFromWire(in.getArray(), depth, &element, &array);
      if (FAILED(hr)) return hr;
      value->parray = array.Release();
      // For example, element VT_BSTR gives VT_ARRAY|VT_BSTR.
      value->vt = static_cast<VARTYPE>(VT_ARRAY | element);
      break;
    }
    case V::NULL_ARRAY: {
      const VARTYPE vt = static_cast<VARTYPE>(VT_ARRAY | in.getNullArray());
      // A wire type that already carries VT_ARRAY is refused, because OR-ing it would hide that
      // bit. For example, VT_ARRAY|VT_I4 would otherwise pass as VT_I4.
      if ((in.getNullArray() & VT_ARRAY) != 0 || !IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
      value->vt = vt;
      break;
    }
    default:
      return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

}  // namespace

void GuidToWire(const GUID& guid, broker_wire::Guid::Builder out) {
  out.setData1(guid.Data1);
  out.setData2(guid.Data2);
  out.setData3(guid.Data3);
  uint64_t data4 = 0;
  // The eight bytes are packed with the first byte highest, so Data4 {1,2,3,4,5,6,7,8} becomes
  // 0x0102030405060708.
  for (BYTE b : guid.Data4) data4 = (data4 << 8) | b;
  out.setData4(data4);
}

GUID GuidFromWire(broker_wire::Guid::Reader in) {
  GUID guid{in.getData1(), in.getData2(), in.getData3(), {}};
  uint64_t data4 = in.getData4();
  // The last byte is filled first from the low 8 bits, which reverses GuidToWire so that a GUID
  // survives the round trip.
  for (int i = 7; i >= 0; --i) {
    guid.Data4[i] = static_cast<BYTE>(data4);
    data4 >>= 8;
  }
  return guid;
}

void BStrToWire(BSTR text, broker_wire::BStr::Builder out) {
  if (text == nullptr) {
    out.setNull();
    return;
  }
  // SysStringByteLen counts bytes rather than characters, so embedded nulls and odd byte counts
  // are kept. For example, L"ab" is sent as 4 bytes.
  out.setText(kj::arrayPtr(reinterpret_cast<const kj::byte*>(text), SysStringByteLen(text)));
}

HRESULT BStrFromWire(broker_wire::BStr::Reader in, BSTR* text) {
  *text = nullptr;
  switch (in.which()) {
    // A null string comes back as a null BSTR. Empty text instead takes the TEXT case and becomes
    // a non-null zero-length BSTR.
    case broker_wire::BStr::NULL_:
      return S_OK;
    case broker_wire::BStr::TEXT: {
      auto bytes = in.getText();
      *text = SysAllocStringByteLen(reinterpret_cast<const char*>(bytes.begin()),
                                    static_cast<UINT>(bytes.size()));
      // SysAllocStringByteLen copies exactly the bytes that BStrToWire sent.
      return *text == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    // This handles a union member this side does not know.
    default:
      return E_INVALIDARG;
  }
}

HRESULT VariantToWire(const VARIANT& value, broker_wire::Variant::Builder out) {
  // Depth starts at 0 for the outermost value.
  return ToWire(value, out, 0);
}

HRESULT VariantFromWire(broker_wire::Variant::Reader in, VARIANT* value) {
  const HRESULT hr = FromWire(in, value, 0);
  // The value is reset again so that the VT_EMPTY failure rule holds whichever branch of FromWire
  // failed.
  if (FAILED(hr)) VariantInit(value);
  return hr;
}
