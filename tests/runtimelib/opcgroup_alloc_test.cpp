// A group under allocation failure: AddItems and SetActiveState answer E_OUTOFMEMORY with the
// group, its subscription and the tags as they were before the call, or succeed whole.
// Allocations fail by the countdown of new_failure.h.
#include <gtest/gtest.h>

#include "platform/trace/trace.h"
#include "tests/runtimelib/new_failure.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace grouptest;
using namespace newfailure;

// The three items in the order `Tags()` reports them; the AddItems test gives them client handles
// 1, 2 and 3.
const std::vector<WString> kItemIDs = {u"Plant.Count", u"Plant.Level", u"Plant.Flag"};

// A tag whose activation calls are not the subject here: a tag does not undo an activation that
// ran out of memory half way, so these run without failures.
class GuardedTag : public DeviceTag {
 public:
  using DeviceTag::DeviceTag;
  // The pause lasts for the base call only, so a tag's activation never meets a failing allocation
  // while the group's own allocations around it still can.
  HRESULT ActivateItem(IOPCTKItem* item, DWORD propertyId, DWORD rate) override {
    NewFailurePause pause;
    return DeviceTag::ActivateItem(item, propertyId, rate);
  }
  HRESULT DeactivateItem(IOPCTKItem* item, DWORD propertyId) override {
    NewFailurePause pause;
    return DeviceTag::DeactivateItem(item, propertyId);
  }
};

// The parameter says whether the group is created active, so each test runs once for an active and
// once for an inactive group.
class GroupAllocationTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Set before `AddPlant`, so tags made through this factory are `GuardedTag` and their
    // activation runs without failures.
    engine.as->makeTag = [](std::shared_ptr<TestDevice> device, ComPtr<IOPCTKTag>* tag) {
      ComPtr<GuardedTag> created;
      const HRESULT hr = CreateComObject(&created, std::move(device));
      *tag = created;
      return hr;
    };
    ASSERT_TRUE(engine.AddPlant());
    // No channel cycle takes allocations of the countdown: cycles wait at the gate.
    ASSERT_EQ(engine.scanner->PauseScanning(), S_OK);
    // The rate is 3600000 ms, one hour; the tests expect it as the tags' rate minimum once active
    // items of an active group use them.
    group = engine.AddGroup(u"G", GetParam() ? TRUE : FALSE, 3600000);
    ASSERT_TRUE(group);
  }
  void TearDown() override { (void)engine.scanner->ResumeScanning(); }

  // Enumerates the group's items and returns their server handles, with their active flags in
  // `active` when given; it frees each record's strings, EU info and the array. It returns empty
  // when no enumerator is made, and asks `Next` for at most 10 records.
  std::vector<OPCHANDLE> Items(std::vector<BOOL>* active = nullptr) {
    std::vector<OPCHANDLE> handles;
    ComPtr<IUnknown> unknown;
    if (group->CreateEnumerator(IID_IEnumOPCItemAttributes, unknown.ReleaseAndGetAddressOf()) != S_OK) {
      return handles;
    }
    OPCITEMATTRIBUTES* records = nullptr;
    ULONG fetched = 0;
    (void)As<IEnumOPCItemAttributes>(unknown.Get())->Next(10, &records, &fetched);
    for (ULONG i = 0; i < fetched; ++i) {
      handles.push_back(records[i].hServer);
      if (active != nullptr) active->push_back(records[i].bActive);
      CoTaskMemFree(records[i].szItemID);
      CoTaskMemFree(records[i].szAccessPath);
      (void)VariantClear(&records[i].vEUInfo);
    }
    CoTaskMemFree(records);
    return handles;
  }
  // Usage count and rate minimum of each item's tag (-1 and 0 when the scanner has no tag).
  std::vector<std::pair<LONG, DWORD>> Tags() {
    std::vector<std::pair<LONG, DWORD>> state;
    for (const WString& id : kItemIDs) {
      const ComPtr<IOPCTKTag> tag = engine.Tag(id);
      LONG usage = -1;
      DWORD rate = 0;
      if (tag) {
        (void)tag->GetUsageCount(&usage);
        (void)tag->GetTagRateMinimum(&rate);
      }
      state.emplace_back(usage, rate);
    }
    return state;
  }
  // Empties the group so that each round of `ForEachAllocationFailure` starts from a group without
  // items; the remove call is skipped when there are none.
  void RemoveAll() {
    const std::vector<OPCHANDLE> handles = Items();
    if (!handles.empty()) {
      ASSERT_EQ(RemoveItems(group.Get(), handles).hr, S_OK);
    }
  }

  GroupEngine engine;
  ComPtr<IOPCItemMgt> group;
};

TEST_P(GroupAllocationTest, AddItemsAddsAllOrNothing) {
  TraceCapture quiet(0);
  const bool active = GetParam();
  // The tag rate expected after a successful add: an active group's rate, or INFINITE when the
  // group is inactive and its items leave the tags dormant.
  const DWORD rate = active ? 3600000 : INFINITE;
  std::vector<ItemDef> definitions;
  for (size_t i = 0; i < kItemIDs.size(); ++i) definitions.emplace_back(kItemIDs[i], i + 1);
  std::vector<OPCITEMDEF> raw;
  for (const ItemDef& d : definitions) {
    OPCITEMDEF definition{};
    // `OPCITEMDEF` takes non-const strings; they point into `definitions`, which outlives `raw`
    // and every call.
    definition.szAccessPath = const_cast<LPWSTR>(d.accessPath.c_str());
    definition.szItemID = const_cast<LPWSTR>(d.itemID.c_str());
    // Every item asks to be active, so only the group's state decides whether the tags get a rate.
    definition.bActive = TRUE;
    definition.hClient = d.hClient;
    raw.push_back(definition);
  }
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  // Three lambdas are passed: one that empties the group, the call under test, and the check of
  // its HRESULT.
  ForEachAllocationFailure(
      [&] { RemoveAll(); },
      [&] { return group->AddItems(static_cast<DWORD>(raw.size()), raw.data(), &results, &errors); },
      [&](HRESULT hr) {
        // On failure nothing is handed back and no item stays; each tag is absent (usage -1) or
        // dormant with usage 0 and rate INFINITE.
        if (hr == E_OUTOFMEMORY) {
          EXPECT_EQ(results, nullptr);
          EXPECT_EQ(errors, nullptr);
          EXPECT_TRUE(Items().empty());
          for (const auto& [usage, tagRate] : Tags()) {
            EXPECT_LE(usage, 0);  // none, or back to dormant
            if (usage == 0) {
              EXPECT_EQ(tagRate, INFINITE);
            }
          }
          return;
        }
        // On success each item answers S_OK; the arrays are freed and the pointers reset so that a
        // later failing round is checked against null rather than stale pointers.
        ASSERT_NE(results, nullptr);
        for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(errors[i], S_OK);
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        results = nullptr;
        errors = nullptr;
        EXPECT_EQ(Items().size(), raw.size());
        for (const auto& [usage, tagRate] : Tags()) {
          EXPECT_EQ(usage, 1);
          EXPECT_EQ(tagRate, rate);
        }
      });
}

TEST_P(GroupAllocationTest, ActivatingItemsActivatesAllOrNone) {
  TraceCapture quiet(0);
  const bool active = GetParam();
  std::vector<ItemDef> definitions;
  // The items are added inactive so that `SetActiveState(TRUE)` is the call that activates them.
  for (size_t i = 0; i < kItemIDs.size(); ++i) definitions.emplace_back(kItemIDs[i], i + 1, FALSE);
  const AddResult added = AddItems(group.Get(), definitions);
  ASSERT_EQ(added.hr, S_OK);
  std::vector<OPCHANDLE> handles = added.Handles();
  HRESULT* errors = nullptr;
  ForEachAllocationFailure(
      [&] { ASSERT_EQ(SetActiveState(group.Get(), added.Handles(), FALSE).hr, S_OK); },
      [&] { return group->SetActiveState(static_cast<DWORD>(handles.size()), handles.data(), TRUE, &errors); },
      [&](HRESULT hr) {
        // Freed whatever the result; `CoTaskMemFree` of null does nothing.
        CoTaskMemFree(errors);
        errors = nullptr;
        // Only a successful activation in an active group gives the tags a rate; for example an
        // inactive group with S_OK still expects INFINITE, as does any failure.
        const DWORD expected = hr == S_OK && active ? 3600000 : INFINITE;
        for (const auto& [usage, tagRate] : Tags()) EXPECT_EQ(tagRate, expected);
        std::vector<BOOL> flags;
        (void)Items(&flags);
        // All flags TRUE on success and all FALSE on failure: no item may stay activated when the
        // call fails.
        EXPECT_EQ(flags, std::vector<BOOL>(kItemIDs.size(), hr == S_OK ? TRUE : FALSE));
      });
}

INSTANTIATE_TEST_SUITE_P(States, GroupAllocationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ActiveGroup" : "InactiveGroup");
                         });

}  // namespace
