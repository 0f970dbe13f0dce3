/*
 * Compares identities by asking each pointer for IID_IUnknown; a failed query counts as different,
 * and two nulls count as the same.
 */
#include "platform/com/unknown.h"

bool IsSameObject(IUnknown* a, IUnknown* b) {
  if (a == nullptr || b == nullptr) return a == b;
  ComPtr<IUnknown> ua;
  ComPtr<IUnknown> ub;
  if (FAILED(a->QueryInterface(IID_IUnknown, ua.ReleaseAndGetVoidAddressOf()))) return false;
  if (FAILED(b->QueryInterface(IID_IUnknown, ub.ReleaseAndGetVoidAddressOf()))) return false;
  return ua.Get() == ub.Get();
}
