// Values through a group: data changes as the client receives them (changed items only, the
// deadband of analog items, quality changes, requested types), cache and device reads, MaxAge,
// and writes reaching the device. Over a real scanner and memory address space whose data items
// read a test device.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace grouptest;
using enginetest::I4;

constexpr OPCHANDLE kGroupClient = 55;
constexpr OPCHANDLE kLevel = 1, kCount = 2, kFlag = 3;

bool IsI4(const Record& record, LONG value) {
  return record.value.Type() == VT_I4 && record.value.Get().lVal == value;
}
bool IsR8Near(const Record& record, double value) {
  return record.value.Type() == VT_R8 && std::fabs(record.value.Get().dblVal - value) < 1e-9;
}

class GroupValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.AddPlant());
    ASSERT_EQ(CreateComObject(&sink), S_OK);
  }

  // An active group at `rate` with the sink advised and the plant's items.
  void MakeGroup(DWORD rate, FLOAT deadband = 0.0f) {
    group = engine.AddGroup(u"G", TRUE, rate, kGroupClient, deadband);
    ASSERT_TRUE(group);
    ASSERT_NE(Advise(group.Get(), sink.Get()), 0u);
    const AddResult added = AddItems(
        group.Get(), {{u"Plant.Level", kLevel}, {u"Plant.Count", kCount}, {u"Plant.Flag", kFlag, FALSE}});
    ASSERT_EQ(added.hr, S_OK);
    handles = added.Handles();
  }
  TestDevice& Device() { return *engine.as->device; }
  // The raw value of "Plant.Level" on the device (the item sees a tenth of it).
  void SetLevelRaw(double raw, WORD quality = OPC_QUALITY_GOOD) {
    Device().Set(u"Plant.Level", R8(raw), quality);
  }
  // Waits until the tag of "Plant.Level" cached this EU value with this quality (so that the
  // group's item has seen it: a tag hands each value to its items before it caches it).
  bool LevelCached(double eu, WORD quality = OPC_QUALITY_GOOD) {
    const ComPtr<IOPCTKTag> tag = engine.Tag(u"Plant.Level");
    return WaitUntilCached(tag.Get(), [&](const VARIANT& value, WORD cachedQuality) {
      return cachedQuality == quality && value.vt == VT_R8 && std::fabs(value.dblVal - eu) < 1e-9;
    });
  }
  static bool WaitUntilCached(IOPCTKTag* tag,
                              const std::function<bool(const VARIANT&, WORD)>& match) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      FILETIME collected{}, stamp{};
      WORD quality = 0;
      HRESULT error = S_OK;
      ComVariant value;
      if (SUCCEEDED(tag->GetCachedValue(0, &collected, &stamp, &quality, value.GetAddress(), &error)) &&
          match(value.Get(), quality)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The values the client received for one item, in order.
  std::vector<double> Received(OPCHANDLE hClient) {
    std::vector<double> values;
    for (const Callback& callback : sink->Callbacks()) {
      if (const Record* record = callback.Find(hClient)) values.push_back(AsDouble(record->value.Get()));
    }
    return values;
  }

  GroupEngine engine;
  ComPtr<TestSink> sink;
  ComPtr<IOPCItemMgt> group;
  std::vector<OPCHANDLE> handles;
};

// Data changes carry the device's values with GOOD quality, the group's client handle and
// transaction 0; afterwards only the items that changed; a device that stops answering shows as
// COMM_FAILURE, which the cache keeps.
TEST_F(GroupValuesTest, DataChangesCarryChangedItemsOnly) {
  MakeGroup(20);
  ASSERT_GE(sink->WaitForRecord(kLevel, [](const Record& r) { return IsR8Near(r, 50.0); }), 0);
  ASSERT_GE(sink->WaitForRecord(kCount, [](const Record& r) { return IsI4(r, 7); }), 0);
  for (const Callback& callback : sink->Callbacks()) {
    EXPECT_EQ(callback.transactionId, 0u);
    EXPECT_EQ(callback.hGroup, kGroupClient);
    EXPECT_EQ(callback.masterQuality, S_OK);
    EXPECT_EQ(callback.masterError, S_OK);
    EXPECT_EQ(callback.Find(kFlag), nullptr) << "an inactive item reported";
    for (const Record& record : callback.records) {
      EXPECT_EQ(record.quality, OPC_QUALITY_GOOD);
      EXPECT_EQ(record.error, S_OK);
      EXPECT_FALSE(IsZero(record.timeStamp));
    }
  }
  EXPECT_FALSE(IsZero(engine.server->LastUpdateTime()));

  const size_t before = sink->Count();
  Device().Set(u"Plant.Count", I4(8));
  const long changed = sink->WaitForRecord(kCount, [](const Record& r) { return IsI4(r, 8); }, before);
  ASSERT_GE(changed, 0);
  const auto callbacks = sink->Callbacks();
  for (size_t i = before; i <= static_cast<size_t>(changed); ++i) {
    EXPECT_EQ(callbacks[i].Find(kLevel), nullptr) << "an unchanged item reported";
  }

  Device().Silence(u"Plant.Count");
  const long silent = sink->WaitForRecord(
      kCount, [](const Record& r) { return r.quality == OPC_QUALITY_COMM_FAILURE; }, before);
  ASSERT_GE(silent, 0);
  const Callback failure = CopyCallback(sink->Callbacks()[silent]);
  EXPECT_EQ(failure.masterQuality, S_FALSE);
  EXPECT_EQ(failure.Find(kCount)->error, S_OK);
  EXPECT_EQ(failure.Find(kCount)->value.Type(), VT_EMPTY);

  // A cache read tells what the device read told the item.
  const ReadResult cached = Read(As<IOPCSyncIO>(group.Get()).Get(), OPC_DS_CACHE, {handles[1]});
  ASSERT_EQ(cached.hr, S_OK);
  EXPECT_EQ(cached.entries[0].quality, OPC_QUALITY_COMM_FAILURE);
  EXPECT_EQ(cached.entries[0].error, S_OK);
  EXPECT_EQ(cached.entries[0].hClient, kCount);
}

// Analog items report a move only when it exceeds the deadband in percent of the EU range
// (strictly); a quality change is reported whatever the value; an item's own deadband wins.
TEST_F(GroupValuesTest, TheDeadbandHidesSmallMovesOfAnalogItems) {
  MakeGroup(20, 10.0f);  // 10 % of 0..100: moves of more than 10
  ASSERT_GE(sink->WaitForRecord(kLevel, [](const Record& r) { return IsR8Near(r, 50.0); }), 0);

  SetLevelRaw(600);  // 50 -> 60: exactly the deadband, not reported
  ASSERT_TRUE(LevelCached(60.0));
  SetLevelRaw(700.2);  // 50 -> 70.02: reported (and 60 never was)
  const long high = sink->WaitForRecord(kLevel, [](const Record& r) { return IsR8Near(r, 70.02); });
  ASSERT_GE(high, 0);
  SetLevelRaw(500);
  ASSERT_GE(sink->WaitForRecord(kLevel, [](const Record& r) { return IsR8Near(r, 50.0); }, high + 1),
            0);
  SetLevelRaw(600.1);  // 50 -> 60.01: reported
  ASSERT_GE(sink->WaitForRecord(kLevel, [](const Record& r) { return IsR8Near(r, 60.01); }), 0);
  SetLevelRaw(600.1, OPC_QUALITY_UNCERTAIN);  // the same value, another quality: reported
  ASSERT_GE(sink->WaitForRecord(kLevel,
                                [](const Record& r) { return r.quality == OPC_QUALITY_UNCERTAIN; }),
            0);
  std::vector<double> expected = {50.0, 70.02, 50.0, 60.01, 60.01};
  std::vector<double> received = Received(kLevel);
  ASSERT_EQ(received.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(received[i], expected[i], 1e-9) << i;

  // The item's own deadband of 0 reports any move, the group's 10 % notwithstanding.
  HRESULT* errors = nullptr;
  FLOAT none = 0.0f;
  ASSERT_EQ(As<IOPCItemDeadbandMgt>(group.Get())->SetItemDeadband(1, &handles[0], &none, &errors), S_OK);
  CoTaskMemFree(errors);
  SetLevelRaw(600.2, OPC_QUALITY_UNCERTAIN);
  ASSERT_GE(sink->WaitForRecord(kLevel, [](const Record& r) { return IsR8Near(r, 60.02); }), 0);
}

// Values come in the type the client asked for, and a new requested type applies to the cache
// at once and to the values that follow.
TEST_F(GroupValuesTest, ValuesComeInTheRequestedType) {
  group = engine.AddGroup(u"G", TRUE, 20, kGroupClient);
  ASSERT_TRUE(group);
  ASSERT_NE(Advise(group.Get(), sink.Get()), 0u);
  const AddResult added = AddItems(group.Get(), {{u"Plant.Count", kCount, TRUE, VT_BSTR}});
  ASSERT_EQ(added.hr, S_OK);
  ASSERT_GE(sink->WaitForRecord(kCount,
                                [](const Record& r) {
                                  return r.value.Type() == VT_BSTR &&
                                         BStrView(r.value.Get().bstrVal) == u"7";
                                }),
            0);
  HRESULT* errors = nullptr;
  OPCHANDLE handle = added.results[0].hServer;
  VARTYPE type = VT_R8;
  ASSERT_EQ(group->SetDatatypes(1, &handle, &type, &errors), S_OK);
  CoTaskMemFree(errors);
  const ReadResult cached = Read(As<IOPCSyncIO>(group.Get()).Get(), OPC_DS_CACHE, {handle});
  ASSERT_EQ(cached.hr, S_OK);
  ASSERT_EQ(cached.entries[0].value.Type(), VT_R8);
  EXPECT_EQ(cached.entries[0].value.Get().dblVal, 7.0);
  Device().Set(u"Plant.Count", I4(9));
  ASSERT_GE(sink->WaitForRecord(kCount,
                                [](const Record& r) {
                                  return r.value.Type() == VT_R8 && r.value.Get().dblVal == 9.0;
                                }),
            0);
}

// A cache read answers the cache with OUT_OF_SERVICE while the group or the item is inactive, and
// OPC_E_BADRIGHTS for an item that cannot be read.
TEST_F(GroupValuesTest, CacheReadsOfInactiveGroupsAndItemsAreOutOfService) {
  MakeGroup(20);
  ASSERT_GE(sink->WaitForRecord(kCount, [](const Record& r) { return IsI4(r, 7); }), 0);
  const AddResult writeOnly = AddItems(group.Get(), {{u"Plant.Setpoint", 4}});
  ASSERT_EQ(writeOnly.hr, S_OK);
  const auto sync = As<IOPCSyncIO>(group.Get());

  ReadResult read = Read(sync.Get(), OPC_DS_CACHE, {handles[1], handles[2], writeOnly.results[0].hServer});
  ASSERT_EQ(read.hr, S_FALSE);
  EXPECT_EQ(read.entries[0].quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(read.entries[0].value.Get().lVal, 7);
  EXPECT_EQ(read.entries[1].quality, OPC_QUALITY_OUT_OF_SERVICE);  // the item is inactive
  EXPECT_EQ(read.entries[2].error, OPC_E_BADRIGHTS);
  EXPECT_EQ(read.entries[2].quality, 0);
  EXPECT_EQ(read.entries[2].value.Type(), VT_EMPTY);

  DWORD revised = 0;
  BOOL inactive = FALSE;
  ASSERT_EQ(As<IOPCGroupStateMgt>(group.Get())
                ->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr),
            S_OK);
  read = Read(sync.Get(), OPC_DS_CACHE, {handles[1]});
  ASSERT_EQ(read.hr, S_OK);
  EXPECT_EQ(read.entries[0].quality, OPC_QUALITY_OUT_OF_SERVICE);
  EXPECT_EQ(read.entries[0].value.Type(), VT_I4);
  EXPECT_EQ(read.entries[0].value.Get().lVal, 7);
  EXPECT_FALSE(IsZero(read.entries[0].timeStamp));
}

// A device read reads each (tag, property) pair once however many items of the group share it,
// and gives each item its value in its requested type; an item property reads too.
TEST_F(GroupValuesTest, DeviceReadsReadASharedTagOnce) {
  group = engine.AddGroup(u"G", FALSE, 1000, kGroupClient);
  ASSERT_TRUE(group);
  const AddResult added = AddItems(group.Get(), {{u"Plant.Count", 1},
                                                 {u"PLANT.count", 2, FALSE, VT_R8},
                                                 {u"Plant.Level", 3},
                                                 {u"Plant.Count.ItemID", 4}});
  ASSERT_EQ(added.hr, S_OK);
  const int countReads = Device().Reads(u"Plant.Count");
  const int levelReads = Device().Reads(u"Plant.Level");
  std::vector<OPCHANDLE> all = added.Handles();
  all.push_back(999);
  const ReadResult read = Read(As<IOPCSyncIO>(group.Get()).Get(), OPC_DS_DEVICE, all);
  ASSERT_EQ(read.hr, S_FALSE);
  EXPECT_EQ(Device().Reads(u"Plant.Count"), countReads + 1);
  EXPECT_EQ(Device().Reads(u"Plant.Level"), levelReads + 1);
  EXPECT_EQ(engine.server->deviceReads, 1);
  EXPECT_EQ(engine.server->lastReadPairs, 3u);  // Count, Level and Count's item ID property
  ASSERT_EQ(read.entries[0].value.Type(), VT_I4);
  EXPECT_EQ(read.entries[0].value.Get().lVal, 7);
  ASSERT_EQ(read.entries[1].value.Type(), VT_R8);
  EXPECT_EQ(read.entries[1].value.Get().dblVal, 7.0);
  ASSERT_EQ(read.entries[2].value.Type(), VT_R8);
  EXPECT_DOUBLE_EQ(read.entries[2].value.Get().dblVal, 50.0);
  ASSERT_EQ(read.entries[3].value.Type(), VT_BSTR);
  EXPECT_EQ(BStrView(read.entries[3].value.Get().bstrVal), u"Plant.Count");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read.entries[i].quality, OPC_QUALITY_GOOD) << i;
    EXPECT_EQ(read.entries[i].error, S_OK) << i;
    EXPECT_EQ(read.entries[i].hClient, static_cast<OPCHANDLE>(i + 1));
  }
  EXPECT_EQ(read.entries[4].error, OPC_E_INVALIDHANDLE);

  // A failing device gives the item its error and a quality that is not GOOD.
  Device().Set(u"Plant.Count", I4(7), OPC_QUALITY_BAD, E_FAIL);
  const ReadResult failed = Read(As<IOPCSyncIO>(group.Get()).Get(), OPC_DS_DEVICE, {all[0]});
  ASSERT_EQ(failed.hr, S_FALSE);
  EXPECT_EQ(failed.entries[0].error, E_FAIL);
  EXPECT_NE(failed.entries[0].quality & OPC_QUALITY_MASK, OPC_QUALITY_GOOD);
  EXPECT_EQ(failed.entries[0].value.Type(), VT_EMPTY);
}

// MaxAge 0 always reads the device; INFINITE reads the cache once it holds data; an entry whose
// cache is older than its MaxAge joins the one device read of the call.
TEST_F(GroupValuesTest, ReadMaxAgeChoosesCacheOrDevice) {
  MakeGroup(1000);
  ASSERT_GE(sink->WaitForRecord(kCount, [](const Record& r) { return IsI4(r, 7); }), 0);
  ASSERT_GE(sink->WaitForRecord(kLevel, [](const Record& r) { return IsR8Near(r, 50.0); }), 0);
  const auto sync = As<IOPCSyncIO2>(group.Get());

  ReadResult read = ReadMaxAge(sync.Get(), {handles[0], handles[1]}, {INFINITE, INFINITE});
  ASSERT_EQ(read.hr, S_OK);
  EXPECT_EQ(engine.server->deviceReads, 0);
  EXPECT_DOUBLE_EQ(read.entries[0].value.Get().dblVal, 50.0);
  EXPECT_EQ(read.entries[1].value.Get().lVal, 7);

  Device().Set(u"Plant.Count", I4(11));
  read = ReadMaxAge(sync.Get(), {handles[0], handles[1]}, {INFINITE, 0});
  ASSERT_EQ(read.hr, S_OK);
  EXPECT_EQ(engine.server->deviceReads, 1);
  EXPECT_EQ(engine.server->lastReadPairs, 1u);
  EXPECT_EQ(read.entries[1].value.Get().lVal, 11);
  EXPECT_EQ(read.entries[1].quality, OPC_QUALITY_GOOD);

  // An inactive item's cache is never filled: even INFINITE reads the device.
  read = ReadMaxAge(sync.Get(), {handles[2], 999}, {INFINITE, 0});
  ASSERT_EQ(read.hr, S_FALSE);
  EXPECT_EQ(engine.server->deviceReads, 2);
  EXPECT_EQ(read.entries[0].value.Type(), VT_BOOL);
  EXPECT_EQ(read.entries[1].error, OPC_E_INVALIDHANDLE);
  EXPECT_EQ(read.entries[1].quality, 0);
  EXPECT_EQ(read.entries[1].value.Type(), VT_EMPTY);
  EXPECT_TRUE(IsZero(read.entries[1].timeStamp));
}

// Writes reach the device through the tag (scaled back for an analog item); a WriteVQT of a
// quality other than GOOD goes to the cache only; rights are the tag's to refuse.
TEST_F(GroupValuesTest, WritesReachTheDevice) {
  group = engine.AddGroup(u"G", FALSE, 1000, kGroupClient);
  ASSERT_TRUE(group);
  const AddResult added = AddItems(group.Get(), {{u"Plant.Count", 1},
                                                 {u"Plant.Level", 2},
                                                 {u"Plant.Flag", 3},
                                                 {u"Plant.Count.ItemID", 4}});
  ASSERT_EQ(added.hr, S_OK);
  const auto sync = As<IOPCSyncIO2>(group.Get());
  std::vector<OPCHANDLE> all = added.Handles();
  all.push_back(999);
  const ItemErrors written =
      Write(sync.Get(), all, {I4(42), R8(25.0), I4(0), I4(1), I4(5)});
  EXPECT_EQ(written.hr, S_FALSE);
  EXPECT_EQ(written.errors, (std::vector<HRESULT>{S_OK, S_OK, OPC_E_BADRIGHTS, OPC_E_BADRIGHTS,
                                                  OPC_E_INVALIDHANDLE}));
  EXPECT_EQ(Device().Value(u"Plant.Count").Get().lVal, 42);
  EXPECT_DOUBLE_EQ(AsDouble(Device().Value(u"Plant.Level").Get()), 250.0);  // raw
  EXPECT_EQ(Device().Writes(u"Plant.Flag"), 0);

  OPCITEMVQT text{};
  text.vDataValue.vt = VT_BSTR;
  text.vDataValue.bstrVal = SysAllocString(u"43");
  OPCITEMVQT uncertain{};
  uncertain.vDataValue = I4(44);
  uncertain.bQualitySpecified = TRUE;
  uncertain.wQuality = OPC_QUALITY_UNCERTAIN;
  const int writes = Device().Writes(u"Plant.Count");
  ItemErrors vqt = WriteVQT(sync.Get(), {all[0]}, {text});
  EXPECT_EQ(vqt.hr, S_OK);
  EXPECT_EQ(Device().Value(u"Plant.Count").Get().lVal, 43);
  (void)VariantClear(&text.vDataValue);
  vqt = WriteVQT(sync.Get(), {all[0]}, {uncertain});
  EXPECT_EQ(vqt.hr, S_OK);
  EXPECT_EQ(Device().Writes(u"Plant.Count"), writes + 1) << "the UNCERTAIN value reached the device";
  EXPECT_EQ(Device().Value(u"Plant.Count").Get().lVal, 43);
  FILETIME collected{}, stamp{};
  WORD quality = 0;
  HRESULT error = E_FAIL;
  ComVariant value;
  ASSERT_EQ(engine.Tag(u"Plant.Count")->GetCachedValue(0, &collected, &stamp, &quality,
                                                        value.GetAddress(), &error),
            S_OK);
  EXPECT_EQ(quality, OPC_QUALITY_UNCERTAIN);
  EXPECT_EQ(value.Get().lVal, 44);
}

}  // namespace
