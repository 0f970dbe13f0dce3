// The OPC records and arrays in and out of their wire form, in process: what a peer may send
// that a callee must never see (a blob shorter than its size, a list of another length, half a
// UTF-16 character), and running out of memory at every allocation of a decode.
#include <capnp/message.h>
#include <gtest/gtest.h>

#include "platform/com/safearray.h"
#include "platform/com/taskmem.h"
#include "runtimelib/opcdabrokermarshal.h"

namespace {

using namespace opcdabroker;

// Three item definitions as a client passes them: NULL apart from empty, a blob, a type.
struct Definitions {
  BYTE blob[3] = {7, 8, 9};
  OPCITEMDEF items[3] = {};
  Definitions() {
    items[0].szAccessPath = nullptr;
    items[0].szItemID = const_cast<LPWSTR>(u"Plant.Count");
    items[0].bActive = TRUE;
    items[0].hClient = 11;
    items[0].pBlob = blob;
    items[0].dwBlobSize = sizeof blob;
    items[0].vtRequestedDataType = VT_R8;
    items[0].wReserved = 5;
    items[1].szAccessPath = const_cast<LPWSTR>(u"");
    items[1].szItemID = const_cast<LPWSTR>(u"Ünïcode ☃");
    items[1].dwBlobSize = 4;  // a size without bytes: the callee gets no blob
    items[2].szItemID = const_cast<LPWSTR>(u"");
  }
};

TEST(OPCBrokerMarshalTest, ItemDefinitionsKeepNullStringsBlobsAndReservedFields) {
  Definitions sent;
  capnp::MallocMessageBuilder message;
  auto params = message.initRoot<opcda_wire::OPCItemMgt::AddItemsParams>();
  ASSERT_EQ(PutArray(sent.items, 3, [&](unsigned n) { return params.initItems(n); }), S_OK);
  auto reader = params.asReader();
  CWireArray<OPCITEMDEF> got;
  ASSERT_EQ(GetArray(reader.hasItems(), reader.getItems(), 3, &got), S_OK);
  const OPCITEMDEF* items = got.Get();
  EXPECT_EQ(items[0].szAccessPath, nullptr);
  EXPECT_EQ(WideView(items[0].szItemID), u"Plant.Count");
  EXPECT_EQ(items[0].bActive, TRUE);
  EXPECT_EQ(items[0].hClient, 11u);
  ASSERT_EQ(items[0].dwBlobSize, 3u);
  ASSERT_NE(items[0].pBlob, nullptr);
  EXPECT_EQ(std::vector<BYTE>(items[0].pBlob, items[0].pBlob + 3), (std::vector<BYTE>{7, 8, 9}));
  EXPECT_EQ(items[0].vtRequestedDataType, VT_R8);
  EXPECT_EQ(items[0].wReserved, 5);
  ASSERT_NE(items[1].szAccessPath, nullptr);
  EXPECT_EQ(WideView(items[1].szAccessPath), u"");
  EXPECT_EQ(WideView(items[1].szItemID), u"Ünïcode ☃");
  EXPECT_EQ(items[1].dwBlobSize, 4u);
  EXPECT_EQ(items[1].pBlob, nullptr);

  // A list of another length than the count is refused, not read past.
  EXPECT_EQ(GetArray(reader.hasItems(), reader.getItems(), 4, &got), E_INVALIDARG);
  EXPECT_EQ(got.Get(), nullptr);
  // Unset is NULL; empty is an empty array, not NULL.
  EXPECT_EQ(GetArray(false, reader.getItems(), 3, &got), S_OK);
  EXPECT_EQ(got.Get(), nullptr);
  capnp::MallocMessageBuilder empty;
  auto none = empty.initRoot<opcda_wire::OPCItemMgt::AddItemsParams>();
  none.initItems(0);
  ASSERT_EQ(GetArray(none.asReader().hasItems(), none.asReader().getItems(), 0, &got), S_OK);
  EXPECT_NE(got.Get(), nullptr);
}

TEST(OPCBrokerMarshalTest, WhatACalleeMustNeverSeeIsRefused) {
  capnp::MallocMessageBuilder message;
  auto params = message.initRoot<opcda_wire::OPCItemMgt::AddItemsParams>();
  auto items = params.initItems(1);
  items[0].initItemID().setText(kj::arrayPtr(reinterpret_cast<const kj::byte*>("abc"), 3));
  CWireArray<OPCITEMDEF> got;
  // Half a UTF-16 character.
  EXPECT_EQ(GetArray(true, params.asReader().getItems(), 1, &got), E_INVALIDARG);
  // A blob shorter than the size the callee would read.
  items[0].initItemID().setNull();
  items[0].setBlobSize(100);
  const kj::byte bytes[] = {1, 2};
  items[0].setBlob(kj::arrayPtr(bytes, 2));
  EXPECT_EQ(GetArray(true, params.asReader().getItems(), 1, &got), E_INVALIDARG);
  EXPECT_EQ(got.Get(), nullptr);
  // Nested properties whose list disagrees with their count.
  capnp::MallocMessageBuilder browse;
  auto results = browse.initRoot<opcda_wire::OPCBrowse::GetPropertiesResults>();
  auto properties = results.initProperties(1);
  properties[0].setCount(3);
  properties[0].initProperties(1);
  CWireArray<OPCITEMPROPERTIES> read;
  EXPECT_EQ(GetArray(true, results.asReader().getProperties(), 1, &read), E_INVALIDARG);
}

// An item attribute and a browse element with nested properties, decoded with every allocation
// in turn failing: each failure answers E_OUTOFMEMORY and leaves nothing allocated (the
// sanitizer's leak check), and the first run without a failure decodes everything.
TEST(OPCBrokerMarshalTest, EveryAllocationOfADecodeMayFail) {
  capnp::MallocMessageBuilder message;
  auto results = message.initRoot<opcda_wire::OPCBrowse::BrowseResults>();
  OPCITEMPROPERTY property{};
  property.vtDataType = VT_BSTR;
  property.dwPropertyID = 101;
  property.szItemID = const_cast<LPWSTR>(u"Plant.Level.Description");
  property.szDescription = const_cast<LPWSTR>(u"Item Description");
  property.vValue.vt = VT_BSTR;
  property.vValue.bstrVal = SysAllocString(u"the tank's level");
  OPCBROWSEELEMENT element{};
  element.szName = const_cast<LPWSTR>(u"Level");
  element.szItemID = const_cast<LPWSTR>(u"Plant.Level");
  element.dwFlagValue = OPC_BROWSE_ISITEM;
  element.ItemProperties.dwNumProperties = 1;
  element.ItemProperties.pItemProperties = &property;
  ASSERT_EQ(PutArray(&element, 1, [&](unsigned n) { return results.initElements(n); }), S_OK);
  (void)VariantClear(&property.vValue);

  HRESULT hr = E_OUTOFMEMORY;
  size_t succeed = 0;
  for (; hr == E_OUTOFMEMORY && succeed < 50; ++succeed) {
    CWireArray<OPCBROWSEELEMENT> got;
    {
      ScopedAllocationFailure failure(succeed, 1);
      hr = GetArray(true, results.asReader().getElements(), 1, &got);
    }
    if (FAILED(hr)) {
      EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << succeed;
      EXPECT_EQ(got.Get(), nullptr);
      continue;
    }
    const OPCBROWSEELEMENT& back = got.Get()[0];
    EXPECT_EQ(WideView(back.szItemID), u"Plant.Level");
    ASSERT_EQ(back.ItemProperties.dwNumProperties, 1u);
    const OPCITEMPROPERTY& p = back.ItemProperties.pItemProperties[0];
    EXPECT_EQ(p.dwPropertyID, 101u);
    EXPECT_EQ(WideView(p.szDescription), u"Item Description");
    ASSERT_EQ(p.vValue.vt, VT_BSTR);
    EXPECT_EQ(BStrView(p.vValue.bstrVal), u"the tank's level");
  }
  EXPECT_EQ(hr, S_OK);
  EXPECT_GT(succeed, 5u);  // the decode allocates the array, strings, properties and the value
}

}  // namespace
