// The memory address space: item ID resolution and its name rules, class instances, browsing,
// the counter branch and the tree lock.
#include "runtimelib/opcmemoryas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/trace/counters.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcaccessrights.h"
#include "runtimelib/opcmemorylock.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/runtimelib/engine_test_support.h"
#include "tests/runtimelib/new_failure.h"
#include "tests/runtimelib/opcmemoryas_test_support.h"

using namespace memoryastest;

namespace {

// Pump, Pump1 and Pump10 (names that are prefixes of each other), each with an item Value.
class PumpTree : public ::testing::Test {
 protected:
  // The folders are made in an order that is neither alphabetical nor by length, so the browse
  // order checked later must come from the tree's own sorting.
  void SetUp() override {
    as = MakeAS();
    root = Root(as.Get());
    for (const char* name : {"Pump10", "Pump", "Pump1"}) {
      // Every folder gets an item of the same name, so only the folder name tells the item IDs
      // apart.
      auto folder = MakeNode(as.Get(), W(name), root.Get());
      MakeItem(as.Get(), u"Value", folder.Get());
    }
  }
  // The address space and its root branch, shared by every PumpTree test.
  ComPtr<COPCMemoryAS> as;
  ComPtr<IOPCTKMemoryBranch> root;
};

}  // namespace

TEST_F(PumpTree, LookupFollowsTheNameRulesAndPrefixNamesStayApart) {
  // One lookup: the item ID given, the expected result and, on success, the canonical tag item ID
  // and the property ID, which is 0 for the item itself.
  struct Case {
    const char* itemID;
    HRESULT hr;
    const char* tagItemID;
    DWORD propertyId;
  };
  const Case cases[] = {
      {"Pump.Value", S_OK, "Pump.Value", 0},
      {"Pump1.Value", S_OK, "Pump1.Value", 0},
      {"Pump10.Value", S_OK, "Pump10.Value", 0},
      // Case does not matter by default; the canonical ID is spelled as the tree holds it.
      {"pump1.VALUE", S_OK, "Pump1.Value", 0},
      {"PUMP10.value", S_OK, "Pump10.Value", 0},
      // A name that only begins like a node's is another name.
      {"Pump2.Value", OPC_E_UNKNOWNITEMID, "", 0},
      {"Pum.Value", OPC_E_UNKNOWNITEMID, "", 0},
      {"Pump1.Val", OPC_E_UNKNOWNITEMID, "", 0},
      {"Pump1.Value1", OPC_E_UNKNOWNITEMID, "", 0},
      // A branch is not an item; nothing lies below a leaf but its properties.
      {"Pump1", OPC_E_UNKNOWNITEMID, "", 0},
      {"Pump1.Value.X", OPC_E_UNKNOWNITEMID, "", 0},
      {"Pump1.Value.ItemID", S_OK, "Pump1.Value", 5000},
      {"pump1.value.itemid", S_OK, "Pump1.Value", 5000},
      {"Pump1.Value.DataTypeStr", S_OK, "Pump1.Value", 5003},
      {"Pump1.Value.DataType", OPC_E_UNKNOWNITEMID, "", 0},  // 1 to 6 have no item IDs
      {"Pump1.Value.EUUnits", OPC_E_UNKNOWNITEMID, "", 0},   // not a property of this item
      {"Pump1.Value.ItemID.Name", OPC_E_UNKNOWNITEMID, "", 0},
      // Malformed: empty names.
      {"", OPC_E_INVALIDITEMID, "", 0},
      {".", OPC_E_INVALIDITEMID, "", 0},
      {"Pump1.", OPC_E_INVALIDITEMID, "", 0},
      {".Pump1.Value", OPC_E_INVALIDITEMID, "", 0},
      {"Pump1..Value", OPC_E_INVALIDITEMID, "", 0},
  };
  // The tag item ID and property ID are compared only where success is expected; on a failure only
  // the result code is checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.itemID);
    const LookupResult result = Lookup(as.Get(), c.itemID);
    EXPECT_EQ(result.hr, c.hr);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(result.tagItemID, c.tagItemID);
      EXPECT_EQ(result.propertyId, c.propertyId);
    }
  }

  // ResolvePath gives the nodes along the way, named as the tree holds them, for a branch as well
  // as for an item.
  COPCPosition::Path path;
  ASSERT_EQ(as->ResolvePath(u"pump10.value", &path), S_OK);
  EXPECT_EQ(PathNames(path), (std::vector<std::string>{"Pump10", "Value"}));
  ASSERT_EQ(as->ResolvePath(u"PUMP1", &path), S_OK);
  EXPECT_EQ(PathNames(path), (std::vector<std::string>{"Pump1"}));

  // A prefix sorts first.
  std::vector<COPCBrowseElement> children;
  // A default-constructed position browses the root's children.
  ASSERT_EQ(as->BrowseChildren(COPCBranchPos(), OPCTK_BROWSE_ALL, &children), S_OK);
  EXPECT_EQ(Names(children), (std::vector<std::string>{"Pump", "Pump1", "Pump10"}));

  // Without regard to case, PUMP1 is Pump1.
  auto twin = MakeNode(as.Get(), u"PUMP1", nullptr);
  // The node made without a parent is refused as a second child of the root because its name
  // differs from Pump1 only in case.
  EXPECT_EQ(root->AddChild(twin.Get()), OPC_E_DUPLICATENAME);
}

TEST(MemoryASNamesTest, CaseSensitiveNamesAreDistinctAndTheFlagHoldsWhileATreeExists) {
  {
    // Sets the flag for this block only; the check after the block shows it is FALSE again once
    // both the scope and the tree are gone.
    ScopedNamesCaseSensitive caseSensitive(TRUE);
    auto as = MakeAS();
    auto root = Root(as.Get());
    // Two folders whose names differ only in case, each with an item spelled its own way, so each
    // exact spelling resolves and the mixed spellings do not.
    auto lower = MakeNode(as.Get(), u"pump1", root.Get());
    auto upper = MakeNode(as.Get(), u"PUMP1", root.Get());
    MakeItem(as.Get(), u"Value", lower.Get());
    MakeItem(as.Get(), u"VALUE", upper.Get());

    EXPECT_EQ(Lookup(as.Get(), "pump1.Value").hr, S_OK);
    EXPECT_EQ(Lookup(as.Get(), "PUMP1.VALUE").hr, S_OK);
    EXPECT_EQ(Lookup(as.Get(), "Pump1.Value").hr, OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(Lookup(as.Get(), "pump1.VALUE").hr, OPC_E_UNKNOWNITEMID);

    // The order of the maps depends on the flag: it cannot change under a live tree.
    TraceCapture trace;
    // Changing the flag while this tree lives is refused, and the refusal is traced.
    EXPECT_EQ(SetNamesCaseSensitive(FALSE), E_UNEXPECTED);
    EXPECT_TRUE(trace.Contains("SetNamesCaseSensitive: refused while an address space exists"));
    EXPECT_EQ(SetNamesCaseSensitive(TRUE), S_OK);  // the value in force
    EXPECT_EQ(GetNamesCaseSensitive(), TRUE);
  }
  // Outside the block, with the tree released, the flag is back to FALSE.
  EXPECT_EQ(GetNamesCaseSensitive(), FALSE);
}

// --- Classes ---

namespace {

// Line1 holds Dev1 (base address 100) and Dev2 (base address 200); the template
// ("Template1FoldersRoot", 5) holds Block with the item Value at address 7, and is attached below
// both devices.
struct TemplateTree {
  // The devices carry base addresses and the item its own address; the tags made below add the two
  // together along the resolved path.
  ComPtr<AddressingAS> as;
  ComPtr<IOPCTKMemoryBranch> root;
  ComPtr<RecordingFolder> line;
  ComPtr<RecordingFolder> dev1;
  ComPtr<RecordingFolder> dev2;
  ComPtr<COPCMemoryFolder> templateRoot;
  ComPtr<COPCMemoryFolder> block;
  ComPtr<AddressedItem> value;

  TemplateTree() {
    EXPECT_EQ(CreateComObject(&as), S_OK);
    root = Root(as.Get());
    line = MakeNode<RecordingFolder>(as.Get(), u"Line1", root.Get());
    dev1 = MakeNode<RecordingFolder>(as.Get(), u"Dev1", line.Get());
    dev1->baseAddress = 100;
    dev2 = MakeNode<RecordingFolder>(as.Get(), u"Dev2", line.Get());
    dev2->baseAddress = 200;
    // Made without a parent, the template root is outside the visible tree and is reached only
    // through the class instances attached below the devices.
    templateRoot = MakeNode(as.Get(), u"T1", nullptr);
    block = MakeNode(as.Get(), u"Block", templateRoot.Get());
    value = MakeItem<AddressedItem>(as.Get(), u"Value", block.Get(), VT_I2, OPC_READABLE | OPC_WRITEABLE);
    value->address = 7;
    // Registration binds the class name and ID 5 to the template root; the two AttachClass calls
    // then put an instance of that class below each device.
    EXPECT_EQ(as->RegisterClass(u"Template1FoldersRoot", 5, templateRoot.Get()), S_OK);
    EXPECT_EQ(as->AttachClass(dev1.Get(), u"Template1FoldersRoot", 5, nullptr), S_OK);
    EXPECT_EQ(as->AttachClass(dev2.Get(), u"Template1FoldersRoot", 5, nullptr), S_OK);
  }
};

}  // namespace

TEST(MemoryASClassTest, TemplateBelowTwoDevicesGivesTwoTagsWithTheirOwnAddresses) {
  TemplateTree tree;
  COPCPosition::Path path;
  ASSERT_EQ(tree.as->ResolvePath(u"Line1.Dev1.Block.Value", &path), S_OK);
  // The resolved path includes the instance node, shown as the class name in brackets, between the
  // device and the template's own nodes.
  EXPECT_EQ(PathNames(path),
            (std::vector<std::string>{"Line1", "Dev1", "[Template1FoldersRoot]", "Block", "Value"}));
  ASSERT_EQ(tree.as->ResolvePath(u"line1.dev2.block.value", &path), S_OK);
  EXPECT_EQ(PathNames(path),
            (std::vector<std::string>{"Line1", "Dev2", "[Template1FoldersRoot]", "Block", "Value"}));
  EXPECT_EQ(path[4].Get(), tree.value->GetUnknown());  // one shared node...

  // ...and two tags through the real scanner, each finding its own holder in its path.
  enginetest::Engine engine({}, 0);
  ComPtr<enginetest::TestConfiguration> configuration;
  ASSERT_EQ(CreateComObject(&configuration, static_cast<IOPCTKAddressSpace*>(tree.as.Get())), S_OK);
  ASSERT_EQ(engine.scanner->SetConfiguration(configuration.Get()), S_OK);
  ComPtr<IOPCTKTag> tag1;
  ComPtr<IOPCTKTag> tag2;
  ASSERT_EQ(engine.scanner->RequestTag(u"Line1.Dev1.Block.Value", u"", tag1.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(engine.scanner->RequestTag(u"Line1.Dev2.Block.Value", u"", tag2.ReleaseAndGetAddressOf()), S_OK);
  // One shared node, yet two tags, since the scanner makes a separate tag for each item ID.
  ASSERT_NE(tag1.Get(), tag2.Get());
  // Each address is the device's base plus the item's own: 100 + 7 = 107 below Dev1 and 200 + 7 =
  // 207 below Dev2.
  EXPECT_EQ(static_cast<AddressTag*>(tag1.Get())->address.load(), 107);
  EXPECT_EQ(static_cast<AddressTag*>(tag2.Get())->address.load(), 207);

  // What depends on the place comes through the whole path.
  ComVariant itemID;
  // The item ID property spells the full path through Dev2, not the names of the template's nodes.
  ASSERT_EQ(tag2->GetPropertyValue(OPCTK_PROPERTY_ITEM_ID, itemID.GetAddress()), S_OK);
  EXPECT_EQ(BStrView(itemID.Get().bstrVal), u"Line1.Dev2.Block.Value");
  WString channel;
  ASSERT_EQ(tag1->GetChannelName(&channel), S_OK);
  EXPECT_EQ(channel, u"Line1@4294967295");  // the port's channel; no rate requested yet
  // The shared node alone has no item ID of its own.
  WString nodeItemID;
  EXPECT_EQ(tree.value->GetItemID(&nodeItemID), E_FAIL);

  // Both tags are released, so the scanner keeps nothing of this tree.
  EXPECT_EQ(engine.scanner->ReleaseTag(tag1.Get()), S_OK);
  EXPECT_EQ(engine.scanner->ReleaseTag(tag2.Get()), S_OK);
}

// A lookup that runs out of memory at any step (the names, the path through an instance, the
// canonical ID) answers E_OUTOFMEMORY and leaves its outputs as they were.
TEST(MemoryASClassTest, LookupItemAnswersOutOfMemoryWithItsOutputsUntouched) {
  TemplateTree tree;
  struct Case {
    const char* itemID;
    const char16_t* tagItemID;
    DWORD propertyId;
  };
  // One lookup runs through the instance in lower case and one names a property, so both the
  // canonical spelling and the property path meet allocation failures.
  for (const Case& c : {Case{"line1.dev2.block.value", u"Line1.Dev2.Block.Value", 0},
                        Case{"Line1.Dev1.Block.Value.UsageCnt", u"Line1.Dev1.Block.Value", 5002}}) {
    SCOPED_TRACE(c.itemID);
    const WString itemID = W(c.itemID);
    WString tagItemID;
    DWORD propertyId = 0;
    // The three lambdas reset the outputs to marker values, run the lookup, and check the outputs
    // against the result it returned.
    newfailure::ForEachAllocationFailure(
        [&] {
          tagItemID = u"untouched";
          propertyId = 0xFFFF;
        },
        [&] { return tree.as->LookupItem(itemID, &tagItemID, &propertyId); },
        [&](HRESULT hr) {
          // On S_OK the canonical ID is spelled as the tree holds it; on any other result the
          // markers must still be in place.
          EXPECT_EQ(tagItemID, hr == S_OK ? WString(c.tagItemID) : WString(u"untouched"));
          EXPECT_EQ(propertyId, hr == S_OK ? c.propertyId : 0xFFFFu);
        });
  }
}

TEST(MemoryASClassTest, InstancesShowTheClassRegisteredNowBehindTheBranchsOwnChildren) {
  TemplateTree tree;
  // Attaching again finds the instance there.
  ComPtr<IOPCTKClassBranch> instance;
  // An existing instance of the same class name and ID is handed out with S_FALSE instead of a
  // second one being attached.
  EXPECT_EQ(tree.as->AttachClass(tree.dev1.Get(), u"Template1FoldersRoot", 5,
                                 instance.ReleaseAndGetAddressOf()), S_FALSE);
  ASSERT_TRUE(instance);
  WString className;
  DWORD classID = 0;
  EXPECT_EQ(instance->GetClassName(&className), S_OK);
  EXPECT_EQ(instance->GetClassID(&classID), S_OK);
  EXPECT_EQ(className, u"Template1FoldersRoot");
  EXPECT_EQ(classID, 5u);
  EXPECT_EQ(tree.as->AttachClass(nullptr, u"Template1FoldersRoot", 5, nullptr), E_INVALIDARG);
  // A class not registered yet shows nothing until it is.
  EXPECT_EQ(tree.as->AttachClass(tree.dev1.Get(), u"Template1FoldersRoot", 6, nullptr), S_OK);
  auto late = MakeNode(tree.as.Get(), u"T6", nullptr);
  MakeItem(tree.as.Get(), u"Late", late.Get());
  // Until ID 6 is registered, its instance has no root to show, so Late does not resolve yet.
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev1.Late").hr, OPC_E_UNKNOWNITEMID);
  ASSERT_EQ(tree.as->RegisterClass(u"Template1FoldersRoot", 6, late.Get()), S_OK);
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev1.Late").hr, S_OK);

  // The device's own child of the same name comes first.
  auto ownBlock = MakeNode(tree.as.Get(), u"BLOCK", tree.dev1.Get());
  MakeItem(tree.as.Get(), u"Own", ownBlock.Get());
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev1.Block.Own").hr, S_OK);
  // BLOCK matches Block without regard to case: Dev1's own folder hides the template's Block below
  // Dev1, so Value fails there while Dev2 still reaches it.
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev1.Block.Value").hr, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev2.Block.Value").hr, S_OK);

  // Unregistered, the class shows nothing; registered again (a reload), its new tree shows.
  ComPtr<IOPCTKMemoryBranch> shown;
  // While the registered root is in the tree, GetClassRoot hands it out with S_OK.
  EXPECT_EQ(instance->GetClassRoot(shown.ReleaseAndGetAddressOf()), S_OK);
  // Removing the template root unregisters the class as well: GetClassRoot then answers S_FALSE,
  // and UnregisterClass afterwards finds nothing to remove.
  EXPECT_EQ(tree.as->RemoveNode(tree.templateRoot.Get()), S_OK);
  EXPECT_EQ(instance->GetClassRoot(shown.ReleaseAndGetAddressOf()), S_FALSE);
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev2.Block.Value").hr, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(tree.as->UnregisterClass(u"Template1FoldersRoot", 5), E_INVALIDARG);
  auto reloaded = MakeNode(tree.as.Get(), u"T1", nullptr);
  auto block = MakeNode(tree.as.Get(), u"Block", reloaded.Get());
  MakeItem(tree.as.Get(), u"Fresh", block.Get());
  // A new root registered under the same name and ID serves every existing instance without
  // attaching them again, so Fresh appears and the old Value is gone.
  ASSERT_EQ(tree.as->RegisterClass(u"Template1FoldersRoot", 5, reloaded.Get()), S_OK);
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev2.Block.Fresh").hr, S_OK);
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev2.Block.Value").hr, OPC_E_UNKNOWNITEMID);

  // A class that shows itself ends instead of recursing for ever.
  ASSERT_EQ(tree.as->AttachClass(reloaded.Get(), u"Template1FoldersRoot", 5, nullptr), S_OK);
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev2.Block.Fresh").hr, S_OK);
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev2.Nothing").hr, OPC_E_UNKNOWNITEMID);
  std::vector<COPCBrowseElement> children;
  COPCBranchPos dev2;
  ASSERT_EQ(tree.as->BrowseTo(u"Line1.Dev2", &dev2), S_OK);
  ASSERT_EQ(tree.as->BrowseChildren(dev2, OPCTK_BROWSE_ALL, &children), S_OK);
  // Browsing Dev2 lists Block only once, even though the class also shows itself below its own
  // root.
  EXPECT_EQ(Names(children), (std::vector<std::string>{"Block"}));
  // Shown again below one of its own branches, the class leads down for ever: a flat listing
  // goes a bounded way down and ends.
  ASSERT_EQ(tree.as->AttachClass(block.Get(), u"Template1FoldersRoot", 5, nullptr), S_OK);
  // With the class attached below Block as well, each Block holds another instance, so the lookup
  // can descend Block after Block.
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev2.Block.Block.Block.Fresh").hr, S_OK);
  std::vector<WString> ids;
  // No name, type or rights filter, so only the depth limit ends the listing.
  ASSERT_EQ(tree.as->BrowseItemIDs(dev2, OPCTK_BROWSE_TYPE_FLAT, u"", VT_EMPTY, 0, &ids), S_OK);
  EXPECT_EQ(ids.size(), 8u);  // Block.Fresh, Block.Block.Fresh, ... through eight instances
  EXPECT_EQ(WideToUtf8(ids.front()), "Line1.Dev2.Block.Fresh");
  EXPECT_EQ(WideToUtf8(ids.back()), "Line1.Dev2.Block.Block.Block.Block.Block.Block.Block.Block.Fresh");

  // Removing an instance takes the class out from below the branch.
  ComPtr<IOPCTKMemoryNode> instanceNode;
  // The instance's node interface lets it be removed like any other node.
  ASSERT_EQ(instance->QueryInterface(IOPCTKMemoryNode::kIID, instanceNode.ReleaseAndGetVoidAddressOf()), S_OK);
  EXPECT_EQ(tree.as->RemoveNode(instanceNode.Get()), S_OK);
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev1.Block.Own").hr, S_OK);
  // Renaming Dev1's own Block out of the way shows that the template's Block is no longer below
  // Dev1: Fresh does not resolve there.
  EXPECT_EQ(ownBlock->SetName(u"Mine"), S_OK);
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev1.Block.Fresh").hr, OPC_E_UNKNOWNITEMID);
}

// --- Browsing ---

namespace {

// Line1 { Dev1 { Block { Other, Value }, Status }, Dev2 (template: Block2 { X }) }, Hidden
// (not browsable) { Secret }, TopItem.
struct BrowseTree {
  // Members are initialized in declaration order, so the root is taken after the address space is
  // made.
  ComPtr<COPCMemoryAS> as = MakeAS();
  ComPtr<IOPCTKMemoryBranch> root = Root(as.Get());
  ComPtr<COPCMemoryFolder> line, dev1, dev2, block, hidden, templateRoot;

  BrowseTree() {
    line = MakeNode(as.Get(), u"Line1", root.Get());
    dev1 = MakeNode(as.Get(), u"Dev1", line.Get());
    block = MakeNode(as.Get(), u"Block", dev1.Get());
    MakeItem(as.Get(), u"Value", block.Get(), VT_R4, OPC_READABLE | OPC_WRITEABLE);
    MakeItem(as.Get(), u"Other", block.Get(), VT_ARRAY | VT_I2);
    MakeItem(as.Get(), u"Status", dev1.Get(), VT_BOOL);
    dev2 = MakeNode(as.Get(), u"Dev2", line.Get());
    // The template root has no parent; Block2 reaches the tree only through the instance on Dev2.
    templateRoot = MakeNode(as.Get(), u"T", nullptr);
    auto block2 = MakeNode(as.Get(), u"Block2", templateRoot.Get());
    MakeItem(as.Get(), u"X", block2.Get(), VT_I4, OPC_WRITEABLE);
    EXPECT_EQ(as->RegisterClass(u"Template2FoldersRoot", 9, templateRoot.Get()), S_OK);
    EXPECT_EQ(as->AttachClass(dev2.Get(), u"Template2FoldersRoot", 9, nullptr), S_OK);
    hidden = MakeNode(as.Get(), u"Hidden", root.Get());
    // Hidden is left out of browsing, while its item still resolves by ID, as the browse test
    // checks.
    EXPECT_EQ(hidden->SetBrowsable(FALSE), S_OK);
    MakeItem(as.Get(), u"Secret", hidden.Get());
    MakeItem(as.Get(), u"TopItem", root.Get());
  }

  // The child names at a position, expecting BrowseChildren to succeed.
  std::vector<std::string> Children(const COPCBranchPos& position, DWORD filter) {
    std::vector<COPCBrowseElement> children;
    EXPECT_EQ(as->BrowseChildren(position, filter, &children), S_OK);
    return Names(children);
  }
  // The item ID of a position, expecting success; at the root it is empty.
  std::string ItemID(const COPCBranchPos& position) {
    WString itemID;
    EXPECT_EQ(as->GetPositionItemID(position, &itemID), S_OK);
    return WideToUtf8(itemID);
  }
};

}  // namespace

TEST(MemoryASBrowseTest, ChildrenParentsAndItemIDsOfPositions) {
  BrowseTree tree;
  COPCBranchPos at;
  ASSERT_EQ(tree.as->GetRootPosition(&at), S_OK);
  // BROWSE_ALL lists branches and leaves together, sorted, with Hidden left out.
  EXPECT_EQ(tree.Children(at, OPCTK_BROWSE_ALL), (std::vector<std::string>{"Line1", "TopItem"}));
  EXPECT_EQ(tree.Children(at, OPCTK_BROWSE_BRANCHES), (std::vector<std::string>{"Line1"}));
  EXPECT_EQ(tree.Children(at, OPCTK_BROWSE_LEAVES), (std::vector<std::string>{"TopItem"}));
  std::vector<COPCBrowseElement> children;
  EXPECT_EQ(tree.as->BrowseChildren(at, 0, &children), E_INVALIDARG);
  EXPECT_EQ(tree.as->BrowseChildren(at, 4, &children), E_INVALIDARG);
  COPCBranchPos up;
  // The root has no parent, so BrowseUp fails there.
  EXPECT_EQ(tree.as->BrowseUp(at, &up), E_FAIL);
  EXPECT_EQ(tree.ItemID(at), "");

  // Down by name (any case), the item IDs of the position and of its children.
  ASSERT_EQ(tree.as->BrowseDown(at, u"line1", &at), S_OK);
  ASSERT_EQ(tree.as->BrowseDown(at, u"Dev1", &at), S_OK);
  ASSERT_EQ(tree.as->BrowseChildren(at, OPCTK_BROWSE_ALL, &children), S_OK);
  ASSERT_EQ(Names(children), (std::vector<std::string>{"Block", "Status"}));
  // Block is a branch with children; Status is a leaf item whose rights, given no rights when it
  // was made, are readable only.
  EXPECT_FALSE(children[0].m_IsItem);
  EXPECT_TRUE(children[0].m_HasChildren);
  EXPECT_EQ(WideToUtf8(children[0].m_ItemID), "Line1.Dev1.Block");
  EXPECT_TRUE(children[1].m_IsItem);
  EXPECT_FALSE(children[1].m_HasChildren);
  EXPECT_EQ(children[1].m_CanonicalType, VT_BOOL);
  EXPECT_EQ(children[1].m_AccessRights, OPC_READABLE);
  COPCBranchPos refused;
  EXPECT_EQ(tree.as->BrowseDown(at, u"Status", &refused), E_INVALIDARG);  // a leaf
  EXPECT_EQ(tree.as->BrowseDown(at, u"Nothing", &refused), E_INVALIDARG);
  ASSERT_EQ(tree.as->BrowseDown(at, u"BLOCK", &at), S_OK);
  EXPECT_EQ(tree.ItemID(at), "Line1.Dev1.Block");
  WString itemID;
  EXPECT_EQ(tree.as->GetChildItemID(at, u"value", &itemID), S_OK);
  EXPECT_EQ(itemID, u"Line1.Dev1.Block.Value");
  // An empty child name gives the position's own item ID.
  EXPECT_EQ(tree.as->GetChildItemID(at, u"", &itemID), S_OK);
  EXPECT_EQ(itemID, u"Line1.Dev1.Block");
  EXPECT_EQ(tree.as->GetChildItemID(at, u"Nothing", &itemID), E_INVALIDARG);

  // Up, and up again to the root.
  ASSERT_EQ(tree.as->BrowseUp(at, &up), S_OK);
  EXPECT_EQ(tree.ItemID(up), "Line1.Dev1");
  ASSERT_EQ(tree.as->BrowseUp(up, &up), S_OK);
  // Two more steps up, from Dev1 to Line1 and from Line1 to the root.
  ASSERT_EQ(tree.as->BrowseUp(up, &up), S_OK);
  EXPECT_TRUE(up.IsRoot());

  // Through a class instance: its children are the device's; up skips the instance.
  COPCBranchPos dev2;
  ASSERT_EQ(tree.as->BrowseTo(u"LINE1.dev2", &dev2), S_OK);
  // Dev2's children are those of the template root; the instance node is not listed itself.
  EXPECT_EQ(tree.Children(dev2, OPCTK_BROWSE_ALL), (std::vector<std::string>{"Block2"}));
  COPCBranchPos block2;
  ASSERT_EQ(tree.as->BrowseDown(dev2, u"Block2", &block2), S_OK);
  // The item ID follows the device path and the template's branch name, without the template
  // root's name T.
  EXPECT_EQ(tree.ItemID(block2), "Line1.Dev2.Block2");
  EXPECT_EQ(tree.Children(block2, OPCTK_BROWSE_LEAVES), (std::vector<std::string>{"X"}));
  ASSERT_EQ(tree.as->BrowseUp(block2, &up), S_OK);
  EXPECT_EQ(tree.ItemID(up), "Line1.Dev2");

  // A hidden folder is out of browsing, though its items resolve.
  EXPECT_EQ(tree.as->BrowseTo(u"Hidden", &refused), E_INVALIDARG);
  EXPECT_EQ(tree.as->BrowseDown(COPCBranchPos(), u"Hidden", &refused), E_INVALIDARG);
  EXPECT_EQ(Lookup(tree.as.Get(), "Hidden.Secret").hr, S_OK);
  EXPECT_EQ(tree.as->BrowseTo(u"Line1.Dev1.Status", &refused), E_INVALIDARG);  // a leaf
  EXPECT_EQ(tree.as->BrowseTo(u"Line1..Dev1", &refused), E_INVALIDARG);
  // An empty path gives the root position.
  EXPECT_EQ(tree.as->BrowseTo(u"", &refused), S_OK);
  EXPECT_TRUE(refused.IsRoot());

  // Items have no access paths here.
  std::vector<WString> paths{u"stale"};
  // S_FALSE with an emptied list: the item exists but has no access paths, and the stale entry
  // shows that the list is cleared.
  EXPECT_EQ(tree.as->BrowseAccessPaths(u"Line1.Dev1.Status", &paths), S_FALSE);
  EXPECT_TRUE(paths.empty());
  // A branch is not an item, and a malformed ID is told apart from an unknown one.
  EXPECT_EQ(tree.as->BrowseAccessPaths(u"Line1.Dev1", &paths), OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(tree.as->BrowseAccessPaths(u"Line1.", &paths), OPC_E_INVALIDITEMID);

  // A position whose nodes left the tree is refused.
  ASSERT_EQ(tree.as->RemoveNode(tree.dev1.Get()), S_OK);
  EXPECT_EQ(tree.as->BrowseUp(at, &up), E_FAIL);
  EXPECT_EQ(tree.as->BrowseChildren(at, OPCTK_BROWSE_ALL, &children), E_FAIL);
  EXPECT_EQ(tree.as->GetPositionItemID(at, &itemID), E_FAIL);
  // So is a position through an instance whose class has gone.
  ASSERT_EQ(tree.as->UnregisterClass(u"Template2FoldersRoot", 9), S_OK);
  EXPECT_EQ(tree.as->BrowseChildren(block2, OPCTK_BROWSE_ALL, &children), E_FAIL);
}

TEST(MemoryASBrowseTest, BrowseItemIDsListsBranchesLeavesOrEveryLeafBelowThroughTheFilters) {
  BrowseTree tree;
  auto browse = [&](const COPCBranchPos& at, DWORD type, const char16_t* filter,
                    VARTYPE typeFilter, DWORD rights) {
    std::vector<WString> ids;
    EXPECT_EQ(tree.as->BrowseItemIDs(at, type, filter, typeFilter, rights, &ids), S_OK);
    return Texts(ids);
  };
  COPCBranchPos root;
  using V = std::vector<std::string>;
  // Flat from the root: every leaf below, sorted by full ID, including the leaf through the
  // instance and leaving out the hidden Secret.
  EXPECT_EQ(browse(root, OPCTK_BROWSE_TYPE_FLAT, u"", VT_EMPTY, 0),
            (V{"Line1.Dev1.Block.Other", "Line1.Dev1.Block.Value", "Line1.Dev1.Status",
               "Line1.Dev2.Block2.X", "TopItem"}));
  // The pattern is matched against the whole ID: the first * spans Line1.Dev2, dots included, and
  // ? needs a one-character last name, which only X has.
  EXPECT_EQ(browse(root, OPCTK_BROWSE_TYPE_FLAT, u"*.Block*.?", VT_EMPTY, 0),
            (V{"Line1.Dev2.Block2.X"}));
  // The rights filter keeps leaves that are writable, Value and X, and drops the readable-only
  // ones.
  EXPECT_EQ(browse(root, OPCTK_BROWSE_TYPE_FLAT, u"", VT_EMPTY, OPC_WRITEABLE),
            (V{"Line1.Dev1.Block.Value", "Line1.Dev2.Block2.X"}));
  // The type filter keeps leaves whose type converts: an array does not become a number.
  EXPECT_EQ(browse(root, OPCTK_BROWSE_TYPE_FLAT, u"Line1.Dev1*", VT_R8, 0),
            (V{"Line1.Dev1.Block.Value", "Line1.Dev1.Status"}));
  COPCBranchPos dev1;
  ASSERT_EQ(tree.as->BrowseTo(u"Line1.Dev1", &dev1), S_OK);
  // BRANCH and LEAF list only the direct children, by name and not by full ID.
  EXPECT_EQ(browse(dev1, OPCTK_BROWSE_TYPE_BRANCH, u"", VT_EMPTY, 0), (V{"Block"}));
  EXPECT_EQ(browse(dev1, OPCTK_BROWSE_TYPE_LEAF, u"", VT_EMPTY, 0), (V{"Status"}));
  // The S matches s without regard to case and t lies within a-u, so the plain range keeps Status
  // and the negated range drops it.
  EXPECT_EQ(browse(dev1, OPCTK_BROWSE_TYPE_LEAF, u"s[a-u]*", VT_EMPTY, 0), (V{"Status"}));
  EXPECT_EQ(browse(dev1, OPCTK_BROWSE_TYPE_LEAF, u"s[!a-u]*", VT_EMPTY, 0), (V{}));
  std::vector<WString> ids;
  // A browse type of 4 and a pattern with an unclosed bracket are both refused.
  EXPECT_EQ(tree.as->BrowseItemIDs(dev1, 4, u"", VT_EMPTY, 0, &ids), E_INVALIDARG);
  EXPECT_EQ(tree.as->BrowseItemIDs(dev1, OPCTK_BROWSE_TYPE_LEAF, u"[ab", VT_EMPTY, 0, &ids),
            E_INVALIDARG);
}

TEST(MemoryASBrowseTest, NamePatterns) {
  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    HRESULT expected;
  };
  // Case does not matter; # matches the final 1 of Pump1, while Pump## needs one more character
  // than the text has. After an opening bracket ] is a literal ], and * inside brackets is a
  // literal *. In the long case the text has no c, so the match must fail, however many ways the
  // stars could split the a's.
  const Case cases[] = {
      {u"Pump1", u"", S_OK},          {u"Pump1", u"*", S_OK},
      {u"Pump1", u"pump#", S_OK},     {u"Pump1", u"Pump##", S_FALSE},
      {u"Pump1", u"P?mp1", S_OK},     {u"Pump1", u"P?mp", S_FALSE},
      {u"Pump1", u"*1", S_OK},        {u"Pump10", u"*1", S_FALSE},
      {u"a.b.c", u"*.*.*", S_OK},     {u"a.b", u"*.*.*", S_FALSE},
      {u"Pump1", u"[mnop]ump1", S_OK}, {u"Pump1", u"[!p]ump1", S_FALSE},
      {u"x]y", u"x[]]y", S_OK},       {u"x*y", u"x[*]y", S_OK},
      {u"xzy", u"x[*]y", S_FALSE},    {u"", u"*", S_OK},
      {u"", u"?", S_FALSE},           {u"abc", u"[a", E_INVALIDARG},
      {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", u"*a*a*a*a*a*a*a*a*a*a*a*c", S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text) + " ~ " + WideToUtf8(c.pattern));
    EXPECT_EQ(MatchNamePattern(c.text, c.pattern), c.expected);
  }
}

// Five items and one branch in one folder, browsed page by page through continuation points.
TEST(MemoryASBrowseTest, BrowseHandsOutElementsInPiecesWithContinuationPoints) {
  auto as = MakeAS();
  auto root = Root(as.Get());
  auto folder = MakeNode(as.Get(), u"F", root.Get());
  // Made out of order; the listing must come back sorted.
  for (const char* name : {"E", "C", "A", "D", "B"}) MakeItem(as.Get(), W(name), folder.Get());
  MakeNode(as.Get(), u"Sub", folder.Get());

  std::vector<COPCBrowseElement> elements;
  BOOL more = FALSE;
  WString point;
  std::vector<std::string> seen;
  int calls = 0;
  do {
    // At most two elements per call; with filter 3 only the items come back, not Sub, and point
    // carries the listing on from where the last call stopped.
    ASSERT_EQ(as->Browse(u"f", &point, 2, 3, u"", u"", &more, &elements), S_OK);
    for (const std::string& name : Names(elements)) seen.push_back(name);
    EXPECT_EQ(more != FALSE, !point.empty());
    ++calls;
  } while (more && calls < 10);
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  // Five items two at a time make pages of 2, 2 and 1, so three calls.
  EXPECT_EQ(calls, 3);

  // Branches only, all at once; names filtered.
  point.clear();
  ASSERT_EQ(as->Browse(u"F", &point, 0, 2, u"", u"", &more, &elements), S_OK);
  EXPECT_EQ(Names(elements), (std::vector<std::string>{"Sub"}));
  EXPECT_FALSE(elements[0].m_IsItem);
  ASSERT_EQ(as->Browse(u"F", &point, 0, 1, u"[a-c]", u"", &more, &elements), S_OK);
  EXPECT_EQ(Names(elements), (std::vector<std::string>{"A", "B", "C"}));
  // An empty path browses the root.
  ASSERT_EQ(as->Browse(u"", &point, 0, 1, u"", u"", &more, &elements), S_OK);
  EXPECT_EQ(Names(elements), (std::vector<std::string>{"F"}));
  ASSERT_EQ(as->Browse(u"F.A", &point, 0, 1, u"", u"", &more, &elements), S_OK);  // a leaf
  EXPECT_TRUE(elements.empty());

  // A point only continues the listing it came from.
  point.clear();
  // A fresh point after the first page of two; the variants below differ from it or are no point
  // at all.
  ASSERT_EQ(as->Browse(u"F", &point, 2, 3, u"", u"", &more, &elements), S_OK);
  ASSERT_EQ(WideToUtf8(point), "2:C");
  for (const char16_t* bad : {u"junk", u"9:Z", u"2:X", u"0:A", u":C", u"2"}) {
    WString copy = bad;
    EXPECT_EQ(as->Browse(u"F", &copy, 2, 3, u"", u"", &more, &elements),
              OPC_E_INVALIDCONTINUATIONPOINT) << WideToUtf8(bad);
  }
  // Removing C, which the point names, makes the same point invalid.
  WString stale = point;
  ComPtr<IOPCTKMemoryNode> c;
  ASSERT_EQ(folder->FindChild(u"C", c.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(folder->RemoveChild(c.Get()), S_OK);
  EXPECT_EQ(as->Browse(u"F", &stale, 2, 3, u"", u"", &more, &elements),
            OPC_E_INVALIDCONTINUATIONPOINT);

  EXPECT_EQ(as->Browse(u"F", &point, 0, 4, u"", u"", &more, &elements), E_INVALIDARG);
  point.clear();
  EXPECT_EQ(as->Browse(u"F", &point, 0, 1, u"[x", u"", &more, &elements), E_INVALIDARG);
  EXPECT_EQ(as->Browse(u"G", &point, 0, 1, u"", u"", &more, &elements), OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(as->Browse(u"F.", &point, 0, 1, u"", u"", &more, &elements), OPC_E_INVALIDITEMID);
  // A folder left out of browsing cannot be browsed by path either.
  ASSERT_EQ(folder->SetBrowsable(FALSE), S_OK);
  EXPECT_EQ(as->Browse(u"F", &point, 0, 1, u"", u"", &more, &elements), OPC_E_UNKNOWNITEMID);
}

TEST(MemoryASBrowseTest, ShowPropertyNodesPresentsPropertiesAsLeavesBelowEachLeaf) {
  BrowseTree tree;
  COPCBranchPos block;
  ASSERT_EQ(tree.as->BrowseTo(u"Line1.Dev1.Block", &block), S_OK);
  COPCBranchPos refused;
  // By default a leaf is not a branch: BrowseDown refuses it and no branches are listed below
  // Block.
  EXPECT_EQ(tree.as->BrowseDown(block, u"Value", &refused), E_INVALIDARG);
  EXPECT_EQ(tree.Children(block, OPCTK_BROWSE_BRANCHES), (std::vector<std::string>{}));

  // Turned on, each leaf can be browsed as a node whose children are its properties.
  ASSERT_EQ(tree.as->SetShowPropertyNodes(TRUE), S_OK);
  // Each leaf is listed as an item with children, also among branches.
  std::vector<COPCBrowseElement> children;
  ASSERT_EQ(tree.as->BrowseChildren(block, OPCTK_BROWSE_BRANCHES, &children), S_OK);
  ASSERT_EQ(Names(children), (std::vector<std::string>{"Other", "Value"}));
  EXPECT_TRUE(children[1].m_IsItem);
  EXPECT_TRUE(children[1].m_HasChildren);

  COPCBranchPos value;
  ASSERT_EQ(tree.as->BrowseDown(block, u"Value", &value), S_OK);
  // The position below a leaf is a custom position, not a branch of the tree.
  EXPECT_TRUE(value.IsCustom());
  EXPECT_EQ(tree.ItemID(value), "Line1.Dev1.Block.Value");
  ASSERT_EQ(tree.as->BrowseChildren(value, OPCTK_BROWSE_ALL, &children), S_OK);
  // Only the properties that have item IDs are listed, in this order; each one's ID is the leaf's
  // ID plus the property name.
  EXPECT_EQ(Names(children),
            (std::vector<std::string>{"ItemID", "Name", "UsageCnt", "DataTypeStr", "DataExpired"}));
  EXPECT_EQ(WideToUtf8(children[0].m_ItemID), "Line1.Dev1.Block.Value.ItemID");
  EXPECT_EQ(children[2].m_CanonicalType, VT_I4);
  EXPECT_EQ(tree.Children(value, OPCTK_BROWSE_BRANCHES), (std::vector<std::string>{}));
  WString itemID;
  EXPECT_EQ(tree.as->GetChildItemID(value, u"name", &itemID), S_OK);
  EXPECT_EQ(itemID, u"Line1.Dev1.Block.Value.Name");
  // Properties are leaves, so they cannot be browsed into.
  EXPECT_EQ(tree.as->BrowseDown(value, u"Name", &refused), E_INVALIDARG);
  COPCBranchPos up;
  // Up from the leaf position returns to its folder.
  ASSERT_EQ(tree.as->BrowseUp(value, &up), S_OK);
  EXPECT_EQ(tree.ItemID(up), "Line1.Dev1.Block");
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev1.Block.Value.UsageCnt").propertyId, 5002u);

  std::vector<COPCBrowseElement> elements;
  WString point;
  BOOL more = FALSE;
  // Browse by path reaches the same property list, here filtered by name.
  ASSERT_EQ(tree.as->Browse(u"Line1.Dev1.Block.Value", &point, 0, 3, u"Data*", u"", &more, &elements), S_OK);
  EXPECT_EQ(Names(elements), (std::vector<std::string>{"DataTypeStr", "DataExpired"}));
  std::vector<WString> ids;
  ASSERT_EQ(tree.as->BrowseItemIDs(value, OPCTK_BROWSE_TYPE_FLAT, u"*Name", VT_EMPTY, 0, &ids), S_OK);
  EXPECT_EQ(Texts(ids), (std::vector<std::string>{"Line1.Dev1.Block.Value.Name"}));

  // Turned off again, the custom position no longer browses.
  ASSERT_EQ(tree.as->SetShowPropertyNodes(FALSE), S_OK);
  EXPECT_EQ(tree.as->BrowseChildren(value, OPCTK_BROWSE_ALL, &children), E_FAIL);
}

// --- The counter branch ---

TEST(MemoryASCountersTest, CounterBranchHoldsTheCountersThatExistAndShowsOnlyWhenAsked) {
  // Counters are process-wide; both exist before the branch is built, and one has a name that
  // contains delimiters.
  GetProcessCounter("test.MemoryAS.Counter").Set(42);
  GetProcessCounter("MemoryASTestPlainName");
  auto as = MakeAS();
  // FALSE builds the branch hidden: it resolves by ID but does not show at the root.
  ASSERT_EQ(as->BuildCounterBranch(FALSE), S_OK);
  std::vector<COPCBrowseElement> children;
  ASSERT_EQ(as->BrowseChildren(COPCBranchPos(), OPCTK_BROWSE_ALL, &children), S_OK);
  EXPECT_TRUE(children.empty());
  // The delimiter of a counter's name becomes "_".
  EXPECT_EQ(Lookup(as.Get(), "_Counters.test_MemoryAS_Counter").hr, S_OK);
  EXPECT_EQ(Lookup(as.Get(), "_Counters.MemoryASTestPlainName").hr, S_OK);

  // Its tag reads the counter.
  enginetest::Engine engine({}, 0);
  ComPtr<enginetest::TestConfiguration> configuration;
  ASSERT_EQ(CreateComObject(&configuration, static_cast<IOPCTKAddressSpace*>(as.Get())), S_OK);
  ASSERT_EQ(engine.scanner->SetConfiguration(configuration.Get()), S_OK);
  ComPtr<IOPCTKTag> tag;
  ASSERT_EQ(engine.scanner->RequestTag(u"_Counters.test_MemoryAS_Counter", u"", tag.ReleaseAndGetAddressOf()), S_OK);
  // The tag for a counter is an internal counter tag, with VT_R8 as its canonical type.
  ASSERT_NE(dynamic_cast<COPCInternalCounterTag*>(tag.Get()), nullptr);
  VARTYPE type = VT_EMPTY;
  EXPECT_EQ(tag->GetCanonicalType(&type), S_OK);
  EXPECT_EQ(type, VT_R8);
  IOPCTKTag* tags[] = {tag.Get()};
  const DWORD valueId = 0;
  ComVariant value;
  WORD quality = 0;
  FILETIME timeStamp{};
  HRESULT error = E_FAIL;
  // Reads the single tag through the scanner with value ID 0; the value is the 42 set on the
  // counter above.
  ASSERT_EQ(engine.scanner->Read(1, tags, &valueId, value.GetAddress(), &quality, &timeStamp, &error), S_OK);
  EXPECT_EQ(error, S_OK);
  EXPECT_EQ(quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(value.Get().vt, VT_R8);
  EXPECT_EQ(value.Get().dblVal, 42.0);
  EXPECT_EQ(engine.scanner->ReleaseTag(tag.Get()), S_OK);

  // Built again, visible: counters made since then are in it.
  GetProcessCounter("test.MemoryAS.Later");
  // Rebuilding takes in the counters created since the first build, and TRUE makes the branch
  // visible at the root.
  ASSERT_EQ(as->BuildCounterBranch(TRUE), S_OK);
  ASSERT_EQ(as->BrowseChildren(COPCBranchPos(), OPCTK_BROWSE_ALL, &children), S_OK);
  EXPECT_EQ(Names(children), (std::vector<std::string>{"_Counters"}));
  EXPECT_EQ(Lookup(as.Get(), "_Counters.test_MemoryAS_Later").hr, S_OK);
}

// --- The tree lock ---

TEST(MemoryTreeLockTest, ReadersShareWritersExcludeAndHoldsNest) {
  COPCMemoryTreeLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // Each reader takes the read lock twice, records the largest number of readers inside at once,
    // and waits for the release flag.
    readers.emplace_back([&] {
      CTreeReadLock hold(lock);
      CTreeReadLock again(lock);  // re-entrant
      const int now = ++inside;
      int seen = most.load();
      // Raises most to now unless another thread has already stored a larger value;
      // compare_exchange_weak reloads seen on each failure.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      while (!release.load()) std::this_thread::yield();
      --inside;
    });
  }
  // All three readers hold the lock at once.
  EXPECT_TRUE(WaitUntil([&] { return most.load() == 3; }));

  std::atomic<bool> written{false};
  // The writer can take its hold only once all readers have left.
  std::thread writer([&] {
    CTreeWriteLock hold(lock);
    EXPECT_EQ(inside.load(), 0);  // no reader inside while it writes
    {
      // Inside its own write hold the writer may take the write lock again and a read lock as
      // well.
      CTreeWriteLock again(lock);
      CTreeReadLock read(lock);  // reads nest in its own write
      EXPECT_TRUE(lock.IsWriteHeld());
    }
    written = true;
  });
  // A reader that already holds the lock may take it again while the writer waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // After 20 ms the writer has still not run, since the readers have not let go.
  EXPECT_FALSE(written.load());
  release = true;
  for (std::thread& reader : readers) reader.join();
  writer.join();
  EXPECT_TRUE(written.load());
  // Every hold ended with its scope, so the lock is free.
  EXPECT_FALSE(lock.IsHeld());
}

// --- Concurrency: one thread changes the tree while others resolve, browse and make tags ---

TEST(MemoryASConcurrencyTest, AWriterAndReadersShareTheTree) {
  TemplateTree tree;
  enginetest::Settings settings;
  settings.dormantTime = 0;  // released tags go at once, so tags are made again and again
  enginetest::Engine engine(settings, 0);
  ComPtr<enginetest::TestConfiguration> configuration;
  ASSERT_EQ(CreateComObject(&configuration, static_cast<IOPCTKAddressSpace*>(tree.as.Get())), S_OK);
  ASSERT_EQ(engine.scanner->SetConfiguration(configuration.Get()), S_OK);

  constexpr int kRounds = 150;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each round builds Dev3 apart from the tree, adds it below Line1, attaches the class, renames
    // Block3 to Renamed on odd rounds, and removes it again.
    for (int round = 0; round < kRounds; ++round) {
      auto device = MakeNode<RecordingFolder>(tree.as.Get(), u"Dev3", nullptr);
      auto folder = MakeNode(tree.as.Get(), u"Block3", device.Get());
      MakeItem(tree.as.Get(), u"Value", folder.Get());
      EXPECT_EQ(tree.line->AddChild(device.Get()), S_OK);
      EXPECT_EQ(tree.as->AttachClass(device.Get(), u"Template1FoldersRoot", 5, nullptr), S_OK);
      EXPECT_EQ(folder->SetName(round % 2 == 0 ? u"Block3" : u"Renamed"), S_OK);
      EXPECT_EQ(tree.as->RemoveNode(device.Get()), S_OK);
      // The device records what it was notified with; each round must show exactly FALSE and then
      // TRUE.
      EXPECT_EQ(device->Notifications(), (std::vector<BOOL>{FALSE, TRUE}));
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        // Dev3's Block comes from the class instance, so the lookup succeeds or finds nothing,
        // depending on where the writer is in its round.
        const HRESULT hr = Lookup(tree.as.Get(), "Line1.Dev3.Block.Value").hr;
        EXPECT_TRUE(hr == S_OK || hr == OPC_E_UNKNOWNITEMID);
        DWORD count = 0;
        DWORD* propertyIds = nullptr;
        LPWSTR* descriptions = nullptr;
        VARTYPE* types = nullptr;
        const HRESULT queried = tree.as->QueryAvailableProperties(
            u"Line1.Dev3.Block3.Value", &count, &propertyIds, &descriptions, &types);
        EXPECT_TRUE(queried == S_OK || queried == OPC_E_UNKNOWNITEMID);
        // The three arrays and each description string are freed with CoTaskMemFree; on failure
        // count stays 0 and only the array pointers are freed.
        for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
        CoTaskMemFree(propertyIds);
        CoTaskMemFree(descriptions);
        CoTaskMemFree(types);
        std::vector<WString> ids;
        EXPECT_EQ(tree.as->BrowseItemIDs(COPCBranchPos(), OPCTK_BROWSE_TYPE_FLAT, u"", VT_EMPTY, 0, &ids), S_OK);
        COPCBranchPos at;
        if (tree.as->BrowseTo(u"Line1.Dev3", &at) == S_OK) {
          std::vector<COPCBrowseElement> children;
          const HRESULT listed = tree.as->BrowseChildren(at, OPCTK_BROWSE_ALL, &children);
          EXPECT_TRUE(listed == S_OK || listed == E_FAIL);  // E_FAIL: gone meanwhile
        }
        ComPtr<IOPCTKTag> tag;
        // Reader 0 asks for the Dev3 item that comes and goes; the others ask for Dev1's item
        // through the instance, which stays.
        const char16_t* itemID = r == 0 ? u"Line1.Dev3.Block3.Value" : u"Line1.Dev1.Block.Value";
        const HRESULT requested = engine.scanner->RequestTag(itemID, u"", tag.ReleaseAndGetAddressOf());
        EXPECT_TRUE(requested == S_OK || requested == OPC_E_UNKNOWNITEMID);
        if (requested == S_OK) {
          WString channel;
          EXPECT_EQ(tag->GetChannelName(&channel), S_OK);
          EXPECT_EQ(engine.scanner->ReleaseTag(tag.Get()), S_OK);
        }
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  // The last round removed Dev3, so its items are gone, while Dev1 is untouched.
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev3.Block.Value").hr, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(Lookup(tree.as.Get(), "Line1.Dev1.Block.Value").hr, S_OK);
}
