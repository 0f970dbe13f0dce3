// A configuration database made live: the address space built from it polls a libmodbus RTU
// station and a pymodbus ASCII station on pseudo-terminals end to end (template items read at
// their holder's base address plus their own), clients browse it and read item properties, and
// rows written and deleted while a subscription watches are applied to the running tree: a
// rewritten item keeps its tag and polls its new address, deleted items go BAD, deleted devices
// and ports leave the Modbus scanner and free the line.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/taskmem.h"
#include "runtimelib/opcquality.h"
#include "runtimelib/opcsubscription.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/support/libmodbus_slave.h"
#include "tests/support/pymodbus_slave.h"
#include "tests/support/pty.h"
#include "tests/zudaravid/runtime/modbusrtuconfigdb.h"
#include "tests/zudaravid/runtime/modbusrtutree.h"

namespace {

using zvtest::DescribeVariant;
using zvtest::DeviceRow;
using zvtest::FolderRow;
using zvtest::ItemRow;
using zvtest::PortRow;
using zvtest::RecordingScanner;
using zvtest::TemplateRootRow;

constexpr long H = kHoldingRegisters;
constexpr long I = kInputRegisters;
constexpr long kInt32 = 4;  // two registers, low word first: values below 65536 sit in one

// Whether another process can take the line for itself now (open it and lock it exclusively,
// as a server does).
bool AnotherProcessCanTake(const std::string& device) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(2);
    _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Line Rtu (libmodbus, station 1):  Meter { Speed (template Pump at base 100), Flow,
//   Block { Level (input register), Position (template Valve at base 150) } }
// Line Ascii (pymodbus, station 2): Drive { Torque, Panel { Speed (template Pump at base 10) } }
class LivePlant : public ::testing::Test {
 protected:
  void SetUp() override {
    rtuSlave.WithMapping([](modbus_mapping_t& m) {
      m.tab_registers[100] = 1001;  // Meter.Speed: 100 + 1, as sent: address − 1
      m.tab_registers[4] = 5005;    // Meter.Flow at 5
      m.tab_registers[8] = 9009;    // where Flow moves to (9)
      m.tab_registers[152] = 1523;  // Meter.Block.Position: 150 + 3
      m.tab_input_registers[6] = 7007;  // Meter.Block.Level at 7
    });
    rtuSlave.Start();
    std::vector<uint16_t> holding(40, 0);
    holding[1] = 2002;   // Drive.Torque at 2
    holding[10] = 1110;  // Drive.Panel.Speed: 10 + 1
    holding[3] = 3003;   // an item added later, at 4
    ascii = std::make_unique<zvtest::PymodbusSlave>(
        link.NameB(), zvtest::PymodbusOptions{.framer = "ascii", .station = 2, .holding = holding});
    ASSERT_TRUE(ascii->Start()) << ascii->Error();

    ASSERT_EQ(CreateComObject(&scanner), S_OK);
    db.StartScanner(ComPtr<CZudaraVidScanner>(scanner.Get()));
    db.Write({TemplateRootRow("Template1FoldersRoot", 5, "Pump"),
              ItemRow("Template1DataItemsRoot", 501, 5, "Speed", H, 1, kInt32),
              TemplateRootRow("Template2FoldersRoot", 6, "Valve"),
              ItemRow("Template2DataItemsRoot", 601, 6, "Position", H, 3, kInt32),
              PortRow(1, "Rtu", rtuLine.SlaveName(), 1),
              PortRow(2, "Ascii", link.NameA(), 0),
              DeviceRow(11, 1, "Meter", 1)
                  .Set("UseTemplate1", -1L)
                  .Set("Template1RootID", 5L)
                  .Set("TemplateBaseAddress", 100L),
              DeviceRow(12, 2, "Drive", 2),
              FolderRow(21, 11, "Block")
                  .Set("UseTemplate2", -1L)
                  .Set("Template2RootID", 6L)
                  .Set("TemplateBaseAddress", 150L),
              FolderRow(22, 12, "Panel")
                  .Set("UseTemplate1", -1L)
                  .Set("Template1RootID", 5L)
                  .Set("TemplateBaseAddress", 10L),
              ItemRow("DataItemsRoot", 31, 11, "Flow", H, 5, kInt32),
              ItemRow("DataItemsRoot", 32, 12, "Torque", H, 2, kInt32),
              ItemRow("DataItems", 41, 21, "Level", I, 7, kInt32)});
    ASSERT_EQ(db.Load(), S_OK);
  }

  // A synchronous device read of each item ID: "value" or "error 0x..." per item.
  std::vector<std::string> Read(const std::vector<WString>& itemIDs) {
    std::vector<ComPtr<IOPCTKTag>> tags;
    std::vector<IOPCTKTag*> raw;
    for (const WString& id : itemIDs) {
      ComPtr<IOPCTKTag> tag;
      EXPECT_EQ(scanner->RequestTag(id, u"", tag.ReleaseAndGetAddressOf()), S_OK)
          << WideToUtf8(id);
      if (!tag) return {};
      raw.push_back(tag.Get());
      tags.push_back(tag);
    }
    const size_t n = tags.size();
    std::vector<DWORD> properties(n, 0);
    std::vector<VARIANT> values(n);
    for (VARIANT& v : values) VariantInit(&v);
    std::vector<WORD> qualities(n, 0);
    std::vector<FILETIME> times(n);
    std::vector<HRESULT> errors(n, E_UNEXPECTED);
    (void)scanner->Read(static_cast<DWORD>(n), raw.data(), properties.data(), values.data(),
                        qualities.data(), times.data(), errors.data());
    std::vector<std::string> results;
    for (size_t i = 0; i < n; ++i) {
      char error[32];
      std::snprintf(error, sizeof error, "error 0x%08x", static_cast<unsigned>(errors[i]));
      results.push_back(SUCCEEDED(errors[i]) && qualities[i] == OPC_QUALITY_GOOD
                            ? DescribeVariant(values[i])
                            : std::string(error));
      (void)VariantClear(&values[i]);
      (void)scanner->ReleaseTag(tags[i].Get());
    }
    return results;
  }

  zvtest::PtyPair rtuLine;
  zvtest::LibmodbusSlave rtuSlave{rtuLine.Master(), 1};
  zvtest::PtyLink link;
  std::unique_ptr<zvtest::PymodbusSlave> ascii;
  ComPtr<RecordingScanner> scanner;
  zvtest::ModbusDatabase db;
};

TEST_F(LivePlant, ItemsArePolledFromBothStationsThroughTheBuiltTree) {
  EXPECT_EQ(Read({u"Rtu.Meter.Speed", u"Rtu.Meter.Flow", u"Rtu.Meter.Block.Level",
                  u"Rtu.Meter.Block.Position", u"Ascii.Drive.Torque", u"Ascii.Drive.Panel.Speed"}),
            (std::vector<std::string>{"VT_I4 1001", "VT_I4 5005", "VT_I4 7007", "VT_I4 1523",
                                      "VT_I4 2002", "VT_I4 1110"}));
  // The port class items read the ports' rows, through the same engine.
  EXPECT_EQ(Read({u"Rtu.BaudRate", u"Ascii.FileName", u"Rtu.RtsControl"}),
            (std::vector<std::string>{"VT_I4 9600", "VT_BSTR " + link.NameA(), "VT_I2 1"}));
  // The stations saw what the tree asked of them: station 1 the template item at 101.
  bool sawTemplateRead = false;
  for (const zvtest::Bytes& request : rtuSlave.Requests()) {
    if (request.size() >= 6 && request[1] == 3 && (request[2] << 8 | request[3]) == 100) {
      sawTemplateRead = true;
    }
  }
  EXPECT_TRUE(sawTemplateRead);
}

TEST_F(LivePlant, BrowsingAndItemPropertiesShowTheBuiltTree) {
  auto names = [&](const WString& itemID, DWORD filter) {
    WString point;
    BOOL more = FALSE;
    std::vector<COPCBrowseElement> elements;
    EXPECT_EQ(db.as->Browse(itemID, &point, 0, filter, u"", u"", &more, &elements), S_OK);
    std::vector<std::string> found;
    for (const auto& element : elements) found.push_back(WideToUtf8(element.m_Name));
    return found;
  };
  constexpr DWORD kAll = 1, kBranches = 2, kItems = 3;
  EXPECT_EQ(names(u"", kAll), (std::vector<std::string>{"Ascii", "Rtu"}));
  EXPECT_EQ(names(u"Rtu", kBranches), (std::vector<std::string>{"Meter"}));
  EXPECT_EQ(names(u"Rtu", kItems),
            (std::vector<std::string>{"BaudRate", "ByteSize", "FileName", "OutxCtsFlow",
                                      "ParityChecking", "ParityScheme", "RtsControl",
                                      "StopBits"}));
  EXPECT_EQ(names(u"Rtu.Meter", kAll), (std::vector<std::string>{"Block", "Flow", "Speed"}));
  EXPECT_EQ(names(u"Rtu.Meter.Block", kAll), (std::vector<std::string>{"Level", "Position"}));
  EXPECT_EQ(names(u"Ascii.Drive.Panel", kItems), (std::vector<std::string>{"Speed"}));

  // Item properties of a template item shown below a device, and of a port class item.
  DWORD count = 0;
  DWORD* ids = nullptr;
  LPWSTR* descriptions = nullptr;
  VARTYPE* types = nullptr;
  ASSERT_EQ(db.as->QueryAvailableProperties(u"Ascii.Drive.Panel.Speed", &count, &ids,
                                            &descriptions, &types),
            S_OK);
  ASSERT_GE(count, 2u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(types[1], VT_I4) << "the value's own type";
  for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
  CoTaskMemFree(ids);
  CoTaskMemFree(descriptions);
  CoTaskMemFree(types);

  struct Case {
    const char16_t* itemID;
    std::vector<std::string> values;  // DataType, AccessRights, ItemID, Value
  };
  const DWORD properties[] = {1, 5, 5000, 2};
  for (const Case& c :
       {Case{u"Ascii.Drive.Panel.Speed",
             {"VT_I2 3", "VT_I4 3", "VT_BSTR Ascii.Drive.Panel.Speed", "VT_I4 1110"}},
        Case{u"Rtu.Meter.Block.Level",
             {"VT_I2 3", "VT_I4 1", "VT_BSTR Rtu.Meter.Block.Level", "VT_I4 7007"}},
        Case{u"Ascii.StopBits", {"VT_I2 2", "VT_I4 1", "VT_BSTR Ascii.StopBits", "VT_I2 0"}}}) {
    SCOPED_TRACE(WideToUtf8(c.itemID));
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(db.as->GetItemProperties(scanner.Get(), c.itemID, 4, properties, &values, &errors),
              S_OK);
    std::vector<std::string> described;
    for (int i = 0; i < 4; ++i) {
      described.push_back(DescribeVariant(values[i]));
      (void)VariantClear(&values[i]);
    }
    CoTaskMemFree(values);
    CoTaskMemFree(errors);
    EXPECT_EQ(described, c.values);
  }
}

// The values and qualities a subscription delivers, by client handle (the last one of each).
struct Watched {
  std::map<OPCHANDLE, std::pair<LONG, WORD>> last;
};

Watched LastDelivered(enginetest::TestGroup& group) {
  Watched watched;
  for (const auto& delivery : group.Deliveries()) {
    for (size_t i = 0; i < delivery.handles.size(); ++i) {
      watched.last[delivery.handles[i]] = {delivery.values[i], delivery.qualities[i]};
    }
  }
  return watched;
}

TEST_F(LivePlant, OnlineUpdatesFollowTheLiveTreeWhileASubscriptionWatches) {
  ComPtr<enginetest::TestGroup> group;
  ASSERT_EQ(CreateComObject(&group), S_OK);
  ComPtr<IOPCTKSubscription> subscription;
  ASSERT_EQ(scanner->AddSubscription(group.Get(), subscription.ReleaseAndGetAddressOf()), S_OK);
  const std::vector<const char16_t*> watchedIDs = {u"Rtu.Meter.Flow", u"Rtu.Meter.Speed",
                                                   u"Rtu.Meter.Block.Level",
                                                   u"Ascii.Drive.Torque"};
  std::vector<ComPtr<IOPCTKTag>> tags;
  std::vector<ComPtr<enginetest::TestItem>> items;
  for (size_t i = 0; i < watchedIDs.size(); ++i) {
    ComPtr<IOPCTKTag> tag;
    ASSERT_EQ(scanner->RequestTag(watchedIDs[i], u"", tag.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<enginetest::TestItem> item;
    ASSERT_EQ(CreateComObject(&item, tag.Get(), 0, static_cast<OPCHANDLE>(i + 1),
                              static_cast<OPCHANDLE>(i + 1)),
              S_OK);
    item->SetRequester(static_cast<COPCSubscription*>(subscription.Get()));
    item->SetSubscription(subscription.Get());
    tags.push_back(tag);
    items.push_back(item);
  }
  struct Cleanup {
    IOPCTKScanner* scanner;
    ComPtr<IOPCTKSubscription>& subscription;
    std::vector<ComPtr<IOPCTKTag>>& tags;
    std::vector<ComPtr<enginetest::TestItem>>& items;
    ~Cleanup() {
      (void)scanner->RemoveSubscription(subscription.Get());
      items.clear();
      for (auto& tag : tags) (void)scanner->ReleaseTag(tag.Get());
    }
  } cleanup{scanner.Get(), subscription, tags, items};
  ASSERT_EQ(subscription->SetUpdateRate(50), S_OK);
  for (auto& item : items) ASSERT_EQ(subscription->AddItem(item.Get()), S_OK);
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);

  auto delivered = [&](OPCHANDLE handle, LONG value, WORD quality) {
    return group->WaitFor([&](const std::vector<enginetest::Delivery>& deliveries, int) {
      for (auto it = deliveries.rbegin(); it != deliveries.rend(); ++it) {
        for (size_t i = 0; i < it->handles.size(); ++i) {
          if (it->handles[i] == handle) {
            return it->values[i] == value && it->qualities[i] == quality;
          }
        }
      }
      return false;
    });
  };
  ASSERT_TRUE(delivered(1, 5005, OPC_QUALITY_GOOD));
  ASSERT_TRUE(delivered(2, 1001, OPC_QUALITY_GOOD));
  ASSERT_TRUE(delivered(3, 7007, OPC_QUALITY_GOOD));
  ASSERT_TRUE(delivered(4, 2002, OPC_QUALITY_GOOD));

  // A rewritten item row keeps its node and its tag and is polled at its new address.
  auto flowNode = [&] {
    COPCPosition::Path path;
    EXPECT_EQ(db.as->ResolvePath(u"Rtu.Meter.Flow", &path), S_OK);
    return path.empty() ? nullptr : path.back().Get();
  };
  IUnknown* flow = flowNode();
  db.Write(ItemRow("DataItemsRoot", 31, 11, "Flow", H, 9, kInt32));
  ASSERT_EQ(db.Update(), S_OK);
  EXPECT_EQ(flowNode(), flow);
  ComPtr<IOPCTKTag> same;
  ASSERT_EQ(scanner->LookupTag(u"Rtu.Meter.Flow", u"", same.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(same.Get(), tags[0].Get());
  EXPECT_TRUE(delivered(1, 9009, OPC_QUALITY_GOOD));

  // A deleted row removes its node; its tag goes BAD with the configuration error.
  db.Delete("DataItems", 41);
  ASSERT_EQ(db.Update(), S_OK);
  EXPECT_TRUE(delivered(3, 0, OPC_QUALITY_CONFIG_ERROR));
  BOOL deleted = FALSE;
  EXPECT_EQ(tags[2]->IsDeleted(&deleted), S_OK);
  EXPECT_NE(deleted, FALSE);

  // A row written and deleted between two updates changes nothing and stalls nothing.
  db.Write(ItemRow("DataItemsRoot", 33, 12, "Brief", H, 4, kInt32));
  db.Delete("DataItemsRoot", 33);
  ASSERT_EQ(db.Update(), S_OK);
  // A child folder whose parent is added later appears once the parent is there, polled.
  db.Write({FolderRow(24, 12, "Late", 23), ItemRow("DataItems", 42, 24, "Extra", H, 4, kInt32)});
  EXPECT_EQ(db.Update(), S_FALSE);
  db.Write(FolderRow(23, 12, "Holder"));
  ASSERT_EQ(db.Update(), S_OK);
  EXPECT_EQ(Read({u"Ascii.Drive.Holder.Late.Extra"}), (std::vector<std::string>{"VT_I4 3003"}));

  // Deleting the device releases its state; its items go BAD, the other line goes on.
  scanner->Clear();
  db.Delete("Devices", 11);
  ASSERT_EQ(db.Update(), S_FALSE) << "its folder and items are left without their owner";
  EXPECT_EQ(scanner->Calls(), (std::vector<std::string>{"release Meter"}));
  EXPECT_TRUE(delivered(1, 0, OPC_QUALITY_CONFIG_ERROR));
  EXPECT_TRUE(delivered(2, 0, OPC_QUALITY_CONFIG_ERROR));
  EXPECT_EQ(Read({u"Ascii.Drive.Torque"}), (std::vector<std::string>{"VT_I4 2002"}));

  // Deleting the port closes it: another process can take the line afterwards.
  EXPECT_FALSE(AnotherProcessCanTake(rtuLine.SlaveName())) << "the server holds the line";
  scanner->Clear();
  db.Delete("Ports", 1);
  ASSERT_EQ(db.Update(), S_FALSE);
  EXPECT_EQ(scanner->Calls(), (std::vector<std::string>{"close Rtu"}));
  EXPECT_TRUE(AnotherProcessCanTake(rtuLine.SlaveName()));
  EXPECT_EQ(LastDelivered(*group).last[4], (std::pair<LONG, WORD>{2002, OPC_QUALITY_GOOD}));
}

}  // namespace
