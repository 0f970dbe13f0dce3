// The item cache's change detection, update by update: what counts as a change for plain and
// analog items, with the force-update and update-timestamp options, conversions to the
// requested type and their failures. Items over real tags of a memory tree.
#include "runtimelib/opcitem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace grouptest;
using enginetest::I4;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One update handed to the item and what the item must make of it.
struct Update {
  std::optional<double> value;  // none: VT_EMPTY; otherwise as the item's tag type (I4 or R8)
  WORD quality;
  HRESULT error;
  bool changed;
  // The cache afterwards: value (none: VT_EMPTY), quality, error.
  std::optional<double> cachedValue;
  WORD cachedQuality;
  HRESULT cachedError;
};

VARIANT Make(const std::optional<double>& value, VARTYPE type) {
  VARIANT v;
  VariantInit(&v);
  if (!value) return v;
  if (type == VT_I4) return I4(static_cast<LONG>(*value));
  return R8(*value);
}

class ItemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine.AddPlant()); }

  ComPtr<COPCItem> MakeItem(const WString& itemID, VARTYPE requested = VT_EMPTY,
                            BOOL forceUpdate = FALSE, BOOL updateTimestamp = FALSE) {
    ComPtr<IOPCTKTag> tag;
    EXPECT_EQ(engine.scanner->RequestTag(itemID, u"", tag.ReleaseAndGetAddressOf()), S_OK);
    m_Tags.push_back(tag);
    ComPtr<COPCItem> item;
    EXPECT_EQ(CreateComObject(&item), S_OK);
    OPCITEMDEF definition{};
    definition.szItemID = const_cast<LPWSTR>(itemID.c_str());
    definition.szAccessPath = const_cast<LPWSTR>(u"");
    definition.hClient = 5;
    definition.vtRequestedDataType = requested;
    EXPECT_EQ(item->Initialize(nullptr, tag.Get(), 0, definition, forceUpdate, updateTimestamp), S_OK);
    return item;
  }
  void TearDown() override {
    for (auto& tag : m_Tags) (void)engine.scanner->ReleaseTag(tag.Get());
  }

  // Feeds the updates in order (each one 1 ms of timestamps later) and checks each outcome.
  void Feed(COPCItem* item, VARTYPE type, const std::vector<Update>& updates) {
    for (size_t i = 0; i < updates.size(); ++i) {
      SCOPED_TRACE(i);
      const Update& u = updates[i];
      VARIANT value = Make(u.value, type);
      const FILETIME stamp = AddMilliseconds(m_Time, static_cast<LONGLONG>(++m_Step));
      EXPECT_EQ(item->UpdateCache(&value, u.quality, &stamp, &stamp, u.error),
                u.changed ? S_OK : S_FALSE);
      (void)VariantClear(&value);
      COPCItem::Cache cache;
      item->ReadFullCache(&cache);
      EXPECT_EQ(cache.quality, u.cachedQuality);
      EXPECT_EQ(cache.error, u.cachedError);
      if (!u.cachedValue) {
        EXPECT_EQ(cache.value.Type(), VT_EMPTY);
      } else if (std::isnan(*u.cachedValue)) {
        EXPECT_TRUE(std::isnan(AsDouble(cache.value.Get())));
      } else {
        EXPECT_DOUBLE_EQ(AsDouble(cache.value.Get()), *u.cachedValue);
      }
      BOOL flagged = FALSE;
      (void)item->GetChanged(&flagged);
      if (u.changed) {
        EXPECT_EQ(flagged, TRUE);
        OPCTKItemState state;
        EXPECT_EQ(item->TakeChange(&state), S_OK);
        (void)VariantClear(&state.value);
      }
    }
  }

  GroupEngine engine;

 private:
  std::vector<ComPtr<IOPCTKTag>> m_Tags;
  FILETIME m_Time = FileTimeNow();
  int m_Step = 0;
};

constexpr WORD GOOD = OPC_QUALITY_GOOD;
constexpr WORD BAD = OPC_QUALITY_BAD;
constexpr WORD UNCERTAIN = OPC_QUALITY_UNCERTAIN;
constexpr WORD COMM = OPC_QUALITY_COMM_FAILURE;

TEST_F(ItemTest, APlainItemChangesWithValueQualityOrError) {
  const ComPtr<COPCItem> item = MakeItem(u"Plant.Count");
  Feed(item.Get(), VT_I4,
       {
           {7, GOOD, S_OK, true, 7, GOOD, S_OK},      // the first update always counts
           {7, GOOD, S_OK, false, 7, GOOD, S_OK},     // nothing new
           {8, GOOD, S_OK, true, 8, GOOD, S_OK},      // a new value
           {8, UNCERTAIN, S_OK, true, 8, UNCERTAIN, S_OK},  // a new quality
           {8, BAD, S_OK, true, 8, BAD, S_OK},
           {9, BAD, S_OK, false, 8, BAD, S_OK},       // values under BAD quality are no news
           {{}, COMM, S_FALSE, true, {}, COMM, S_OK},  // a silent device; success is S_OK
           {9, GOOD, E_FAIL, true, {}, BAD, E_FAIL},  // a failure clears the value, BAD
           {10, GOOD, E_FAIL, false, {}, BAD, E_FAIL},  // the same failure again
           {10, GOOD, S_OK, true, 10, GOOD, S_OK},
       });
  // Forgetting the last update time makes the next update count as the first.
  ASSERT_EQ(item->ResetTimeUpdated(), S_OK);
  Feed(item.Get(), VT_I4, {{10, GOOD, S_OK, true, 10, GOOD, S_OK}});
  // An item that left its group ignores updates.
  (void)item->DetachTag();
  VARIANT value = I4(11);
  const FILETIME now = FileTimeNow();
  EXPECT_EQ(item->UpdateCache(&value, GOOD, &now, &now, S_OK), S_FALSE);
}

TEST_F(ItemTest, AnAnalogItemChangesBeyondItsDeadband) {
  const ComPtr<COPCItem> item = MakeItem(u"Plant.Level");
  ASSERT_EQ(item->GetEUType(), static_cast<DWORD>(OPC_ANALOG));
  item->SetDeadband(10.0f);  // of 0..100
  Feed(item.Get(), VT_R8,
       {
           {50, GOOD, S_OK, true, 50, GOOD, S_OK},
           {60, GOOD, S_OK, false, 50, GOOD, S_OK},     // exactly the deadband
           {40, GOOD, S_OK, false, 50, GOOD, S_OK},     // downwards too
           {60.01, GOOD, S_OK, true, 60.01, GOOD, S_OK},  // measured from the last reported
           {55, GOOD, S_OK, false, 60.01, GOOD, S_OK},
           {55, UNCERTAIN, S_OK, true, 55, UNCERTAIN, S_OK},  // quality whatever the move
           {kNaN, UNCERTAIN, S_OK, true, kNaN, UNCERTAIN, S_OK},  // a number becomes NaN
           {kNaN, UNCERTAIN, S_OK, false, kNaN, UNCERTAIN, S_OK},
           {0, UNCERTAIN, S_OK, true, 0, UNCERTAIN, S_OK},
       });
  item->SetDeadband(0.0f);  // any move
  Feed(item.Get(), VT_R8,
       {
           {0, UNCERTAIN, S_OK, false, 0, UNCERTAIN, S_OK},
           {1e-9, UNCERTAIN, S_OK, true, 1e-9, UNCERTAIN, S_OK},
       });
}

TEST_F(ItemTest, AnalogArraysCompareElementByElement) {
  const ComPtr<COPCItem> item = MakeItem(u"Plant.Level");
  item->SetDeadband(10.0f);
  auto array = [](std::vector<double> elements, LONG lower = 0) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_R8;
    v.parray = SafeArrayCreateVector(VT_R8, lower, static_cast<ULONG>(elements.size()));
    for (size_t i = 0; i < elements.size(); ++i) static_cast<double*>(v.parray->pvData)[i] = elements[i];
    return v;
  };
  struct Step {
    VARIANT value;
    bool changed;
  };
  const FILETIME base = FileTimeNow();
  std::vector<Step> steps = {{array({10, 20}), true},
                             {array({15, 20}), false},
                             {array({10, 30.5}), true},  // one element moved by 10.5
                             {array({10, 30.5, 1}), true},  // another count
                             {array({10, 30.5, 1}, 1), true}};  // another lower bound
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const FILETIME stamp = AddMilliseconds(base, static_cast<LONGLONG>(i + 1));
    EXPECT_EQ(item->UpdateCache(&steps[i].value, GOOD, &stamp, &stamp, S_OK),
              steps[i].changed ? S_OK : S_FALSE);
    (void)VariantClear(&steps[i].value);
  }
}

TEST_F(ItemTest, ForceUpdateAndUpdateTimestampOptions) {
  const ComPtr<COPCItem> forced = MakeItem(u"Plant.Count", VT_EMPTY, TRUE, FALSE);
  Feed(forced.Get(), VT_I4,
       {{7, GOOD, S_OK, true, 7, GOOD, S_OK}, {7, GOOD, S_OK, true, 7, GOOD, S_OK}});

  // The timestamps of an update that changes nothing are taken with the option only.
  for (const BOOL option : {FALSE, TRUE}) {
    SCOPED_TRACE(option ? "update timestamp" : "keep timestamp");
    const ComPtr<COPCItem> item = MakeItem(u"Plant.Count", VT_EMPTY, FALSE, option);
    VARIANT value = I4(7);
    const FILETIME first = FileTimeNow();
    const FILETIME later = AddMilliseconds(first, 5000);
    ASSERT_EQ(item->UpdateCache(&value, GOOD, &first, &first, S_OK), S_OK);
    ASSERT_EQ(item->UpdateCache(&value, GOOD, &later, &later, S_OK), S_FALSE);
    COPCItem::Cache cache;
    item->ReadFullCache(&cache);
    EXPECT_EQ(cache.timeStamp, option ? later : first);
    EXPECT_EQ(cache.timeUpdated, option ? later : first);
  }
}

// The cache holds the value in the requested type; a value that does not convert is the item's
// error, with BAD quality and no value.
TEST_F(ItemTest, ValuesAreConvertedToTheRequestedType) {
  const ComPtr<COPCItem> text = MakeItem(u"Plant.Count", VT_BSTR);
  VARIANT value = I4(7);
  const FILETIME now = FileTimeNow();
  ASSERT_EQ(text->UpdateCache(&value, GOOD, &now, &now, S_OK), S_OK);
  COPCItem::Cache cache;
  text->ReadFullCache(&cache);
  ASSERT_EQ(cache.value.Type(), VT_BSTR);
  EXPECT_EQ(BStrView(cache.value.Get().bstrVal), u"7");

  const ComPtr<COPCItem> small = MakeItem(u"Plant.Count", VT_UI1);
  Feed(small.Get(), VT_I4,
       {{200, GOOD, S_OK, true, 200, GOOD, S_OK},
        {300, GOOD, S_OK, true, {}, BAD, DISP_E_OVERFLOW},
        {300, GOOD, S_OK, false, {}, BAD, DISP_E_OVERFLOW},
        {{}, COMM, S_FALSE, true, {}, COMM, S_OK}});  // no data is not converted to 0

  // A new requested type converts the cache at once.
  ASSERT_EQ(text->SetRequestedType(VT_R8), S_OK);
  text->ReadFullCache(&cache);
  ASSERT_EQ(cache.value.Type(), VT_R8);
  EXPECT_EQ(cache.value.Get().dblVal, 7.0);
  EXPECT_EQ(text->SetRequestedType(VT_I8), OPC_E_BADTYPE);
  (void)text->DetachTag();
  EXPECT_EQ(text->SetRequestedType(VT_I4), E_POINTER);
}

}  // namespace
