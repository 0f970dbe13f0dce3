// The Modbus address space: the driver's nodes in its tree (a device's port is its parent node,
// Modbus tags for the driver's data items only), and the tree built from a configuration
// database and updated from it: every table placed, templates instantiated with their base
// addresses, failure isolation, deletions, rewritten rows and rows that arrive in any order.
#include "zudaravid/runtime/modbusrtumemoryas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/trace.h"
#include "runtimelib/opcaccessrights.h"
#include "runtimelib/opcmemorytag.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/zudaravid/runtime/modbusrtuconfigdb.h"
#include "zudaravid/runtime/modbusrtutag.h"
#include "tests/zudaravid/runtime/modbusrtutree.h"

namespace {

using zvtest::AddDevice;
using zvtest::AddPort;
using zvtest::ItemSetup;
using zvtest::MakeItem;

// Fixture that gives each test a fresh address space and its root branch. SetUp asserts on both,
// so no test body runs with a null `as` or `root`.
class ModbusTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateComObject(&as), S_OK);
    ASSERT_EQ(as->GetRoot(root.ReleaseAndGetAddressOf()), S_OK);
  }
  ComPtr<CZudaraVidMemoryAS> as;
  ComPtr<IOPCTKMemoryBranch> root;
};

// A port that tells when it goes.
class WatchedPort : public CZudaraVidPort {
 public:
  // Sets the flag the test points at, so a test can see exactly when the last reference to the
  // port is dropped. A port whose `destroyed` was never set writes nothing.
  ~WatchedPort() override {
    if (destroyed != nullptr) *destroyed = true;
  }
  bool* destroyed = nullptr;
};

// Three `GetPort` outcomes. A device under a port returns that port. A device under a plain folder
// returns `E_NOINTERFACE`. Once the port has left the tree and been released, the device returns
// `E_FAIL`, which shows the device holds no reference that keeps its port alive.
TEST_F(ModbusTreeTest, ADevicesPortIsItsParentAndIsNotKeptByIt) {
  bool destroyed = false;
  // The port is built by hand rather than with `AddPort`, so the test holds it as a `WatchedPort`
  // and can hook its destructor.
  ComPtr<WatchedPort> port;
  ASSERT_EQ(CreateComObject(&port), S_OK);
  // Hooked before anything can release the port, so the destruction cannot go unseen.
  port->destroyed = &destroyed;
  ASSERT_EQ(port->SetName(u"P"), S_OK);
  ASSERT_EQ(port->SetAddressSpace(as.Get()), S_OK);
  ASSERT_EQ(root->AddChild(port.Get()), S_OK);
  auto device = AddDevice(as.Get(), port.Get(), u"D");
  ASSERT_TRUE(device);

  ComPtr<IZudaraVidPort> found;
  ASSERT_EQ(device->GetPort(found.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(IsSameObject(found.Get(), port->GetUnknown()));
  // Drops the reference `GetPort` returned. Without this, `found` would keep the port alive and
  // `destroyed` would stay false further down.
  found = nullptr;

  // Below a folder that is no port.
  ComPtr<CModbusOPCFolder> folder;
  ASSERT_EQ(CreateComObject(&folder), S_OK);
  ASSERT_EQ(folder->SetName(u"F"), S_OK);
  ASSERT_EQ(root->AddChild(folder.Get()), S_OK);
  // The same name "D" is accepted under a different parent. What fails is only the port lookup,
  // not the placement.
  auto misplaced = AddDevice(as.Get(), folder.Get(), u"D");
  ASSERT_TRUE(misplaced);
  EXPECT_EQ(misplaced->GetPort(found.ReleaseAndGetAddressOf()), E_NOINTERFACE);

  // The port leaves the tree and its last holder lets go: the device does not keep it alive.
  ASSERT_EQ(root->RemoveChild(port.Get()), S_OK);
  // After `RemoveChild` the root no longer holds the port, so this is the last reference and the
  // destructor runs here, before the check below.
  port = nullptr;
  EXPECT_TRUE(destroyed);
  // `E_FAIL` tells a port that has gone apart from a parent that never was a port (`E_NOINTERFACE`
  // above).
  EXPECT_EQ(device->GetPort(found.ReleaseAndGetAddressOf()), E_FAIL);
}

// `CreateTag` returns a Modbus tag for both data item classes placed under a device, and a tag
// without the Modbus interface for a plain memory data item. All three still expose the memory tag
// interface.
TEST_F(ModbusTreeTest, TheModbusAddressSpaceMakesModbusTagsForItsDataItems) {
  auto port = AddPort(as.Get(), u"P", u"/dev/null");
  auto device = AddDevice(as.Get(), port.Get(), u"D");
  ASSERT_TRUE(port && device);
  // `ItemSetup` takes the register kind, the address and a type code, in the same order as the
  // item rows below.
  ASSERT_TRUE(MakeItem(as.Get(), device.Get(), u"Item", ItemSetup{kHoldingRegisters, 1, 3}));
  ASSERT_TRUE(MakeItem<CModbusOPCClassBranch2DataItem>(as.Get(), device.Get(), u"Item2",
                                                       ItemSetup{kHoldingRegisters, 2, 3}));
  ComPtr<COPCMemoryDataItem> plain;
  ASSERT_EQ(CreateComObject(&plain), S_OK);
  ASSERT_EQ(plain->SetName(u"Plain"), S_OK);
  // Added straight to the device rather than through `MakeItem`, so this item has no Modbus setup
  // at all.
  ASSERT_EQ(device->AddChild(plain.Get()), S_OK);

  struct Case {
    const char16_t* itemID;
    bool modbus;
  };
  for (const Case& c : {Case{u"P.D.Item", true}, Case{u"P.D.Item2", true},
                        Case{u"P.D.Plain", false}}) {
    SCOPED_TRACE(WideToUtf8(c.itemID));
    ComPtr<IOPCTKTag> tag;
    ASSERT_EQ(as->CreateTag(nullptr, c.itemID, u"", tag.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IZudaraVidTag> modbusTag;
    // The Modbus interface is expected exactly when the case says so; the memory tag interface is
    // expected for every case.
    EXPECT_EQ(SUCCEEDED(tag.As(&modbusTag)), c.modbus);
    ComPtr<IOPCTKMemoryTag> memoryTag;
    EXPECT_EQ(tag.As(&memoryTag), S_OK);
  }
  WString channel;
  ComPtr<IOPCTKTag> tag;
  ASSERT_EQ(as->CreateTag(nullptr, u"P.D.Item", u"", tag.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(tag->GetChannelName(&channel), S_OK);
  // The channel name begins with the port's name "P" followed by '@'. The item's own name does not
  // appear in it.
  EXPECT_EQ(channel, u"P@4294967295") << "polled on its port's channels";
}


// --- The tree built from a configuration database ---

using zvtest::DeviceRow;
using zvtest::FolderRow;
using zvtest::ItemRow;
using zvtest::ModbusDatabase;
using zvtest::PortRow;
using zvtest::Row;
using zvtest::TemplateFolderRow;
using zvtest::TemplateRootRow;

// One-letter aliases for the register kinds, to keep the row literals below short.
constexpr long H = kHoldingRegisters;
constexpr long I = kInputRegisters;
constexpr long C = kCoils;
constexpr long D = kDiscreteInputs;

// Two ports (RTU, ASCII); a device with template 1 at base address 100 and a parameter set, one
// with template 2 at base 200 and a built-in type; nested folders, one holding template 2 at
// base 300; items in all six item tables.
void WritePlant(ModbusDatabase& db) {
  // All rows go in one batch, and it does not follow the order of dependencies: templates come
  // before the ports that use them, and devices refer to parameter set 7 and template roots 5 and
  // 6. The loader has to resolve every reference whatever order the rows arrive in. In each
  // `ItemRow`, the last three values are kind, address and type code. For example, Speed is `H`,
  // address 1, code 3.
  db.Write({Row{"DeviceParameters",
                {{"ID", "7"}, {"MaxReadHoldingRegisters", "50"}, {"MaxReadCoils", "60"}}},
            TemplateRootRow("Template1FoldersRoot", 5, "Pump"),
            TemplateFolderRow("Template1Folders", 51, 5, 0, "Motor"),
            TemplateFolderRow("Template1Folders", 52, 5, 51, "Bearing"),
            ItemRow("Template1DataItemsRoot", 501, 5, "Speed", H, 1, 3),
            ItemRow("Template1DataItems", 511, 51, "Current", I, 3, 10),
            ItemRow("Template1DataItems", 521, 52, "Hot", D, 4, 1),
            TemplateRootRow("Template2FoldersRoot", 6, "Valve"),
            TemplateFolderRow("Template2Folders", 61, 6, 0, "Drive"),
            ItemRow("Template2DataItemsRoot", 601, 6, "Position", H, 2, 4),
            ItemRow("Template2DataItems", 611, 61, "Open", C, 7, 1),
            PortRow(1, "Line1", "/dev/null", 1),
            PortRow(2, "Line2", "/dev/zero", 0),
            DeviceRow(11, 1, "Meter", 3)
                .Set("DeviceType", 0L)
                .Set("ParameterSetID", 7L)
                .Set("UseTemplate1", -1L)
                .Set("Template1RootID", 5L)
                .Set("TemplateBaseAddress", 100L),
            DeviceRow(12, 2, "Drive", 4)
                .Set("UseTemplate2", -1L)
                .Set("Template2RootID", 6L)
                .Set("TemplateBaseAddress", 200L),
            FolderRow(21, 11, "Block"),
            FolderRow(22, 11, "Sub", 21)
                .Set("UseTemplate2", -1L)
                .Set("Template2RootID", 6L)
                .Set("TemplateBaseAddress", 300L),
            ItemRow("DataItemsRoot", 31, 11, "Status", C, 1, 1),
            ItemRow("DataItemsRoot", 32, 12, "Torque", I, 10, 7),
            ItemRow("DataItems", 41, 21, "Level", H, 20, 10),
            ItemRow("DataItems", 42, 22, "Mode", H, 22, 7).Set("BitField", -1L).Set("BitCount", 4L)});
}

// Every leaf below the root (flat browse), as "item ID type rights".
std::vector<std::string> Leaves(CZudaraVidMemoryAS* as, bool withPortItems = false) {
  // Flat browse from the root returns every leaf ID in the tree, whatever its depth.
  std::vector<WString> ids;
  EXPECT_EQ(as->BrowseItemIDs(COPCBranchPos(), OPCTK_BROWSE_TYPE_FLAT, u"", VT_EMPTY, 0, &ids),
            S_OK);
  std::vector<std::string> leaves;
  for (const WString& id : ids) {
    const std::string text = WideToUtf8(id);
    // An ID with exactly one dot, such as "Line2.StopBits", makes `find` and `rfind` agree, which
    // marks a port's own item. Leaves under devices have at least two dots.
    const bool portItem = text.find('.') == text.rfind('.');
    if (portItem && !withPortItems) continue;
    leaves.push_back(text);
  }
  // Sorted, so the expectations do not depend on browse order.
  std::sort(leaves.begin(), leaves.end());
  return leaves;
}

// The Modbus address a data item's tag reads (a template item's includes its holder's base).
int TagAddress(CZudaraVidMemoryAS* as, const WString& itemID) {
  ComPtr<IOPCTKTag> tag;
  // Returns -1 when no tag is created and -2 when the tag is not a Modbus tag. Neither can equal a
  // real expected address.
  if (as->CreateTag(nullptr, itemID, u"", tag.ReleaseAndGetAddressOf()) != S_OK) return -1;
  auto* modbus = dynamic_cast<CZudaraVidTag*>(tag.Get());
  return modbus == nullptr ? -2 : modbus->GetEncoding().m_Address;
}

ComPtr<IUnknown> Node(CZudaraVidMemoryAS* as, const WString& itemID) {
  COPCPosition::Path path;
  // The last element of a resolved path is the node named by the ID itself. An unresolved ID or an
  // empty path yields null, so callers can test the result directly.
  if (as->ResolvePath(itemID, &path) != S_OK || path.empty()) return nullptr;
  return path.back();
}

// A full `Load` of the plant places every table, instantiates each template under its holder at
// the holder's base address, and carries port and device settings. A second `Load` rebuilds the
// same tree from new nodes.
TEST(ModbusDBExchange, AFullBuildPlacesEveryTableAndItsTemplates) {
  ModbusDatabase db;
  WritePlant(db);
  // Captures traces during the build. A clean plant must produce none.
  TraceCapture trace(0);
  ASSERT_EQ(db.Load(), S_OK);
  // gtest evaluates the streamed message only when the check fails, so `front()` is never called
  // on an empty list.
  EXPECT_TRUE(trace.Texts().empty()) << trace.Texts().front();

  // Eleven leaves. Meter has its own Status, Level and Sub.Mode; template 1's Speed, Motor.Current
  // and Motor.Bearing.Hot; and template 2 at Sub. Drive has its own Torque and template 2's two
  // items. Template root names such as "Pump" do not appear: root items hang directly on the
  // holder, and template folders become subfolders.
  EXPECT_EQ(Leaves(db.as.Get()),
            (std::vector<std::string>{
                "Line1.Meter.Block.Level", "Line1.Meter.Block.Sub.Drive.Open",
                "Line1.Meter.Block.Sub.Mode", "Line1.Meter.Block.Sub.Position",
                "Line1.Meter.Motor.Bearing.Hot", "Line1.Meter.Motor.Current",
                "Line1.Meter.Speed", "Line1.Meter.Status", "Line2.Drive.Drive.Open",
                "Line2.Drive.Position", "Line2.Drive.Torque"}));

  // Types, rights and addresses; template items add the base address of their holder.
  struct Case {
    const char16_t* itemID;
    VARTYPE type;
    DWORD rights;
    int address;
  };
  const DWORD RW = OPC_READABLE | OPC_WRITEABLE;
  // Template addresses add the holder's base: Speed 1+100=101, Current 3+100=103, Sub.Position
  // 2+300=302, Sub.Drive.Open 7+300=307, Drive.Position 2+200=202. Items that are not from a
  // template keep their row address (Status 1, Level 20, Mode 22, Torque 10). Input registers and
  // discrete inputs are read-only, and so is Mode, a holding register row marked as a bit field.
  for (const Case& c : {Case{u"Line1.Meter.Status", VT_BOOL, RW, 1},
                        Case{u"Line1.Meter.Speed", VT_I2, RW, 101},
                        Case{u"Line1.Meter.Motor.Current", VT_R4, OPC_READABLE, 103},
                        Case{u"Line1.Meter.Motor.Bearing.Hot", VT_BOOL, OPC_READABLE, 104},
                        Case{u"Line1.Meter.Block.Level", VT_R4, RW, 20},
                        Case{u"Line1.Meter.Block.Sub.Mode", VT_UI2, OPC_READABLE, 22},
                        Case{u"Line1.Meter.Block.Sub.Position", VT_I4, RW, 302},
                        Case{u"Line1.Meter.Block.Sub.Drive.Open", VT_BOOL, RW, 307},
                        Case{u"Line2.Drive.Position", VT_I4, RW, 202},
                        Case{u"Line2.Drive.Drive.Open", VT_BOOL, RW, 207},
                        Case{u"Line2.Drive.Torque", VT_UI2, OPC_READABLE, 10}}) {
    SCOPED_TRACE(WideToUtf8(c.itemID));
    auto node = Node(db.as.Get(), c.itemID);
    ASSERT_TRUE(node);
    VARTYPE type = VT_EMPTY;
    // Seeded with 99 so that a call which does not write `rights` fails the comparison.
    DWORD rights = 99;
    EXPECT_EQ(db.as->GetLeafCanonicalType(node.Get(), &type), S_OK);
    EXPECT_EQ(db.as->GetLeafAccessRights(node.Get(), 0, &rights), S_OK);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(rights, c.rights);
    EXPECT_EQ(TagAddress(db.as.Get(), c.itemID), c.address);
  }

  // Ports and devices carry their rows: framing, station, the parameter set's limits.
  ComPtr<IZudaraVidPort> port;
  ASSERT_EQ(Node(db.as.Get(), u"Line2").As(&port), S_OK);
  DWORD mode = 99;
  EXPECT_EQ(port->GetTransmissionMode(&mode), S_OK);
  // Line2's row passed 0 as the last `PortRow` value and comes out with ASCII framing.
  EXPECT_EQ(mode, kTransmissionAscii);
  ComPtr<IZudaraVidDevice> meter;
  ASSERT_EQ(Node(db.as.Get(), u"Line1.Meter").As(&meter), S_OK);
  BYTE station = 0;
  WORD count = 0, gap = 0, block = 0;
  EXPECT_EQ(meter->GetStationAddress(&station), S_OK);
  EXPECT_EQ(station, 3);
  // Meter's `ParameterSetID` 7 points to the parameter row whose `MaxReadHoldingRegisters` is 50.
  // The gap and block outputs are not checked.
  EXPECT_EQ(meter->GetReadLimits(kHoldingRegisters, &count, &gap, &block), S_OK);
  EXPECT_EQ(count, 50);
  // The port class shows each port's line.
  EXPECT_EQ(Leaves(db.as.Get(), true).size(), 11u + 16u);
  EXPECT_TRUE(Node(db.as.Get(), u"Line2.StopBits"));

  // A second full build gives the same tree from fresh nodes.
  auto before = Node(db.as.Get(), u"Line1.Meter.Speed");
  ASSERT_EQ(db.Load(), S_OK);
  EXPECT_EQ(Leaves(db.as.Get()).size(), 11u);
  EXPECT_NE(Node(db.as.Get(), u"Line1.Meter.Speed").Get(), before.Get());
}

// Rows that cannot be placed are traced and recorded as left out, together with whatever hangs
// below them, and the rest still loads. Device 12 names a missing port, which also takes its item
// 31. Folder 25 names a missing parent, which also takes item 41. Row 33 has an unreadable
// `DataKind`. Folder 23 names a parent with a higher ID, yet it still loads.
TEST(ModbusDBExchange, ABadRowIsLeftOutWithItsSubtreeAndTheOthersLoad) {
  ModbusDatabase db;
  db.Write({PortRow(1, "Line1", "/dev/null"), DeviceRow(11, 1, "Meter"),
            DeviceRow(12, 9, "Orphan"),  // port 9 does not exist
            ItemRow("DataItemsRoot", 31, 12, "Lost", H, 1, 3),
            FolderRow(23, 11, "Child", 24),  // its parent has a higher ID: applied after it
            FolderRow(24, 11, "Parent"),
            FolderRow(25, 11, "Stray", 99),  // its parent folder does not exist
            ItemRow("DataItems", 41, 25, "Unplaced", H, 1, 3),
            ItemRow("DataItems", 42, 23, "Deep", H, 2, 3),
            ItemRow("DataItemsRoot", 33, 11, "Bad", H, 3, 3).Set("DataKind", "'four'"),
            ItemRow("DataItemsRoot", 34, 11, "Good", H, 4, 3)});
  TraceCapture trace(1);
  // `S_FALSE` reports a load that succeeded but left rows out.
  EXPECT_EQ(db.Load(), S_FALSE);
  EXPECT_EQ(Leaves(db.as.Get()), (std::vector<std::string>{"Line1.Meter.Good",
                                                             "Line1.Meter.Parent.Child.Deep"}));
  for (const char* text :
       {"Failed adding node in DBExchange. Table \"Devices\", ID 12.",
        "Failed adding node in DBExchange. Table \"DataItemsRoot\", ID 31.",
        "Failed to find recursive parent in DBExchange. Table \"Folders\", ID 25.",
        "Failed adding node in DBExchange. Table \"DataItems\", ID 41."}) {
    EXPECT_EQ(trace.Count(text), 1u) << text;
  }
  // No trace for folder 23: its parent, applied later in ID order, is still found.
  EXPECT_EQ(trace.Count("Failed to find recursive parent in DBExchange. Table \"Folders\", ID 23."),
            0u);
  const std::vector<std::string> texts = trace.Texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    // `rfind` with position 0 is a prefix test. Only the start of the skip message is fixed here.
    return t.rfind("Skipped row 33 of \"DataItemsRoot\"", 0) == 0;
  }));
  // Each table index holds its own set of left-out row IDs. The bad-kind row 33 sits with row 31
  // because both are `DataItemsRoot` rows.
  EXPECT_EQ(db.as->GetLeftOutRows(9), (std::set<LONG>{12}));
  EXPECT_EQ(db.as->GetLeftOutRows(10), (std::set<LONG>{25}));
  EXPECT_EQ(db.as->GetLeftOutRows(11), (std::set<LONG>{31, 33}));
  EXPECT_EQ(db.as->GetLeftOutRows(12), (std::set<LONG>{41}));

  // The left-out rows are tried again at every update: those whose owners arrive now apply,
  // with what hangs below them; the repaired row applies; the others stay out.
  trace.Clear();
  // Port 9 gives device 12 its owner, and folder 99 gives folder 25 its parent. Row 33 is
  // rewritten with the default `DataKind`.
  db.Write({PortRow(9, "Line9", "/dev/null"), FolderRow(99, 11, "Found"),
            ItemRow("DataItemsRoot", 33, 11, "Bad", H, 3, 3)});
  // `S_OK` once no row is left out. The rows that hang below the revived ones (Lost, Unplaced)
  // apply in the same update.
  EXPECT_EQ(db.Update(), S_OK);
  EXPECT_EQ(Leaves(db.as.Get()),
            (std::vector<std::string>{"Line1.Meter.Bad", "Line1.Meter.Found.Stray.Unplaced",
                                      "Line1.Meter.Good", "Line1.Meter.Parent.Child.Deep",
                                      "Line9.Orphan.Lost"}));
  for (size_t table = 0; table < CZudaraVidMemoryAS::kTableCount; ++table) {
    EXPECT_TRUE(db.as->GetLeftOutRows(table).empty()) << CZudaraVidMemoryAS::TableName(table);
  }
}

// An update rewrites existing nodes in place, moves items whose owner changes, swaps a device's
// template, and removes deleted rows together with their subtrees. Rows orphaned by a deletion are
// held as left out until they are deleted too.
TEST(ModbusDBExchange, UpdatesApplyRewrittenRowsInPlaceAndRemoveDeletedOnes) {
  ModbusDatabase db;
  WritePlant(db);
  ASSERT_EQ(db.Load(), S_OK);
  auto level = Node(db.as.Get(), u"Line1.Meter.Block.Level");
  ASSERT_TRUE(level);

  // A rewritten item keeps its node and takes the new values; one that names another folder
  // moves there; a rewritten device follows its templates.
  db.Write({ItemRow("DataItems", 41, 21, "Level", I, 40, 4),
            ItemRow("DataItemsRoot", 32, 11, "Torque", I, 10, 7),
            DeviceRow(12, 2, "Drive", 4)
                .Set("UseTemplate1", -1L)
                .Set("Template1RootID", 5L)
                .Set("TemplateBaseAddress", 1000L)});
  ASSERT_EQ(db.Update(), S_OK);
  // The same node pointer shows that the row was applied in place rather than rebuilt.
  EXPECT_EQ(Node(db.as.Get(), u"Line1.Meter.Block.Level").Get(), level.Get());
  ComPtr<IZudaraVidDataItem> item;
  ASSERT_EQ(level.As(&item), S_OK);
  WORD address = 0;
  EXPECT_EQ(item->GetAddress(&address), S_OK);
  EXPECT_EQ(address, 40);
  VARTYPE type = VT_EMPTY;
  EXPECT_EQ(db.as->GetLeafCanonicalType(level.Get(), &type), S_OK);
  EXPECT_EQ(type, VT_I4);
  // Twelve leaves: Torque now sits under Meter, and Drive lost Position and Drive.Open and gained
  // template 1's three items.
  EXPECT_EQ(Leaves(db.as.Get()),
            (std::vector<std::string>{
                "Line1.Meter.Block.Level", "Line1.Meter.Block.Sub.Drive.Open",
                "Line1.Meter.Block.Sub.Mode", "Line1.Meter.Block.Sub.Position",
                "Line1.Meter.Motor.Bearing.Hot", "Line1.Meter.Motor.Current",
                "Line1.Meter.Speed", "Line1.Meter.Status", "Line1.Meter.Torque",
                "Line2.Drive.Motor.Bearing.Hot", "Line2.Drive.Motor.Current", "Line2.Drive.Speed"}));
  // Speed's template address 1 plus Drive's new base 1000.
  EXPECT_EQ(TagAddress(db.as.Get(), u"Line2.Drive.Speed"), 1001);

  // Deletions: an item, a folder with what it holds, a template folder in every instance.
  db.Delete("DataItemsRoot", 31);
  db.Delete("Folders", 21);
  db.Delete("Template1Folders", 52);
  // `S_FALSE` because deleting folder 21 and template folder 52 strands rows that still exist.
  // What remains: Status is gone, and folder 21 went with Level, Sub, Mode and the Sub template
  // items. Bearing.Hot is gone from both template 1 instances.
  ASSERT_EQ(db.Update(), S_FALSE);
  EXPECT_EQ(Leaves(db.as.Get()),
            (std::vector<std::string>{"Line1.Meter.Motor.Current", "Line1.Meter.Speed",
                                      "Line1.Meter.Torque", "Line2.Drive.Motor.Current",
                                      "Line2.Drive.Speed"}));
  // The folder's rows lost their owner: left out until it comes back or they are deleted.
  EXPECT_EQ(db.as->GetLeftOutRows(10), (std::set<LONG>{22}));
  EXPECT_EQ(db.as->GetLeftOutRows(12), (std::set<LONG>{41, 42}));
  EXPECT_EQ(db.as->GetLeftOutRows(3), (std::set<LONG>{521}));
  // Deleting the stranded rows themselves empties every left-out set, so the update reports
  // `S_OK`.
  db.Delete("Folders", 22);
  db.Delete("DataItems", 41);
  db.Delete("DataItems", 42);
  db.Delete("Template1DataItems", 521);
  ASSERT_EQ(db.Update(), S_OK);
  for (size_t table = 0; table < CZudaraVidMemoryAS::kTableCount; ++table) {
    EXPECT_TRUE(db.as->GetLeftOutRows(table).empty()) << CZudaraVidMemoryAS::TableName(table);
  }

  // A template root deleted: its instances show nothing; written again, they show it again.
  db.Delete("Template1FoldersRoot", 5);
  ASSERT_EQ(db.Update(), S_FALSE);
  EXPECT_EQ(Leaves(db.as.Get()), (std::vector<std::string>{"Line1.Meter.Torque"}));
  // Writing the root again restores both instances with all their remaining rows.
  db.Write({TemplateRootRow("Template1FoldersRoot", 5, "Pump")});
  ASSERT_EQ(db.Update(), S_OK);
  EXPECT_EQ(Leaves(db.as.Get()),
            (std::vector<std::string>{"Line1.Meter.Motor.Current", "Line1.Meter.Speed",
                                      "Line1.Meter.Torque", "Line2.Drive.Motor.Current",
                                      "Line2.Drive.Speed"}));
}

// A row written and deleted between two updates is never loaded. Its deletion is traced once and
// consumed, so the next update neither repeats it nor fails to apply new rows.
TEST(ModbusDBExchange, ARowWrittenAndDeletedBetweenUpdatesDoesNotStallLaterOnes) {
  ModbusDatabase db;
  db.Write({PortRow(1, "Line1", "/dev/null"), DeviceRow(11, 1, "Meter")});
  ASSERT_EQ(db.Load(), S_OK);
  db.Write(ItemRow("DataItemsRoot", 31, 11, "Brief", H, 1, 3));
  db.Delete("DataItemsRoot", 31);
  {
    TraceCapture trace(1);
    EXPECT_EQ(db.Update(), S_OK);
    EXPECT_EQ(trace.Count("Deleted row 31 of \"DataItemsRoot\" is not loaded in DBExchange."), 1u);
  }
  db.Write(ItemRow("DataItemsRoot", 32, 11, "Later", H, 2, 3));
  TraceCapture trace(1);
  EXPECT_EQ(db.Update(), S_OK);
  // The second update must not report row 31 again. The deletion was consumed by the first update.
  EXPECT_EQ(trace.Count("Deleted row 31 of \"DataItemsRoot\" is not loaded in DBExchange."), 0u)
      << "the deletion was applied once";
  EXPECT_EQ(Leaves(db.as.Get()), (std::vector<std::string>{"Line1.Meter.Later"}));
}

// The `Devices` counter is removed from `IDSequences`. Updates then do not see changes made to
// that table, while a full build still reads it.
TEST(ModbusDBExchange, ATableWithoutCounterIsReadOnlyByTheFullBuild) {
  ModbusDatabase db;
  db.Write({PortRow(1, "Line1", "/dev/null"), DeviceRow(11, 1, "Meter")});
  db.Exec("DELETE FROM [IDSequences] WHERE [SeqName] = '$Devices'");
  ASSERT_EQ(db.Load(), S_OK);
  EXPECT_TRUE(Node(db.as.Get(), u"Line1.Meter"));
  // Plain SQL rather than `Write` changes the name and sequence without touching any counter.
  db.Exec("UPDATE [Devices] SET [Name] = 'Renamed', [Sequence] = 5 WHERE [ID] = 11");
  db.Write(PortRow(2, "Line2", "/dev/null"));  // something changed: an update runs
  ASSERT_EQ(db.Update(), S_OK);
  EXPECT_TRUE(Node(db.as.Get(), u"Line2"));
  EXPECT_TRUE(Node(db.as.Get(), u"Line1.Meter"));
  // The update ran (Line2 appeared) but did not pick up the rename.
  EXPECT_FALSE(Node(db.as.Get(), u"Line1.Renamed"));
  ASSERT_EQ(db.Load(), S_OK);
  // The full build reads `Devices` whatever its counter says.
  EXPECT_TRUE(Node(db.as.Get(), u"Line1.Renamed"));
}

// The write direction is rejected with `E_NOTIMPL`. A read on a source that was never opened fails
// and traces the session error. A missing table is traced and skipped while the other tables still
// load.
TEST(ModbusDBExchange, DirectionsSessionAndAMissingTable) {
  ModbusDatabase db;
  db.Write({PortRow(1, "Line1", "/dev/null"), DeviceRow(11, 1, "Meter")});
  ASSERT_EQ(db.Load(), S_OK);
  // Default-constructed and never opened, so no session can be created from it.
  CDataSource closed;
  // `E_NOTIMPL` comes back even though the source is not open.
  EXPECT_EQ(db.as->DBExchange(closed, OPCTK_DBEXCHANGE_WRITE, 0, TRUE), E_NOTIMPL);
  {
    TraceCapture trace(0);
    EXPECT_TRUE(FAILED(db.as->DBExchange(closed, OPCTK_DBEXCHANGE_READ, 0, TRUE)));
    EXPECT_TRUE(trace.Contains("Failed opening session in DBExchange."));
  }
  // A missing table is traced and left out; the tables after it load.
  db.Exec("DROP TABLE [Folders]");
  db.Write(ItemRow("DataItemsRoot", 31, 11, "Value", H, 1, 3));
  TraceCapture trace(0);
  EXPECT_EQ(db.Load(), S_FALSE);
  EXPECT_TRUE(trace.Contains("Failed opening loader for \"Folders\" in DBExchange."));
  EXPECT_EQ(Leaves(db.as.Get()), (std::vector<std::string>{"Line1.Meter.Value"}));
}


// Two client threads browse, look up every browsed ID, and request and release a tag in a loop.
// Meanwhile the main thread rewrites, moves and deletes rows, runs updates and once a full build.
TEST(ModbusDBExchange, ClientsBrowseResolveAndTakeTagsWhileUpdatesRun) {
  ModbusDatabase db;
  WritePlant(db);
  // The scanner is started before the load so clients can request tags from the first round.
  db.StartScanner();
  ASSERT_EQ(db.Load(), S_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    // Captures by reference. `db`, `stop` and `rounds` outlive the threads because the threads are
    // joined at the end of this test.
    clients.emplace_back([&] {
      while (!stop) {
        std::vector<WString> ids;
        EXPECT_EQ(db.as->BrowseItemIDs(COPCBranchPos(), OPCTK_BROWSE_TYPE_FLAT, u"", VT_EMPTY, 0,
                                       &ids),
                  S_OK);
        for (const WString& id : ids) {
          WString tagItemID;
          DWORD propertyId = 0;
          const HRESULT hr = db.as->LookupItem(id, &tagItemID, &propertyId);
          // Either code is accepted: an ID seen in the browse can be removed before the lookup
          // runs.
          EXPECT_TRUE(hr == S_OK || hr == OPC_E_UNKNOWNITEMID) << WideToUtf8(id);
        }
        ComPtr<IOPCTKTag> tag;
        // A failed request is tolerated. Only a tag that was granted is released, so requests and
        // releases stay paired.
        if (db.scanner->RequestTag(u"Line1.Meter.Block.Level", u"", tag.ReleaseAndGetAddressOf()) ==
            S_OK) {
          VARTYPE type = VT_EMPTY;
          (void)tag->GetCanonicalType(&type);
          EXPECT_EQ(db.scanner->ReleaseTag(tag.Get()), S_OK);
        }
        ++rounds;
      }
    });
  }
  // Rows rewritten, moved, deleted and written again, and a full build, while the clients run.
  for (int i = 0; i < 12 && !HasFailure(); ++i) {
    db.Write(ItemRow("DataItems", 41, 21, "Level", H, 20 + i, 10));
    db.Write(ItemRow("DataItemsRoot", 32, i % 2 ? 11 : 12, "Torque", I, 10, 7));
    if (i % 3 == 0) {
      db.Delete("Folders", 22);
    } else {
      db.Write(FolderRow(22, 11, "Sub", 21).Set("UseTemplate2", -1L).Set("Template2RootID", 6L));
    }
    // `SUCCEEDED` also admits `S_FALSE`, which occurs in rounds where folder 22 is gone and its
    // item row is left out.
    EXPECT_TRUE(SUCCEEDED(i == 6 ? db.Load() : db.Update()));
  }
  // Waits until the clients have completed at least four passes between them before stopping them.
  ASSERT_TRUE(WaitUntil([&] { return rounds.load() >= 4; }));
  stop = true;
  // Joined before `db` is destroyed, since the threads use it.
  for (std::thread& client : clients) client.join();
}


// Granted tags track the tree. A new base address on a device changes its template tags' address
// without deleting them. Removing a folder's template instance marks only that instance's tags
// deleted, with bad quality and no value. A full build marks every old tag deleted.
TEST(ModbusDBExchange, TagsFollowTheTree) {
  ModbusDatabase db;
  WritePlant(db);
  db.StartScanner();
  ASSERT_EQ(db.Load(), S_OK);
  // Returns the tag even when the request fails; the nulls are caught by the assertion further
  // down.
  auto take = [&](const char16_t* itemID) {
    ComPtr<IOPCTKTag> tag;
    EXPECT_EQ(db.scanner->RequestTag(itemID, u"", tag.ReleaseAndGetAddressOf()), S_OK)
        << WideToUtf8(itemID);
    return tag;
  };
  auto deleted = [](IOPCTKTag* tag) {
    BOOL flag = FALSE;
    EXPECT_EQ(tag->IsDeleted(&flag), S_OK);
    return flag != FALSE;
  };
  auto address = [](IOPCTKTag* tag) {
    // Used only on item tags, which are Modbus tags.
    return static_cast<int>(dynamic_cast<CZudaraVidTag*>(tag)->GetEncoding().m_Address);
  };
  auto viaDevice = take(u"Line2.Drive.Position");       // template 2 at the device's base 200
  auto viaFolder = take(u"Line1.Meter.Block.Sub.Position");  // template 2 at the folder's 300
  auto own = take(u"Line1.Meter.Status");
  auto portItem = take(u"Line2.BaudRate");
  ASSERT_TRUE(viaDevice && viaFolder && own && portItem);
  // Template address 2 plus device base 200.
  EXPECT_EQ(address(viaDevice.Get()), 202);

  // A device applied again with another base address: its template items take it at once.
  db.Write(DeviceRow(12, 2, "Drive", 4)
               .Set("UseTemplate2", -1L)
               .Set("Template2RootID", 6L)
               .Set("TemplateBaseAddress", 250L));
  ASSERT_EQ(db.Update(), S_OK);
  EXPECT_FALSE(deleted(viaDevice.Get()));
  // Address 2 plus the new base 250. The tag object is the same one and is not deleted.
  EXPECT_EQ(address(viaDevice.Get()), 252);

  // The template instance taken away from the folder: its items' tags go BAD with the
  // configuration error; the others stay.
  db.Write(FolderRow(22, 11, "Sub", 21));
  ASSERT_EQ(db.Update(), S_OK);
  EXPECT_TRUE(deleted(viaFolder.Get()));
  FILETIME collected{}, stamp{};
  WORD quality = 0;
  ComVariant value;
  HRESULT error = E_UNEXPECTED;
  // A deleted tag still answers with its cached value.
  ASSERT_EQ(viaFolder->GetCachedValue(0, &collected, &stamp, &quality, value.GetAddress(), &error),
            S_OK);
  EXPECT_NE(quality & OPC_QUALITY_GOOD, OPC_QUALITY_GOOD);
  EXPECT_EQ(value.Type(), VT_EMPTY);
  EXPECT_FALSE(deleted(viaDevice.Get()) || deleted(own.Get()) || deleted(portItem.Get()));

  // A full build makes every node anew: every tag of the old tree goes BAD, and a template
  // whose row is gone is no class any more.
  db.Exec("DELETE FROM [Template2FoldersRoot]");
  ASSERT_EQ(db.Load(), S_FALSE) << "the template's folders and items are left out";
  // Even tags whose rows did not change are marked deleted, because the full build creates every
  // node anew.
  EXPECT_TRUE(deleted(viaDevice.Get()) && deleted(own.Get()) && deleted(portItem.Get()));
  EXPECT_FALSE(Node(db.as.Get(), u"Line2.Drive.Position"));
  EXPECT_TRUE(Node(db.as.Get(), u"Line1.Meter.Status"));
  // Every granted tag is released, deleted or not, and the scanner accepts each release.
  for (auto* tag : {viaDevice.Get(), viaFolder.Get(), own.Get(), portItem.Get()}) {
    EXPECT_EQ(db.scanner->ReleaseTag(tag), S_OK);
  }
}

// Two deletion failures. In `fresh`, `TableIDs` does not name `DataItemsRoot`, so the update
// traces that its table ID cannot be read and keeps the item. In `db`, `DeletedObjects` is
// unreadable, so the update traces it and keeps the item; once the table is back, the next update
// applies the deletion.
TEST(ModbusDBExchange, DeletionsThatCannotBeReadAreTracedAndReadAgain) {
  ModbusDatabase db;
  db.Write({PortRow(1, "Line1", "/dev/null"), DeviceRow(11, 1, "Meter"),
            ItemRow("DataItemsRoot", 31, 11, "Value", H, 1, 3)});
  ASSERT_EQ(db.Load(), S_OK);
  // A database whose TableIDs does not name the table: its deletions cannot be selected.
  ModbusDatabase fresh;
  // Changed before any rows are written, so the initial load is unaffected and only deletion
  // handling depends on it.
  fresh.Exec("UPDATE [TableIDs] SET [TableName] = 'Other' WHERE [TableName] = 'DataItemsRoot'");
  fresh.Write({PortRow(1, "Line1", "/dev/null"), DeviceRow(11, 1, "Meter"),
               ItemRow("DataItemsRoot", 31, 11, "Value", H, 1, 3)});
  ASSERT_EQ(fresh.Load(), S_OK);
  // The deletion is recorded by hand: the row is removed, a `DeletedObjects` entry is inserted,
  // and the '$Del$DataItemsRoot' counter is raised so the update looks for deletions.
  fresh.Exec(
      "DELETE FROM [DataItemsRoot] WHERE [ID] = 31; "
      "INSERT INTO [DeletedObjects] ([ObjectID], [TableID], [Sequence]) VALUES (31, 12, 1); "
      "UPDATE [IDSequences] SET [ID] = 2 WHERE [SeqName] = '$Del$DataItemsRoot'");
  {
    TraceCapture trace(0);
    EXPECT_EQ(fresh.Update(), S_FALSE);
    EXPECT_TRUE(trace.Contains(
        "Failed reading table ID for table \"DataItemsRoot\" in DBExchange."));
  }
  // The deletion could not be selected, so the item stays.
  EXPECT_TRUE(Node(fresh.as.Get(), u"Line1.Meter.Value"));

  // DeletedObjects cannot be read: traced, and the deletions are read once it can be.
  db.Delete("DataItemsRoot", 31);
  // Moved aside after the deletion was recorded, so the update cannot read it.
  db.Exec("ALTER TABLE [DeletedObjects] RENAME TO [Aside]");
  {
    TraceCapture trace(0);
    EXPECT_EQ(db.Update(), S_FALSE);
    EXPECT_TRUE(trace.Contains("Failed opening deleted loader for \"DataItemsRoot\" in DBExchange."));
  }
  EXPECT_TRUE(Node(db.as.Get(), u"Line1.Meter.Value"));
  db.Exec("ALTER TABLE [Aside] RENAME TO [DeletedObjects]");
  // `S_OK` and the node gone: the deletion was kept and read on this retry rather than lost when
  // the first attempt failed.
  EXPECT_EQ(db.Update(), S_OK);
  EXPECT_FALSE(Node(db.as.Get(), u"Line1.Meter.Value"));
}

}  // namespace
