/*
 * Builds one-dimensional SAFEARRAYs in task memory. SafeArrayCreate allocates a DescriptorBlock
 * that holds the element VARTYPE just before the SAFEARRAY record, so VartypeOf can find it from
 * any array pointer through BlockOf; it also allocates a separate zeroed data block. Element
 * access resolves an index with OffsetOf and ElementAt. The FADF_BSTR and FADF_VARIANT flags then
 * decide whether get, put, copy and destroy duplicate and free strings or variants, or move raw
 * bytes. The lock count ties calls together: AccessData and UnaccessData raise and lower it, and
 * Destroy refuses while it is not zero.
 */
#include "platform/com/safearray.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"

namespace {

// The descriptor allocation: the element type sits in the DWORD just before the record.
struct DescriptorBlock {
  // Pads the block so that vt is the second DWORD, directly before the record.
  DWORD reserved;
  DWORD vt;
  SAFEARRAY array;
};
static_assert(offsetof(DescriptorBlock, array) == 2 * sizeof(DWORD));

constexpr size_t kMaxDataBytes = 0x7FFFFFFF;
constexpr ULONG kMaxLocks = 0xFFFF;

// Valid only for arrays made by SafeArrayCreate, whose record lives inside a DescriptorBlock.
DescriptorBlock* BlockOf(SAFEARRAY* array) {
  return reinterpret_cast<DescriptorBlock*>(reinterpret_cast<char*>(array) -
                                            offsetof(DescriptorBlock, array));
}

VARTYPE VartypeOf(SAFEARRAY* array) { return static_cast<VARTYPE>(BlockOf(array)->vt); }

char* ElementAt(SAFEARRAY* array, ULONG offset) {
  // The offset is widened before the multiply so that a large index times the element size does
  // not wrap in 32 bits.
  return static_cast<char*>(array->pvData) + static_cast<size_t>(offset) * array->cbElements;
}

// Frees what the elements own and zeroes them.
void ReleaseElements(SAFEARRAY* array) {
  // Only string and variant arrays own memory; other element types need nothing freed.
  const ULONG count = array->rgsabound[0].cElements;
  if (array->fFeatures & FADF_BSTR) {
    auto* strings = static_cast<BSTR*>(array->pvData);
    for (ULONG i = 0; i < count; ++i) SysFreeString(std::exchange(strings[i], nullptr));
  } else if (array->fFeatures & FADF_VARIANT) {
    auto* values = static_cast<VARIANT*>(array->pvData);
    // An element that refuses (a locked nested array) is a caller's bug; its memory is lost
    // rather than freed while in use.
    for (ULONG i = 0; i < count; ++i) (void)VariantClear(&values[i]);
  }
}

void FreeArray(SAFEARRAY* array) {
  // pvData is read from the block, so the data must be freed before the block.
  CoTaskMemFree(array->pvData);
  CoTaskMemFree(BlockOf(array));
}

// Offset of the element at `index`, or DISP_E_BADINDEX.
HRESULT OffsetOf(SAFEARRAY* array, LONG index, ULONG* offset) {
  // The 64-bit subtraction cannot overflow. With lower bound -5 and 3 elements, index -3 gives
  // offset 2, while index -2 gives 3, which is out of bounds.
  const int64_t relative = static_cast<int64_t>(index) - array->rgsabound[0].lLbound;
  if (relative < 0 || relative >= static_cast<int64_t>(array->rgsabound[0].cElements)) {
    return DISP_E_BADINDEX;
  }
  *offset = static_cast<ULONG>(relative);
  return S_OK;
}

}  // namespace

ULONG SafeArrayElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_DECIMAL:
      return sizeof(DECIMAL);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
  const ULONG elementSize = SafeArrayElementSize(vt);
  if (dims != 1 || bounds == nullptr || elementSize == 0) return nullptr;
  const SAFEARRAYBOUND bound = bounds[0];
  // Example: 0x10000000 VT_R8 elements need 0x80000000 bytes, above kMaxDataBytes, so creation
  // returns null; so does a lower bound of INT32_MAX with 2 elements.
  const size_t dataBytes = static_cast<size_t>(bound.cElements) * elementSize;
  // The upper bound must be a LONG too.
  if (dataBytes > kMaxDataBytes ||
      static_cast<int64_t>(bound.lLbound) + bound.cElements - 1 > INT32_MAX) {
    return nullptr;
  }

  auto* block = static_cast<DescriptorBlock*>(CoTaskMemAlloc(sizeof(DescriptorBlock)));
  if (block == nullptr) return nullptr;
  // Zeroing leaves cLocks at 0, pvData null and the reserved DWORD at 0 before the fields are set.
  std::memset(block, 0, sizeof(*block));
  block->vt = vt;
  SAFEARRAY* array = &block->array;
  array->cDims = 1;
  array->fFeatures = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) array->fFeatures |= FADF_BSTR;
  if (vt == VT_VARIANT) array->fFeatures |= FADF_VARIANT;
  array->cbElements = elementSize;
  array->rgsabound[0] = bound;
  // An empty array keeps a null pvData, and the copy and release loops then run zero times.
  if (dataBytes > 0) {
    array->pvData = CoTaskMemAlloc(dataBytes);
    if (array->pvData == nullptr) {
      // Only the block exists at this point, so freeing it undoes the whole creation.
      CoTaskMemFree(block);
      return nullptr;
    }
    // Zero bytes are null strings and VT_EMPTY variants.
    std::memset(array->pvData, 0, dataBytes);
  }
  return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
  // SAFEARRAYBOUND lists the count before the lower bound.
  const SAFEARRAYBOUND bound{count, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr) return S_OK;
  if (array->cLocks != 0) return DISP_E_ARRAYISLOCKED;
  ReleaseElements(array);
  FreeArray(array);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
  if (copy == nullptr) return E_INVALIDARG;
  *copy = nullptr;
  if (array == nullptr) return S_OK;
  // The copy starts zeroed, so if a later element fails, destroying it frees only the elements
  // already copied.
  SAFEARRAY* result = SafeArrayCreate(VartypeOf(array), 1, array->rgsabound);
  if (result == nullptr) return E_OUTOFMEMORY;
  const ULONG count = array->rgsabound[0].cElements;
  HRESULT hr = S_OK;
  if (array->fFeatures & FADF_BSTR) {
    auto* from = static_cast<BSTR*>(array->pvData);
    auto* to = static_cast<BSTR*>(result->pvData);
    for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i) {
      if (from[i] == nullptr) continue;
      // Copying by byte length gives the copy exactly the source's length, including any embedded
      // zero characters.
      to[i] = SysAllocStringByteLen(reinterpret_cast<const char*>(from[i]),
                                    SysStringByteLen(from[i]));
      if (to[i] == nullptr) hr = E_OUTOFMEMORY;
    }
  } else if (array->fFeatures & FADF_VARIANT) {
    auto* from = static_cast<VARIANT*>(array->pvData);
    auto* to = static_cast<VARIANT*>(result->pvData);
    // Each destination is VT_EMPTY from creation, and the loop stops at the first failed
    // VariantCopy.
    for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i) hr = VariantCopy(&to[i], &from[i]);
  } else if (count > 0) {
    // Plain element types copy as one block of count × element size bytes.
    std::memcpy(result->pvData, array->pvData, static_cast<size_t>(count) * array->cbElements);
  }
  if (FAILED(hr)) {
    (void)SafeArrayDestroy(result);  // never locked
    return hr;
  }
  *copy = result;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) { return array == nullptr ? 0 : array->cDims; }

UINT SafeArrayGetElemsize(SAFEARRAY* array) { return array == nullptr ? 0 : array->cbElements; }

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* lowerBound) {
  if (array == nullptr || lowerBound == nullptr) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *lowerBound = array->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* upperBound) {
  if (array == nullptr || upperBound == nullptr) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *upperBound = static_cast<LONG>(static_cast<int64_t>(array->rgsabound[0].lLbound) +
                                  array->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
  if (array == nullptr || vt == nullptr) return E_INVALIDARG;
  *vt = VartypeOf(array);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  if (array->cLocks >= kMaxLocks) return E_UNEXPECTED;
  ++array->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (array == nullptr || data == nullptr) return E_INVALIDARG;
  // Access takes a lock, so Destroy refuses until the matching SafeArrayUnaccessData.
  HRESULT hr = SafeArrayLock(array);
  if (FAILED(hr)) return hr;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) { return SafeArrayUnlock(array); }

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const LONG* indices, void** element) {
  if (array == nullptr || indices == nullptr || element == nullptr) return E_INVALIDARG;
  ULONG offset = 0;
  // Only the first index is read, because arrays have one dimension.
  HRESULT hr = OffsetOf(array, indices[0], &offset);
  if (FAILED(hr)) return hr;
  *element = ElementAt(array, offset);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value) {
  if (value == nullptr) return E_INVALIDARG;
  void* element = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(array, indices, &element);
  if (FAILED(hr)) return hr;
  if (array->fFeatures & FADF_BSTR) {
    // The caller owns the returned copy; a null element gives null without allocating.
    BSTR from = *static_cast<BSTR*>(element);
    BSTR copy = nullptr;
    if (from != nullptr) {
      copy = SysAllocStringByteLen(reinterpret_cast<const char*>(from), SysStringByteLen(from));
      if (copy == nullptr) return E_OUTOFMEMORY;
    }
    *static_cast<BSTR*>(value) = copy;
    return S_OK;
  }
  if (array->fFeatures & FADF_VARIANT) {
    return VariantCopy(static_cast<VARIANT*>(value), static_cast<const VARIANT*>(element));
  }
  std::memcpy(value, element, array->cbElements);
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* value) {
  void* element = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(array, indices, &element);
  if (FAILED(hr)) return hr;
  if (array->fFeatures & FADF_BSTR) {
    // Here value is the BSTR itself, so null is a valid input, and the null check below covers
    // only the other types.
    auto from = static_cast<BSTR>(const_cast<void*>(value));
    BSTR copy = nullptr;
    if (from != nullptr) {
      copy = SysAllocStringByteLen(reinterpret_cast<const char*>(from), SysStringByteLen(from));
      if (copy == nullptr) return E_OUTOFMEMORY;
    }
    // The old string is freed only after the copy succeeds, which leaves the element unchanged on
    // failure.
    SysFreeString(*static_cast<BSTR*>(element));
    *static_cast<BSTR*>(element) = copy;
    return S_OK;
  }
  if (value == nullptr) return E_INVALIDARG;
  if (array->fFeatures & FADF_VARIANT) {
    // The element always holds a valid variant (VT_EMPTY from creation), which VariantCopy needs
    // in its destination.
    return VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(value));
  }
  std::memcpy(element, value, array->cbElements);
  return S_OK;
}
