// COPCMemoryTag: the tag of a leaf of the memory address space (opcmemoryas.h). The memory
// address space creates it when an item first uses the leaf and opens its position: the path
// of nodes from the first level below the root down to the leaf, through the class instance
// when the leaf is shown by one. The tag answers what depends on that place through the whole
// path (item properties such as the item ID, the channel name), takes the conversion and the
// simulation signal of a data item, and serves the value of a leaf that keeps its own. The
// driver's tag derives from it and reads the device where this tag answers OPC_E_INVALID_PID.
//
// COPCInternalCounterTag is its sibling for the leaves of the internal counter branch: its value
// is the process-wide counter of the leaf.
//
// Locks: the tag's own (opctag.h); leaf calls take the tree lock's read side inside them, so the
// tree lock nests inside every tag lock and is never held while a tag is called.
#pragma once

#include <vector>

#include "runtimelib/opctag.h"

class ProcessCounter;

struct IOPCTKMemoryTag : IUnknown {
  static constexpr IID kIID{0xe2a46f18, 0x3b7d, 0x4c95, {0x8f, 0x01, 0x6d, 0x2e, 0xb9, 0x54, 0x7a, 0x3c}};
  // Takes the leaf's settings again (a data item's conversion and simulation) after the leaf's
  // row was applied again. E_FAIL without an open position.
  virtual HRESULT RefreshFromLeaf() = 0;
  // The path the tag was opened at (empty when no position is open).
  virtual HRESULT GetLeafPath(std::vector<ComPtr<IUnknown>>* path) = 0;
  // Moves the tag to the leaf at `path` in `addressSpace` (its item ID in a tree that replaced
  // the one it was opened in) and takes that leaf's settings (RefreshFromLeaf). The tag's
  // cache, items and activations stay. E_FAIL when no position is open.
  virtual HRESULT MoveToLeaf(IOPCTKAddressSpace* addressSpace, DWORD count,
                             IUnknown* const* path) = 0;
};

class COPCMemoryTag : public ComExtends<COPCTag, IOPCTKMemoryTag> {
 public:
  // IOPCTKTag: after the base, the leaf's settings are taken (RefreshFromLeaf).
  HRESULT OpenPosition(IOPCTKAddressSpace* addressSpace, DWORD count,
                       IUnknown* const* path) override;
  // Item properties through the whole path (the item ID of a leaf shown by a class instance is
  // the instance's).
  HRESULT GetPropertyValue(DWORD propertyId, VARIANT* value) override;
  // The leaf's channel name through the path ("$$Default" when it has none), "@" and the rate.
  HRESULT GetChannelName(WString* name) override;

  // IOPCTKMemoryTag. A driver's tag that reads more from its leaf overrides it and runs the base.
  HRESULT RefreshFromLeaf() override;
  HRESULT GetLeafPath(std::vector<ComPtr<IUnknown>>* path) override;
  HRESULT MoveToLeaf(IOPCTKAddressSpace* addressSpace, DWORD count,
                     IUnknown* const* path) override;

 protected:
  // The value of a leaf that keeps its own (IOPCTKMemoryLeaf::ReadValue, WriteValue) when the
  // base answers OPC_E_INVALID_PID for property 0; otherwise the base's answer.
  HRESULT DeviceRead(IUnknown* operation, DWORD propertyId, FILETIME* timeStamp, WORD* quality,
                     VARIANT* value) override;
  HRESULT DeviceWrite(IUnknown* operation, DWORD propertyId, const VARIANT* value, WORD quality,
                      const FILETIME* timeStamp) override;
};

class COPCInternalCounterTag : public COPCTag {
 public:
  explicit COPCInternalCounterTag(ProcessCounter& counter) : m_Counter(counter) {}

 protected:
  // Property 0: the counter as VT_R8, GOOD, now.
  HRESULT DeviceRead(IUnknown* operation, DWORD propertyId, FILETIME* timeStamp, WORD* quality,
                     VARIANT* value) override;

 private:
  ProcessCounter& m_Counter;  // lives for the whole process
};
