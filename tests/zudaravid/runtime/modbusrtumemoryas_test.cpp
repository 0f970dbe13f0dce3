// The driver's nodes in a memory tree: a device's port is its parent node, and the Modbus
// address space makes Modbus tags for the driver's data items only.
#include "zudaravid/runtime/modbusrtumemoryas.h"

#include <gtest/gtest.h>

#include "runtimelib/opcmemorytag.h"
#include "tests/zudaravid/runtime/modbusrtutree.h"

namespace {

using zvtest::AddDevice;
using zvtest::AddPort;
using zvtest::ItemSetup;
using zvtest::MakeItem;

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
  ~WatchedPort() override {
    if (destroyed != nullptr) *destroyed = true;
  }
  bool* destroyed = nullptr;
};

TEST_F(ModbusTreeTest, ADevicesPortIsItsParentAndIsNotKeptByIt) {
  bool destroyed = false;
  ComPtr<WatchedPort> port;
  ASSERT_EQ(CreateComObject(&port), S_OK);
  port->destroyed = &destroyed;
  ASSERT_EQ(port->SetName(u"P"), S_OK);
  ASSERT_EQ(port->SetAddressSpace(as.Get()), S_OK);
  ASSERT_EQ(root->AddChild(port.Get()), S_OK);
  auto device = AddDevice(as.Get(), port.Get(), u"D");
  ASSERT_TRUE(device);

  ComPtr<IZudaraVidPort> found;
  ASSERT_EQ(device->GetPort(found.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(IsSameObject(found.Get(), port->GetUnknown()));
  found = nullptr;

  // Below a folder that is no port.
  ComPtr<CModbusOPCFolder> folder;
  ASSERT_EQ(CreateComObject(&folder), S_OK);
  ASSERT_EQ(folder->SetName(u"F"), S_OK);
  ASSERT_EQ(root->AddChild(folder.Get()), S_OK);
  auto misplaced = AddDevice(as.Get(), folder.Get(), u"D");
  ASSERT_TRUE(misplaced);
  EXPECT_EQ(misplaced->GetPort(found.ReleaseAndGetAddressOf()), E_NOINTERFACE);

  // The port leaves the tree and its last holder lets go: the device does not keep it alive.
  ASSERT_EQ(root->RemoveChild(port.Get()), S_OK);
  port = nullptr;
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(device->GetPort(found.ReleaseAndGetAddressOf()), E_FAIL);
}

TEST_F(ModbusTreeTest, TheModbusAddressSpaceMakesModbusTagsForItsDataItems) {
  auto port = AddPort(as.Get(), u"P", u"/dev/null");
  auto device = AddDevice(as.Get(), port.Get(), u"D");
  ASSERT_TRUE(port && device);
  ASSERT_TRUE(MakeItem(as.Get(), device.Get(), u"Item", ItemSetup{kHoldingRegisters, 1, 3}));
  ASSERT_TRUE(MakeItem<CModbusOPCClassBranch2DataItem>(as.Get(), device.Get(), u"Item2",
                                                       ItemSetup{kHoldingRegisters, 2, 3}));
  ComPtr<COPCMemoryDataItem> plain;
  ASSERT_EQ(CreateComObject(&plain), S_OK);
  ASSERT_EQ(plain->SetName(u"Plain"), S_OK);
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
    EXPECT_EQ(SUCCEEDED(tag.As(&modbusTag)), c.modbus);
    ComPtr<IOPCTKMemoryTag> memoryTag;
    EXPECT_EQ(tag.As(&memoryTag), S_OK);
  }
  WString channel;
  ComPtr<IOPCTKTag> tag;
  ASSERT_EQ(as->CreateTag(nullptr, u"P.D.Item", u"", tag.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(tag->GetChannelName(&channel), S_OK);
  EXPECT_EQ(channel, u"P@4294967295") << "polled on its port's channels";
}

}  // namespace
