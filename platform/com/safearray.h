// SAFEARRAY: the self-describing arrays that VT_ARRAY values carry. This platform builds arrays
// of one dimension (any lower bound) of the element types a value may hold: VT_I1, VT_UI1,
// VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_BOOL,
// VT_ERROR, VT_DECIMAL and VT_VARIANT.
//
// Memory: the descriptor and the element data are two task-memory allocations (so allocation
// failure can be injected). The descriptor block begins with 8 bytes whose second DWORD holds
// the element VARTYPE, directly before the SAFEARRAY record, where FADF_HAVEVARTYPE says it is.
// Elements are zero when created: null BSTRs, VT_EMPTY variants.
//
// Arrays own their elements: destroying an array frees its strings and clears its variants.
// Functions are not synchronised; an array shared between threads needs its owner's lock.
#pragma once

#include "platform/com/hresult.h"
#include "platform/com/types.h"

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

// fFeatures bits.
constexpr USHORT FADF_AUTO = 0x0001;
constexpr USHORT FADF_STATIC = 0x0002;
constexpr USHORT FADF_EMBEDDED = 0x0004;
constexpr USHORT FADF_FIXEDSIZE = 0x0010;
constexpr USHORT FADF_RECORD = 0x0020;
constexpr USHORT FADF_HAVEIID = 0x0040;
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;

// Size of one element of type `vt`, or 0 when `vt` is not an element type of this platform.
ULONG SafeArrayElementSize(VARTYPE vt);

// A new array; null when `dims` is not 1, `vt` is not an element type, the size is too large or
// memory runs out.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds);
// SafeArrayCreate with one dimension of `count` elements from `lowerBound`.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count);
// Frees the elements, the data and the descriptor. S_OK for null; DISP_E_ARRAYISLOCKED while
// locked (nothing is freed).
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// A deep copy (strings and variants copied) in *copy; a null array copies to null.
// E_INVALIDARG for a null `copy`, E_OUTOFMEMORY (nothing allocated) when memory runs out.
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);

UINT SafeArrayGetDim(SAFEARRAY* array);
UINT SafeArrayGetElemsize(SAFEARRAY* array);
// E_INVALIDARG for null arguments, DISP_E_BADINDEX for a dimension other than 1.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* lowerBound);
// lower bound + count − 1 (so lower bound − 1 for an empty array).
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* upperBound);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);

// Lock counting: the data stays where it is while the count is not 0. SafeArrayUnlock and
// SafeArrayUnaccessData answer E_UNEXPECTED when the array is not locked; a count that would
// pass 65535 is E_UNEXPECTED too.
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
// Locks the array and gives its data.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// Address of the element at indices[0]; DISP_E_BADINDEX outside the bounds.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const LONG* indices, void** element);

// Copies the element at indices[0] out: for VT_BSTR `value` is a BSTR* that receives a new copy;
// for VT_VARIANT a VARIANT* that must hold a valid value, which is replaced by a copy
// (VariantCopy rules); otherwise the element's bytes. DISP_E_BADINDEX outside the bounds,
// E_OUTOFMEMORY when a copy cannot be made.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value);
// Stores a copy of `value` at indices[0], freeing what was there: for VT_BSTR `value` is the
// BSTR itself (null stores null), for VT_VARIANT a const VARIANT*, otherwise a pointer to the
// element's bytes. On failure the element is unchanged.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* value);
