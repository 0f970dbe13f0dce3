/*
 * Binds a tag to a leaf of the memory address space through the path of its position. Opening or
 * moving the position then hands a data item's conversion and simulation signal to the tag.
 * Property, channel-name, read and write calls turn the current position into a raw node array for
 * the leaf calls. Value reads and writes reach the leaf only when the base tag answers
 * OPC_E_INVALID_PID for the value property. The counter tag answers value reads from its
 * process-wide counter instead.
 */
#include "runtimelib/opcmemorytag.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/trace/counters.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcquality.h"

namespace {

// The tag's path as the raw array the leaf calls take, and its leaf. Holds the position it was
// made from, which a reload may replace meanwhile.
struct PathView {
  // Keeps the Position alive, so the raw pointers in nodes stay valid during the leaf calls even
  // if a reload replaces the tag's position.
  std::shared_ptr<const COPCTag::Position> position;
  std::vector<IUnknown*> nodes;
  ComPtr<IOPCTKMemoryLeaf> leaf;
};

// E_FAIL for no position or an empty path; the QueryInterface failure when the last node is not a
// leaf.
HRESULT ViewPath(std::shared_ptr<const COPCTag::Position> position, PathView* view) {
  if (!position || position->path.empty()) return E_FAIL;
  view->nodes.reserve(position->path.size());
  for (const ComPtr<IUnknown>& node : position->path) view->nodes.push_back(node.Get());
  const HRESULT hr = position->path.back()->QueryInterface(
      IOPCTKMemoryLeaf::kIID, view->leaf.ReleaseAndGetVoidAddressOf());
  // Moving the shared pointer keeps the same Position object, so the raw pointers taken above
  // still point into its path.
  view->position = std::move(position);
  return hr;
}

}  // namespace

HRESULT COPCMemoryTag::OpenPosition(IOPCTKAddressSpace* addressSpace, DWORD count,
                                    IUnknown* const* path) {
  HRESULT hr = COPCTag::OpenPosition(addressSpace, count, path);
  if (FAILED(hr)) return hr;
  // Runs after the base has opened the position, so it reads the leaf of the new path.
  return RefreshFromLeaf();
}

HRESULT COPCMemoryTag::MoveToLeaf(IOPCTKAddressSpace* addressSpace, DWORD count,
                                  IUnknown* const* path) {
  const HRESULT hr = MovePosition(addressSpace, count, path);
  if (FAILED(hr)) return hr;
  return RefreshFromLeaf();
}

HRESULT COPCMemoryTag::RefreshFromLeaf() {
  const std::shared_ptr<const Position> position = GetPosition();
  if (!position || position->path.empty()) return E_FAIL;
  const std::vector<ComPtr<IUnknown>>& path = position->path;
  ComPtr<IOPCTKMemoryDataItem> dataItem;
  // A leaf that is not a data item leaves the tag's conversion and simulation untouched and
  // succeeds.
  if (FAILED(path.back()->QueryInterface(IOPCTKMemoryDataItem::kIID,
                                         dataItem.ReleaseAndGetVoidAddressOf()))) {
    return S_OK;  // only a data item carries a conversion and a simulation signal
  }
  ComPtr<IOPCTKConversion> conversion;
  BOOL apply = FALSE;
  HRESULT hr = dataItem->GetConversion(conversion.ReleaseAndGetAddressOf(), &apply);
  if (FAILED(hr)) return hr;
  // The conversion is set first; if it fails, the simulation is never set.
  hr = SetConversion(conversion.Get(), apply);
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTKSignal> signal;
  BOOL simulated = FALSE;
  hr = dataItem->GetSimulation(signal.ReleaseAndGetAddressOf(), &simulated);
  if (FAILED(hr)) return hr;
  return SetSimulated(simulated, signal.Get());
}

HRESULT COPCMemoryTag::GetLeafPath(std::vector<ComPtr<IUnknown>>* path) {
  if (path == nullptr) return E_POINTER;
  try {
    // On out of memory, E_OUTOFMEMORY comes back instead of an exception; a missing position gives
    // an empty path.
    const std::shared_ptr<const Position> position = GetPosition();
    if (position) {
      *path = position->path;
    } else {
      path->clear();
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT COPCMemoryTag::GetPropertyValue(DWORD propertyId, VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  PathView view;
  HRESULT hr = ViewPath(GetPosition(), &view);
  if (FAILED(hr)) return hr;
  return view.leaf->GetPropertyValue(static_cast<DWORD>(view.nodes.size()), view.nodes.data(),
                                     propertyId, value);
}

HRESULT COPCMemoryTag::GetChannelName(WString* name) {
  if (name == nullptr) return E_POINTER;
  // Example: a channel base "P1" with rate 500 gives "P1@500". A missing leaf, a non-S_OK answer
  // or an empty base gives "$$Default@500".
  DWORD rate = INFINITE;
  (void)GetTagRateMinimum(&rate);  // answers S_OK always
  WString base;
  PathView view;
  if (FAILED(ViewPath(GetPosition(), &view)) ||
      view.leaf->GetChannelName(static_cast<DWORD>(view.nodes.size()), view.nodes.data(),
                                &base) != S_OK ||
      base.empty()) {
    base = u"$$Default";
  }
  const std::string rateText = std::to_string(rate);
  *name = base + u"@" + WString(rateText.begin(), rateText.end());
  return S_OK;
}

HRESULT COPCMemoryTag::DeviceRead(IUnknown* operation, DWORD propertyId, FILETIME* timeStamp,
                                  WORD* quality, VARIANT* value) {
  HRESULT hr = COPCTag::DeviceRead(operation, propertyId, timeStamp, quality, value);
  // Only the base's OPC_E_INVALID_PID for the value property falls through to the leaf; every
  // other result, success included, is returned as is.
  if (hr != OPC_E_INVALID_PID || propertyId != OPCTK_PROPERTY_VALUE) return hr;
  PathView view;
  // With no leaf on the path, the base's OPC_E_INVALID_PID is returned.
  if (FAILED(ViewPath(GetPosition(), &view))) return hr;
  return view.leaf->ReadValue(static_cast<DWORD>(view.nodes.size()), view.nodes.data(),
                              timeStamp, quality, value);
}

HRESULT COPCMemoryTag::DeviceWrite(IUnknown* operation, DWORD propertyId, const VARIANT* value,
                                   WORD quality, const FILETIME* timeStamp) {
  HRESULT hr = COPCTag::DeviceWrite(operation, propertyId, value, quality, timeStamp);
  if (hr != OPC_E_INVALID_PID || propertyId != OPCTK_PROPERTY_VALUE) return hr;
  PathView view;
  // As in DeviceRead, the base's OPC_E_INVALID_PID stands when the path gives no leaf.
  if (FAILED(ViewPath(GetPosition(), &view))) return hr;
  return view.leaf->WriteValue(static_cast<DWORD>(view.nodes.size()), view.nodes.data(), value);
}

HRESULT COPCInternalCounterTag::DeviceRead(IUnknown* operation, DWORD propertyId,
                                           FILETIME* timeStamp, WORD* quality, VARIANT* value) {
  HRESULT hr = COPCTag::DeviceRead(operation, propertyId, timeStamp, quality, value);
  if (hr != OPC_E_INVALID_PID || propertyId != OPCTK_PROPERTY_VALUE) return hr;
  // The old contents are cleared before VT_R8 is stored; a failed clear returns before quality and
  // time stamp are written.
  hr = VariantClear(value);
  if (FAILED(hr)) return hr;
  value->vt = VT_R8;
  // Example: a counter at 42 reads as 42.0 with GOOD quality and the current time.
  value->dblVal = static_cast<DOUBLE>(m_Counter.Value());
  *quality = OPC_QUALITY_GOOD;
  *timeStamp = FileTimeNow();
  return S_OK;
}
