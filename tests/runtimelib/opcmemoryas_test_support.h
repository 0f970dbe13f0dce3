// Hand-built memory trees for the address space tests: folders, data items, a device that
// supplies a base address to the template items below it (as a Modbus device does), a tag that
// works out its address from its path, and an address space that makes such tags.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcmemorytag.h"

namespace memoryastest {

// What a parameterised folder (a device or folder holding template instances) supplies.
struct ITestBaseAddress : IUnknown {
  static constexpr IID kIID{0x7d1e0c55, 0x2b46, 0x4e8f, {0x9a, 0x3e, 0x61, 0x0c, 0xb7, 0x58, 0x24, 0x91}};
  virtual HRESULT GetBaseAddress(WORD* address) = 0;
};

// A data item's own address.
struct ITestAddressedItem : IUnknown {
  static constexpr IID kIID{0x31c9a7e4, 0x6d20, 0x4b5a, {0x8e, 0x47, 0x0f, 0x92, 0xd3, 0x6b, 0xa1, 0x08}};
  virtual HRESULT GetAddress(WORD* address) = 0;
};

// A branch that records its attach notifications and whether the tree lock was free then.
class RecordingFolder : public ComExtends<COPCMemoryFolder, ITestBaseAddress> {
 public:
  WORD baseAddress = 0;
  HRESULT notificationResult = S_OK;  // what its own notification answers

  HRESULT GetBaseAddress(WORD* address) override {
    *address = baseAddress;
    return S_OK;
  }
  HRESULT OnAttach(BOOL removal) override {
    {
      std::lock_guard<std::mutex> guard(m_Mutex);
      m_Notifications.push_back(removal);
      if (MemoryTreeLock().IsHeld()) ++m_NotifiedUnderLock;
    }
    const HRESULT hr = COPCMemoryFolder::OnAttach(removal);
    return FAILED(notificationResult) ? notificationResult : hr;
  }
  std::vector<BOOL> Notifications() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Notifications;
  }
  int NotifiedUnderLock() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_NotifiedUnderLock;
  }

 private:
  std::mutex m_Mutex;
  std::vector<BOOL> m_Notifications;
  int m_NotifiedUnderLock = 0;
};

class AddressedItem : public ComExtends<COPCMemoryDataItem, ITestAddressedItem> {
 public:
  WORD address = 0;
  HRESULT GetAddress(WORD* out) override {
    *out = address;
    return S_OK;
  }
};

// A tag that, like a Modbus tag, takes its address from its data item plus the base address of
// the folder that holds the class instance it is shown by (the element before the instance).
class AddressTag : public COPCMemoryTag {
 public:
  std::atomic<int> address{-1};

  HRESULT OpenPosition(IOPCTKAddressSpace* addressSpace, DWORD count,
                       IUnknown* const* path) override {
    HRESULT hr = COPCMemoryTag::OpenPosition(addressSpace, count, path);
    if (FAILED(hr)) return hr;
    ComPtr<ITestAddressedItem> item;
    hr = path[count - 1]->QueryInterface(ITestAddressedItem::kIID, item.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return hr;
    WORD own = 0;
    (void)item->GetAddress(&own);
    WORD base = 0;
    for (DWORD i = 1; i < count; ++i) {
      ComPtr<IOPCTKClassBranch> instance;
      if (FAILED(path[i]->QueryInterface(IOPCTKClassBranch::kIID, instance.ReleaseAndGetVoidAddressOf()))) {
        continue;
      }
      ComPtr<ITestBaseAddress> holder;
      hr = path[i - 1]->QueryInterface(ITestBaseAddress::kIID, holder.ReleaseAndGetVoidAddressOf());
      if (FAILED(hr)) return hr;
      (void)holder->GetBaseAddress(&base);
    }
    address = base + own;
    return S_OK;
  }
};

// An address space that makes AddressTag for addressed items (the driver's factory hook).
class AddressingAS : public COPCMemoryAS {
 protected:
  HRESULT CreateTagObject(const COPCPosition::Path& path, ComPtr<IOPCTKTag>* tag) override {
    ComPtr<ITestAddressedItem> item;
    if (FAILED(path.back()->QueryInterface(ITestAddressedItem::kIID, item.ReleaseAndGetVoidAddressOf()))) {
      return COPCMemoryAS::CreateTagObject(path, tag);
    }
    ComPtr<AddressTag> created;
    HRESULT hr = CreateComObject(&created);
    *tag = created;
    return hr;
  }
};

inline WString W(const std::string& text) { return WString(text.begin(), text.end()); }

inline ComPtr<COPCMemoryAS> MakeAS() {
  ComPtr<COPCMemoryAS> as;
  EXPECT_EQ(CreateComObject(&as), S_OK);
  return as;
}

struct LookupResult {
  HRESULT hr;
  std::string tagItemID;
  DWORD propertyId;
};

inline LookupResult Lookup(IOPCTKAddressSpace2* as, const std::string& itemID) {
  WString tagItemID;
  DWORD propertyId = 0xFFFF;
  const HRESULT hr = as->LookupItem(W(itemID), &tagItemID, &propertyId);
  return {hr, WideToUtf8(tagItemID), propertyId};
}

// Node builders: each names the node, gives it the address space and adds it to `parent`
// (when given), expecting success.
template <class T = COPCMemoryFolder>
ComPtr<T> MakeNode(IOPCTKMemoryAS* addressSpace, WStringView name, IOPCTKMemoryBranch* parent) {
  ComPtr<T> node;
  EXPECT_EQ(CreateComObject(&node), S_OK);
  EXPECT_EQ(node->SetName(name), S_OK);
  EXPECT_EQ(node->SetAddressSpace(addressSpace), S_OK);
  if (parent != nullptr) {
    EXPECT_EQ(parent->AddChild(node.Get()), S_OK);
  }
  return node;
}

template <class T = COPCMemoryDataItem>
ComPtr<T> MakeItem(IOPCTKMemoryAS* addressSpace, WStringView name, IOPCTKMemoryBranch* parent,
                   VARTYPE type = VT_I4, DWORD rights = OPC_READABLE) {
  ComPtr<T> item = MakeNode<T>(addressSpace, name, parent);
  EXPECT_EQ(item->SetCanonicalDataType(type), S_OK);
  EXPECT_EQ(item->SetAccessRights(rights), S_OK);
  return item;
}

inline ComPtr<IOPCTKMemoryBranch> Root(IOPCTKMemoryAS* addressSpace) {
  ComPtr<IOPCTKMemoryBranch> root;
  EXPECT_EQ(addressSpace->GetRoot(root.ReleaseAndGetAddressOf()), S_OK);
  return root;
}

// The names of the nodes of a path (class instances by their class name, in brackets).
inline std::vector<std::string> PathNames(const COPCPosition::Path& path) {
  std::vector<std::string> names;
  for (const ComPtr<IUnknown>& element : path) {
    ComPtr<IOPCTKMemoryNode> node;
    EXPECT_EQ(element->QueryInterface(IOPCTKMemoryNode::kIID, node.ReleaseAndGetVoidAddressOf()), S_OK);
    WString name;
    (void)node->GetName(&name);
    ComPtr<IOPCTKClassBranch> instance;
    const bool isInstance =
        SUCCEEDED(element->QueryInterface(IOPCTKClassBranch::kIID, instance.ReleaseAndGetVoidAddressOf()));
    names.push_back(isInstance ? "[" + WideToUtf8(name) + "]" : WideToUtf8(name));
  }
  return names;
}

inline std::vector<std::string> Names(const std::vector<COPCBrowseElement>& elements) {
  std::vector<std::string> names;
  for (const COPCBrowseElement& element : elements) names.push_back(WideToUtf8(element.m_Name));
  return names;
}

inline std::vector<std::string> Texts(const std::vector<WString>& texts) {
  std::vector<std::string> out;
  for (const WString& text : texts) out.push_back(WideToUtf8(text));
  return out;
}

// Sets the process-wide name comparison for a test and puts the default back.
class ScopedNamesCaseSensitive {
 public:
  explicit ScopedNamesCaseSensitive(BOOL caseSensitive) {
    EXPECT_EQ(SetNamesCaseSensitive(caseSensitive), S_OK);
  }
  ~ScopedNamesCaseSensitive() { EXPECT_EQ(SetNamesCaseSensitive(FALSE), S_OK); }
};

}  // namespace memoryastest
