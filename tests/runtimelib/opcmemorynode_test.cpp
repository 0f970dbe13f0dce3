// The node model of the memory tree: its structural rules, attach notifications, node fields
// and child listings.
#include "runtimelib/opcmemorynode.h"

#include <gtest/gtest.h>

#include "platform/trace/trace.h"
#include "runtimelib/opcmemoryas.h"
#include "tests/runtimelib/engine_test_support.h"
#include "tests/runtimelib/opcmemoryas_test_support.h"

using namespace memoryastest;

// The tree is root > Line1 > Dev1, plus T1, which has no parent and is registered as a class root.
// Each refused AddChild returns E_INVALIDARG and leaves the tree as it was, so the later steps
// still find Dev1 under Line1.
TEST(MemoryASTreeTest, AddChildRefusesNodesThatCannotBeReachedOrWouldLoop) {
  auto as = MakeAS();
  auto root = Root(as.Get());
  auto line = MakeNode(as.Get(), u"Line1", root.Get());
  auto device = MakeNode(as.Get(), u"Dev1", line.Get());
  auto templateRoot = MakeNode(as.Get(), u"T1", nullptr);
  ASSERT_EQ(as->RegisterClass(u"Template1FoldersRoot", 5, templateRoot.Get()), S_OK);

  {
    // The capture covers only the two name refusals. The empty name is refused as well, but only
    // the dotted name's trace message is checked.
    TraceCapture trace;
    auto unnamed = MakeNode(as.Get(), u"", nullptr);
    EXPECT_EQ(device->AddChild(unnamed.Get()), E_INVALIDARG);
    auto dotted = MakeNode(as.Get(), u"A.B", nullptr);
    EXPECT_EQ(device->AddChild(dotted.Get()), E_INVALIDARG);
    EXPECT_TRUE(trace.Contains("COPCMemoryBranch::AddChild: invalid name \"A.B\""));
  }
  EXPECT_EQ(device->AddChild(nullptr), E_INVALIDARG);
  EXPECT_EQ(device->AddChild(device.Get()), E_INVALIDARG);            // itself
  // Line1 is Dev1's own parent, so putting it under Dev1 would move a node that is already
  // attached and would also form a cycle.
  EXPECT_EQ(device->AddChild(line.Get()), E_INVALIDARG);              // has a parent (and loops)
  // Once Dev1 is removed, Line1 still hangs under the root, so the next refusal comes from that
  // parent alone. Re-adding Dev1 then restores the starting shape for the rest of the test.
  EXPECT_EQ(line->RemoveChild(device.Get()), S_OK);
  EXPECT_EQ(device->AddChild(line.Get()), E_INVALIDARG);              // still has a parent
  EXPECT_EQ(line->AddChild(device.Get()), S_OK);                      // back where it was
  EXPECT_EQ(device->AddChild(templateRoot.Get()), E_INVALIDARG);      // a class root
  ComPtr<IOPCTKMemoryNode> rootNode;
  // The root is reached through its node interface so that it can be passed where a node is
  // expected; neither AddChild nor RemoveNode accepts it.
  ASSERT_EQ(root->QueryInterface(IOPCTKMemoryNode::kIID, rootNode.ReleaseAndGetVoidAddressOf()), S_OK);
  EXPECT_EQ(device->AddChild(rootNode.Get()), E_INVALIDARG);          // the root
  EXPECT_EQ(as->RemoveNode(rootNode.Get()), E_INVALIDARG);
  // T1 was never under Line1, so RemoveChild refuses it instead of succeeding.
  EXPECT_EQ(line->RemoveChild(templateRoot.Get()), E_INVALIDARG);     // not its child

  // Renaming re-files the node; a sibling's name is taken.
  auto other = MakeNode(as.Get(), u"Dev2", line.Get());
  // Sibling names are compared without regard to case, so "DEV1" collides with the existing
  // "Dev1". A dot is refused in SetName just as in AddChild.
  EXPECT_EQ(other->SetName(u"DEV1"), OPC_E_DUPLICATENAME);
  EXPECT_EQ(other->SetName(u"Dev.2"), E_INVALIDARG);
  EXPECT_EQ(other->SetName(u"Meter"), S_OK);
  // Lookup finds items only, so it does not find the renamed branch. ResolvePath accepts branches
  // and finds it even as "meter" in lower case, while the old name "Dev2" no longer resolves.
  EXPECT_EQ(Lookup(as.Get(), "Line1.Meter").hr, OPC_E_UNKNOWNITEMID);  // a branch: not an item
  COPCPosition::Path path;
  EXPECT_EQ(as->ResolvePath(u"Line1.meter", &path), S_OK);
  EXPECT_EQ(as->ResolvePath(u"Line1.Dev2", &path), OPC_E_UNKNOWNITEMID);
  // A rename that differs only in case does not collide with the node itself, and the item ID then
  // carries the new spelling.
  EXPECT_EQ(device->SetName(u"DEV1"), S_OK);  // only the case changes: the node keeps its place
  WString itemID;
  EXPECT_EQ(device->GetItemID(&itemID), S_OK);
  EXPECT_EQ(itemID, u"Line1.DEV1");

  // SetParent moves a node.
  EXPECT_EQ(other->SetParent(device.Get()), S_OK);
  EXPECT_EQ(other->GetItemID(&itemID), S_OK);
  EXPECT_EQ(itemID, u"Line1.DEV1.Meter");
  // A null parent detaches the node. GetParent then answers S_FALSE, and with no path to the root
  // GetItemID fails.
  EXPECT_EQ(other->SetParent(nullptr), S_OK);
  ComPtr<IOPCTKMemoryBranch> parent;
  EXPECT_EQ(other->GetParent(parent.ReleaseAndGetAddressOf()), S_FALSE);
  EXPECT_EQ(other->GetItemID(&itemID), E_FAIL);
}

// RecordingFolder keeps the removal flag of each attach notification it receives, and counts the
// notifications that arrived while a lock was held.
TEST(MemoryASTreeTest, AttachNotificationsFollowTheLiveTreeWithNoLockHeld) {
  auto as = MakeAS();
  auto root = Root(as.Get());
  auto port = MakeNode<RecordingFolder>(as.Get(), u"Line1", root.Get());
  auto device = MakeNode<RecordingFolder>(as.Get(), u"Dev1", port.Get());
  MakeItem(as.Get(), u"Value", device.Get());
  // Each folder made under the live root got one notification with the removal flag FALSE. Adding
  // the item Value below Dev1 adds no entry.
  EXPECT_EQ(port->Notifications(), (std::vector<BOOL>{FALSE}));
  EXPECT_EQ(device->Notifications(), (std::vector<BOOL>{FALSE}));

  // Built away from the tree: nothing is live yet, nothing is told.
  auto folder = MakeNode<RecordingFolder>(as.Get(), u"Folder", nullptr);
  auto inner = MakeNode<RecordingFolder>(as.Get(), u"Inner", folder.Get());
  EXPECT_TRUE(inner->Notifications().empty());
  // Entering the live tree tells the whole subtree.
  ASSERT_EQ(device->AddChild(folder.Get()), S_OK);
  EXPECT_EQ(folder->Notifications(), (std::vector<BOOL>{FALSE}));
  EXPECT_EQ(inner->Notifications(), (std::vector<BOOL>{FALSE}));

  // Leaving it tells every branch below with the removal flag (a port's devices leave the
  // scanner this way). A failing notification is traced; the node is out all the same.
  port->notificationResult = E_POINTER;
  TraceCapture trace;
  ASSERT_EQ(as->RemoveNode(port.Get()), S_OK);
  EXPECT_TRUE(trace.Contains("COPCMemoryBranch: attach notification of \"Line1\" failed (removal 1)"));
  // The result is reset so that the notifications of the re-add further down succeed.
  port->notificationResult = S_OK;
  EXPECT_EQ(port->Notifications(), (std::vector<BOOL>{FALSE, TRUE}));
  EXPECT_EQ(device->Notifications(), (std::vector<BOOL>{FALSE, TRUE}));
  EXPECT_EQ(inner->Notifications(), (std::vector<BOOL>{FALSE, TRUE}));
  // A count of zero for all four folders, including Folder, shows that every notification was made
  // with no lock held.
  for (auto* node : {port.Get(), device.Get(), folder.Get(), inner.Get()}) {
    EXPECT_EQ(node->NotifiedUnderLock(), 0);
  }
  // The removed subtree has left the address space and its nodes their parents.
  ComPtr<IOPCTKMemoryAS> owner;
  EXPECT_EQ(device->GetAddressSpace(owner.ReleaseAndGetAddressOf()), S_FALSE);
  ComPtr<IOPCTKMemoryBranch> parent;
  EXPECT_EQ(device->GetParent(parent.ReleaseAndGetAddressOf()), S_FALSE);
  // The item below the removed port can no longer be found by its ID.
  EXPECT_EQ(Lookup(as.Get(), "Line1.Dev1.Value").hr, OPC_E_UNKNOWNITEMID);

  // Put back, the subtree is linked up again and joins the address space.
  ASSERT_EQ(root->AddChild(port.Get()), S_OK);
  // Lookup refuses branches, so the relinked path is checked with ResolvePath instead.
  EXPECT_EQ(Lookup(as.Get(), "Line1.Dev1.Folder.Inner").hr, OPC_E_UNKNOWNITEMID);  // a branch
  COPCPosition::Path path;
  EXPECT_EQ(as->ResolvePath(u"Line1.Dev1.Folder.Inner", &path), S_OK);
  EXPECT_EQ(inner->GetParent(parent.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(device->GetAddressSpace(owner.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(inner->Notifications(), (std::vector<BOOL>{FALSE, TRUE, FALSE}));

  // Clearing for a full reload removes everything but the counter branch.
  ASSERT_EQ(as->BuildCounterBranch(FALSE), S_OK);
  ComPtr<IOPCTKMemoryRoot> memoryRoot;
  ASSERT_EQ(root->QueryInterface(IOPCTKMemoryRoot::kIID, memoryRoot.ReleaseAndGetVoidAddressOf()), S_OK);
  ASSERT_EQ(memoryRoot->Clear(), S_OK);
  EXPECT_EQ(port->Notifications().back(), TRUE);
  EXPECT_EQ(inner->Notifications().back(), TRUE);
  std::vector<ComPtr<IOPCTKMemoryNode>> children;
  ASSERT_EQ(root->GetChildren(OPCTK_BROWSE_ALL, &children), S_OK);
  ASSERT_EQ(children.size(), 1u);
  WString name;
  (void)children[0]->GetName(&name);
  EXPECT_EQ(name, u"_Counters");
}

// Dev1 gets its children in the order B, a, C: one branch and two items.
TEST(MemoryASTreeTest, NodeFieldsAndChildListing) {
  auto as = MakeAS();
  auto root = Root(as.Get());
  auto device = MakeNode(as.Get(), u"Dev1", root.Get());
  auto b = MakeNode(as.Get(), u"B", device.Get());
  auto a = MakeItem(as.Get(), u"a", device.Get());
  auto c = MakeItem(as.Get(), u"C", device.Get());

  // Table name, sequence and branch flag are stored and read back unchanged. The delimiter reads
  // back as ".", the separator used in every item ID here.
  EXPECT_EQ(device->SetTableName(u"Devices"), S_OK);
  EXPECT_EQ(device->SetSequence(17), S_OK);
  EXPECT_EQ(device->SetBranchFlag(TRUE), S_OK);
  WString text;
  DWORD sequence = 0;
  BOOL flag = FALSE;
  EXPECT_EQ(device->GetTableName(&text), S_OK);
  EXPECT_EQ(text, u"Devices");
  EXPECT_EQ(device->GetSequence(&sequence), S_OK);
  EXPECT_EQ(sequence, 17u);
  EXPECT_EQ(device->GetBranchFlag(&flag), S_OK);
  EXPECT_EQ(flag, TRUE);
  EXPECT_EQ(device->GetDelimiter(&text), S_OK);
  EXPECT_EQ(text, u".");

  ComPtr<IOPCTKMemoryNode> found;
  // FindChild matches without regard to case, so "c" finds the item "C". A name that is missing
  // gives S_FALSE and leaves the out pointer null.
  EXPECT_EQ(device->FindChild(u"c", found.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(found.Get(), static_cast<IOPCTKMemoryNode*>(c.Get()));
  EXPECT_EQ(device->FindChild(u"D", found.ReleaseAndGetAddressOf()), S_FALSE);
  EXPECT_EQ(found.Get(), nullptr);

  // The helper lists Dev1's children for one filter and converts their names to UTF-8 so they can
  // be compared.
  auto names = [&](DWORD filter) {
    std::vector<ComPtr<IOPCTKMemoryNode>> children;
    EXPECT_EQ(device->GetChildren(filter, &children), S_OK);
    std::vector<std::string> out;
    for (auto& child : children) {
      WString name;
      (void)child->GetName(&name);
      out.push_back(WideToUtf8(name));
    }
    return out;
  };
  // The listing is ordered by name without regard to case, giving "a", "B", "C", not the creation
  // order B, a, C. The branch filter keeps only B and the leaf filter keeps only the items. A
  // filter of 0 is refused.
  EXPECT_EQ(names(OPCTK_BROWSE_ALL), (std::vector<std::string>{"a", "B", "C"}));
  EXPECT_EQ(names(OPCTK_BROWSE_BRANCHES), (std::vector<std::string>{"B"}));
  EXPECT_EQ(names(OPCTK_BROWSE_LEAVES), (std::vector<std::string>{"a", "C"}));
  std::vector<ComPtr<IOPCTKMemoryNode>> none;
  EXPECT_EQ(device->GetChildren(0, &none), E_INVALIDARG);

  ComPtr<IOPCTKMemoryDataItem> dataItem;
  ASSERT_EQ(a->QueryInterface(IOPCTKMemoryDataItem::kIID, dataItem.ReleaseAndGetVoidAddressOf()), S_OK);
  EXPECT_EQ(dataItem->SetAccessRights(4), E_INVALIDARG);
  // The requested type becomes the leaf's device type, while the canonical type stays VT_I4, as
  // the item was made.
  EXPECT_EQ(dataItem->SetRequestedDataType(VT_R4), S_OK);
  VARTYPE type = VT_EMPTY;
  EXPECT_EQ(as->GetLeafDeviceType(a->GetUnknown(), &type), S_OK);
  EXPECT_EQ(type, VT_R4);  // the requested type goes to the device
  EXPECT_EQ(as->GetLeafCanonicalType(a->GetUnknown(), &type), S_OK);
  EXPECT_EQ(type, VT_I4);
  VARIANT initial = enginetest::I4(12);
  // The value is stored as given and reads back as I4 12. The initial-value flag is kept
  // separately from the value.
  EXPECT_EQ(dataItem->SetValue(&initial), S_OK);
  EXPECT_EQ(dataItem->SetInitialValueFlag(TRUE), S_OK);
  ComVariant value;
  EXPECT_EQ(dataItem->GetValue(value.GetAddress()), S_OK);
  EXPECT_EQ(value.Get().vt, VT_I4);
  EXPECT_EQ(value.Get().lVal, 12);
  EXPECT_EQ(dataItem->GetInitialValueFlag(&flag), S_OK);
  EXPECT_EQ(flag, TRUE);
  ComPtr<IUnknown> definition;
  // Any IUnknown is accepted as a limit alarm definition, here the branch B, and the same pointer
  // comes back. The digital definition was never set, so it reads back null with S_OK.
  EXPECT_EQ(dataItem->SetLimitAlarmDefinition(b->GetUnknown()), S_OK);
  EXPECT_EQ(dataItem->GetLimitAlarmDefinition(definition.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(definition.Get(), b->GetUnknown());
  EXPECT_EQ(dataItem->GetDigitalAlarmDefinition(definition.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(definition.Get(), nullptr);
}
