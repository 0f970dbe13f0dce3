/*
 * Tests the tag object's item cache, its activations and rates, its device access and the channel
 * a polling engine puts it on. The `TagTest` fixture binds a `TestTag` to one leaf of a test
 * address space. Tests there drive the tag directly: cache writes through `SetCachedValue`, reads
 * through the `Read` helper, and activations through `TestItem` objects whose `updates` and
 * `LastReceived` show what the tag handed on. The `TagChannelTest` cases run a full `Engine` with
 * an active scanner, and poll for asynchronous channel effects with `WaitUntil`. The last case
 * races cache writes against activations on threads.
 */
#include "runtimelib/opctag.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com/taskmem.h"
#include "platform/trace/assert.h"
#include "platform/trace/counters.h"
#include "runtimelib/opcchannel.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/runtimelib/engine_test_support.h"

namespace {

using namespace enginetest;

// A cache entry as GetCachedValue answers it.
struct Cached {
  // The defaults are values no case expects, so a field that `GetCachedValue` leaves unwritten
  // fails its comparison instead of passing by chance.
  FILETIME collected{};
  FILETIME timeStamp{};
  WORD quality = 0xFFFF;
  ComVariant value;
  HRESULT error = 0x12345678;
};

// The call itself is expected to return S_OK even for a missing entry or a denied read; the
// entry's own status comes back in `c.error`.
Cached Read(IOPCTKTag* tag, DWORD propertyId) {
  Cached c;
  EXPECT_EQ(tag->GetCachedValue(propertyId, &c.collected, &c.timeStamp, &c.quality,
                                c.value.GetAddress(), &c.error),
            S_OK);
  return c;
}

// Difference of the two tick counts, turned into milliseconds. The subtraction is unsigned, so a
// time in the future wraps to a huge age and fails the "under 60000" checks the tests make.
ULONGLONG AgeMs(const FILETIME& t) {
  return (FileTimeToTicks(FileTimeNow()) - FileTimeToTicks(t)) / kFileTimeTicksPerMs;
}

// A tag bound to a test leaf ("P1"), no scanner.
class TagTest : public ::testing::Test {
 protected:
  // Any failing ASSERT here ends the test before its body runs. The tag is positioned on a
  // one-element path holding only the leaf, so leaf information changed later through `info()` is
  // what the tag answers.
  void SetUp() override {
    ASSERT_EQ(CreateComObject(&as), S_OK);
    as->AddLeaf(u"P1");
    leaf = as->Leaf(u"P1");
    ASSERT_EQ(CreateComObject(&tag), S_OK);
    tag->SetIdentity(u"P1", u"", u"P1");
    IUnknown* path[] = {leaf.Get()};
    ASSERT_EQ(tag->OpenPosition(as.Get(), 1, path), S_OK);
  }
  // Handed out by reference: tests change rights, property rights, canonical type and property
  // values after SetUp, and the tag sees the change on its next call.
  LeafInfo& info() { return leaf->info; }

  // EXPECT rather than ASSERT, because a gtest ASSERT can only appear in a function returning
  // void. With no requester the item is activated without one.
  ComPtr<TestItem> Item(DWORD propertyId, IOPCTKActivation* requester = nullptr) {
    ComPtr<TestItem> item;
    EXPECT_EQ(CreateComObject(&item, tag.Get(), propertyId, 1), S_OK);
    item->SetRequester(requester);
    return item;
  }

  ComPtr<TestAddressSpace> as;
  ComPtr<TestLeaf> leaf;
  ComPtr<TestTag> tag;
};

// A failure never stands with GOOD quality in the cache; a success stands with any quality, so a
// read that succeeded with COMM_FAILURE or CONFIG_ERROR is cached as the items received it.
TEST_F(TagTest, CacheWriteKeepsErrorAndQualityInAgreement) {
  // `stored` and `valueVisible` split the two effects of a write: whether the entry keeps error,
  // quality and timestamp, and whether a later read hands out the value.
  struct Case {
    const char* name;
    HRESULT error;
    WORD quality;
    bool stored;        // the entry keeps what was written
    bool valueVisible;  // a cache read hands out the value
  };
  // Only failure with GOOD quality is refused. Every other failure is stored but shows no value;
  // every success is stored and shows its value, whatever its quality.
  const Case cases[] = {
      {"success with GOOD", S_OK, 0xC0, true, true},
      {"other success with GOOD", S_FALSE, 0xC0, true, true},
      {"success with GOOD local override", S_OK, 0xD8, true, true},
      {"success with UNCERTAIN", S_OK, 0x40, true, true},
      {"success with BAD", S_OK, 0x00, true, true},
      {"success without reply with BAD comm failure", S_FALSE, 0x18, true, true},
      {"success with BAD configuration error", S_OK, 0x04, true, true},
      {"failure with BAD comm failure", E_FAIL, 0x18, true, false},
      {"failure with UNCERTAIN", OPC_E_BADRIGHTS, 0x40, true, false},
      {"failure with GOOD", E_FAIL, 0xC0, false, false},
  };
  // The requester is set after creation, so the item counts as a foreground watcher before it is
  // activated.
  auto item = Item(0);
  ComPtr<TestRequester> requester;
  ASSERT_EQ(CreateComObject(&requester, FALSE, TRUE), S_OK);
  item->SetRequester(requester.Get());
  ASSERT_EQ(tag->ActivateItem(item.Get(), 0, 100), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes the same times and value, so what a read shows depends only on the case's
    // error and quality.
    const FILETIME collected = TicksToFileTime(1000);
    const FILETIME stamp = TicksToFileTime(2000);
    VARIANT value = I4(42);
    ASSERT_EQ(tag->SetCachedValue(0, &collected, &stamp, c.quality, &value, c.error), S_OK);

    // The watching item gets exactly what was written, agreeing or not.
    auto received = item->LastReceived();
    // The item sees the write as given even in the refused case; agreement is enforced only on the
    // cache entry.
    EXPECT_EQ(received.quality, c.quality);
    EXPECT_EQ(received.error, c.error);
    EXPECT_EQ(received.timeStamp, stamp);
    EXPECT_EQ(received.value.Type(), VT_I4);

    Cached cached = Read(tag.Get(), 0);
    // The collection time is taken even when the entry itself is refused.
    EXPECT_EQ(cached.collected, collected);
    if (c.stored) {
      EXPECT_EQ(cached.error, c.error);
      EXPECT_EQ(cached.quality, c.quality);
      EXPECT_EQ(cached.timeStamp, stamp);
    } else {
      // A refused write clears the entry rather than leaving the previous case's data:
      // E_UNEXPECTED, quality 0 and a zero timestamp.
      EXPECT_EQ(cached.error, E_UNEXPECTED);
      EXPECT_EQ(cached.quality, 0);
      EXPECT_TRUE(IsZero(cached.timeStamp));
    }
    if (c.valueVisible) {
      EXPECT_EQ(cached.value.Type(), VT_I4);
      EXPECT_EQ(cached.value.Get().lVal, 42);
    } else {
      EXPECT_EQ(cached.value.Type(), VT_EMPTY);
    }
  }
  EXPECT_EQ(tag->DeactivateItem(item.Get(), 0), S_OK);
}

// A cache write that cannot get its memory (the copy of a text value, a property's first entry)
// changes nothing and tells no item; the first write that gets it is stored and handed on.
TEST_F(TagTest, CacheWriteUnderAllocationFailuresChangesNothing) {
  // Property 5 must be readable for its cache entry to be read back below.
  info().propertyRights[5] = OPC_READABLE;
  ComPtr<TestRequester> requester;
  ASSERT_EQ(CreateComObject(&requester, FALSE, TRUE), S_OK);
  auto valueItem = Item(0, requester.Get());
  auto propertyItem = Item(5, requester.Get());
  ASSERT_EQ(tag->ActivateItem(valueItem.Get(), 0, 100), S_OK);
  // S_FALSE because the tag already has an activation from the value item; only the first
  // activation of a tag answers S_OK.
  ASSERT_EQ(tag->ActivateItem(propertyItem.Get(), 5, 100), S_FALSE);
  const FILETIME before = TicksToFileTime(1000);
  VARIANT seven = I4(7);
  // Seeds the value entry with 7, so a failed write can be seen to leave the earlier entry in
  // place.
  ASSERT_EQ(tag->SetCachedValue(0, &before, &before, OPC_QUALITY_GOOD, &seven, S_OK), S_OK);

  // A text value makes the write copy the string, which is an allocation that can fail.
  ComVariant text;
  text.GetAddress()->vt = VT_BSTR;
  text.GetAddress()->bstrVal = SysAllocString(u"text");
  const FILETIME now = TicksToFileTime(5000);
  for (DWORD propertyId : {0u, 5u}) {
    SCOPED_TRACE(propertyId);
    auto& item = propertyId == 0 ? valueItem : propertyItem;
    HRESULT hr = E_OUTOFMEMORY;
    size_t failures = 0;
    int updates = 0;
    // Each pass moves the injected failure one allocation later, up to 20 passes, until the write
    // stops reporting E_OUTOFMEMORY.
    for (size_t succeed = 0; hr == E_OUTOFMEMORY && succeed < 20; ++succeed) {
      // The update count is taken before each attempt, so the final check compares against the
      // attempt that succeeded.
      updates = item->updates;
      {
        // The inner block ends the injected failure before `Read` and the other checks, which may
        // allocate themselves.
        ScopedAllocationFailure failure(succeed, 1);
        hr = tag->SetCachedValue(propertyId, &now, &now, OPC_QUALITY_GOOD, &text.Get(), S_OK);
      }
      if (hr != E_OUTOFMEMORY) break;
      ++failures;
      EXPECT_EQ(item->updates, updates) << "an item was told of a write that was not kept";
      Cached cached = Read(tag.Get(), propertyId);
      if (propertyId == 0) {
        EXPECT_EQ(cached.error, S_OK);
        EXPECT_EQ(cached.collected, before);
        EXPECT_EQ(cached.value.Get().lVal, 7) << "the earlier entry stays";
      } else {
        // Property 5 was never written, so each failed first write must leave it with no entry.
        EXPECT_EQ(cached.error, E_FAIL) << "no entry yet";
      }
    }
    EXPECT_EQ(hr, S_OK);
    // The value already has an entry, so only the string copy can fail; property 5 also has to
    // allocate its first entry, so it fails at least twice.
    EXPECT_GE(failures, propertyId == 0 ? 1u : 2u) << "the copy, and the new entry";
    Cached cached = Read(tag.Get(), propertyId);
    EXPECT_EQ(cached.collected, now);
    ASSERT_EQ(cached.value.Type(), VT_BSTR);
    EXPECT_EQ(WString(cached.value.Get().bstrVal), u"text");
    EXPECT_EQ(item->updates, updates + 1) << "told once, when it was kept";
  }
  EXPECT_EQ(tag->DeactivateItem(valueItem.Get(), 0), S_OK);
  EXPECT_EQ(tag->DeactivateItem(propertyItem.Get(), 5), S_OK);
}

TEST_F(TagTest, CacheReadWithoutEntryRightsOrWithForcedValue) {
  // Never written: E_FAIL, quality 0, timestamp now, never collected.
  Cached never = Read(tag.Get(), 0);
  EXPECT_EQ(never.error, E_FAIL);
  EXPECT_EQ(never.quality, 0);
  EXPECT_TRUE(IsZero(never.collected));
  EXPECT_LT(AgeMs(never.timeStamp), 60000u);
  // An entry that was never written counts as bad and as neither good nor uncertain.
  EXPECT_EQ(tag->IsBad(0), S_OK);
  EXPECT_EQ(tag->IsGood(0), S_FALSE);
  EXPECT_EQ(tag->IsUncertain(0), S_FALSE);

  const FILETIME now = FileTimeNow();
  VARIANT stored = I4(7);
  ASSERT_EQ(tag->SetCachedValue(0, &now, &now, 0xC0, &stored, S_OK), S_OK);
  // Property 5 is written too, so the forced-value checks can show that a property read is never
  // replaced.
  ASSERT_EQ(tag->SetCachedValue(5, &now, &now, 0xC0, &stored, S_OK), S_OK);
  EXPECT_EQ(tag->IsGood(0), S_OK);

  // Forced value: only for property 0 and only while it is not empty.
  ASSERT_EQ(tag->SetForced(TRUE), S_OK);
  // Forcing is on, but the forced value is still empty, so the cached 7 comes back.
  EXPECT_EQ(Read(tag.Get(), 0).value.Get().lVal, 7) << "empty forced value is not used";
  VARIANT forced = I4(99);
  ASSERT_EQ(tag->SetForcedValue(&forced), S_OK);
  Cached f = Read(tag.Get(), 0);
  // A forced read uses this quality with S_OK, and gives the read time as both the collection time
  // and the timestamp.
  EXPECT_EQ(f.quality, 0xDB);
  EXPECT_EQ(f.error, S_OK);
  EXPECT_EQ(f.value.Get().lVal, 99);
  EXPECT_LT(AgeMs(f.collected), 60000u);
  EXPECT_EQ(f.collected, f.timeStamp);
  // Property 5 has no rights until here, so this grant is what lets its entry be read.
  info().propertyRights[5] = OPC_READABLE;
  EXPECT_EQ(Read(tag.Get(), 5).value.Get().lVal, 7) << "a property is never forced";
  ASSERT_EQ(tag->SetForced(FALSE), S_OK);
  EXPECT_EQ(Read(tag.Get(), 0).value.Get().lVal, 7);

  // Without the readable right: zero times, quality 0, OPC_E_BADRIGHTS, and the call succeeds.
  info().rights = OPC_WRITEABLE;
  Cached denied = Read(tag.Get(), 0);
  EXPECT_EQ(denied.error, OPC_E_BADRIGHTS);
  EXPECT_EQ(denied.quality, 0);
  EXPECT_TRUE(IsZero(denied.timeStamp));
  EXPECT_TRUE(IsZero(denied.collected));
  EXPECT_EQ(denied.value.Type(), VT_EMPTY);

  // The checked write stores nothing without the right.
  VARIANT other = I4(8);
  // Unlike `SetCachedValue`, the checked write looks at the read right and returns OPC_E_BADRIGHTS
  // without storing.
  EXPECT_EQ(tag->SetCachedValueChecked(0, &now, &now, 0xC0, &other, S_OK), OPC_E_BADRIGHTS);
  info().rights = OPC_READABLE;
  EXPECT_EQ(Read(tag.Get(), 0).value.Get().lVal, 7);
  EXPECT_EQ(tag->SetCachedValueChecked(0, &now, &now, 0xC0, &other, S_OK), S_OK);
  EXPECT_EQ(Read(tag.Get(), 0).value.Get().lVal, 8);
}

TEST_F(TagTest, AccessRightsOfPropertiesCombineWithTheValue) {
  info().rights = OPC_READABLE;
  // All four ids are given read and write, but only 101 keeps them. Ids 2, 3 and 4 answer with the
  // value's rights instead.
  for (DWORD id : {2u, 3u, 4u, 101u}) info().propertyRights[id] = OPC_READABLE | OPC_WRITEABLE;
  DWORD rights = 0;
  ASSERT_EQ(tag->GetAccessRights(0, &rights), S_OK);
  EXPECT_EQ(rights, OPC_READABLE);
  for (DWORD id : {2u, 3u, 4u}) {
    ASSERT_EQ(tag->GetAccessRights(id, &rights), S_OK);
    EXPECT_EQ(rights, OPC_READABLE) << id;
  }
  ASSERT_EQ(tag->GetAccessRights(101, &rights), S_OK);
  EXPECT_EQ(rights, OPC_READABLE | OPC_WRITEABLE);
  // For an unknown id the call fails and also zeroes the output, so a stale value from the
  // previous call cannot be mistaken for an answer.
  EXPECT_EQ(tag->GetAccessRights(102, &rights), OPC_E_INVALID_PID);
  EXPECT_EQ(rights, 0u);
}

TEST_F(TagTest, ExpiryFollowsTheRatesAndTheCollectionTime) {
  DWORD rate = 0;
  BOOL expired = FALSE;
  // Never collected: always expired, whatever the rate.
  ASSERT_EQ(tag->GetExpiryRate(0, &rate), S_OK);
  // With no activation the expiry rate is INFINITE.
  EXPECT_EQ(rate, INFINITE);
  // Data never collected counts as expired even with an infinite rate.
  ASSERT_EQ(tag->IsDataExpired(&expired), S_OK);
  EXPECT_TRUE(expired);

  // Collected long ago, no activations: never expired by rate.
  const FILETIME longAgo = AddMilliseconds(FileTimeNow(), -3600 * 1000);
  VARIANT value = I4(1);
  ASSERT_EQ(tag->SetCachedValue(0, &longAgo, &longAgo, 0xC0, &value, S_OK), S_OK);
  ASSERT_EQ(tag->IsDataExpired(&expired), S_OK);
  EXPECT_FALSE(expired);
  FILETIME left{};
  ASSERT_EQ(tag->GetTimeToExpiry(0, &left), S_OK);
  // With no activation, the time left is the all-ones tick count, which means it never expires.
  EXPECT_EQ(FileTimeToTicks(left), ~0ULL);

  // With an activation at 100 ms the data expires after 200 ms.
  auto item = Item(0);
  ASSERT_EQ(tag->ActivateItem(item.Get(), 0, 100), S_OK);
  ASSERT_EQ(tag->GetExpiryRate(0, &rate), S_OK);
  // The expiry rate is twice the fastest activation: 100 ms gives 200 ms. The entry collected an
  // hour ago is therefore expired at once.
  EXPECT_EQ(rate, 200u);
  ASSERT_EQ(tag->IsDataExpired(&expired), S_OK);
  EXPECT_TRUE(expired);
  const FILETIME now = FileTimeNow();
  ASSERT_EQ(tag->SetCachedValue(0, &now, &now, 0xC0, &value, S_OK), S_OK);
  ASSERT_EQ(tag->IsDataExpired(&expired), S_OK);
  EXPECT_FALSE(expired);
  ASSERT_EQ(tag->GetTimeToExpiry(0, &left), S_OK);
  EXPECT_GT(FileTimeToTicks(left), 0u);
  // The value was collected just now, so the time left is above zero and at most the 200 ms expiry
  // rate.
  EXPECT_LE(FileTimeToTicks(left), 200 * kFileTimeTicksPerMs);

  // A fixed rate wins for the value only.
  ASSERT_EQ(tag->SetFixedRate(5000), S_OK);
  ASSERT_EQ(tag->GetExpiryRate(0, &rate), S_OK);
  EXPECT_EQ(rate, 5000u);
  // A second activation, for property 7 at 30 ms. S_FALSE because the tag is already active.
  ASSERT_EQ(tag->ActivateItem(item.Get(), 7, 30), S_FALSE);
  ASSERT_EQ(tag->GetExpiryRate(7, &rate), S_OK);
  // The fixed rate does not reach property 7, whose expiry rate is twice its own 30 ms activation.
  EXPECT_EQ(rate, 60u);
  EXPECT_EQ(tag->DeactivateItem(item.Get(), 7), S_OK);
  EXPECT_EQ(tag->DeactivateItem(item.Get(), 0), S_OK);
}

TEST_F(TagTest, ActivationsKeepEveryRateAndTheMinimumFollows) {
  auto a = Item(0);
  auto b = Item(0);
  DWORD rate = 0;
  // Activations are not merged by item: the same item at 500 and then 100 ms holds two, and the
  // value's minimum is the lower one.
  EXPECT_EQ(tag->ActivateItem(a.Get(), 0, 500), S_OK) << "first activation of the tag";
  EXPECT_EQ(tag->ActivateItem(a.Get(), 0, 100), S_FALSE) << "same item again, another rate";
  EXPECT_EQ(tag->ActivateItem(b.Get(), 3, 50), S_FALSE);
  ASSERT_EQ(tag->GetRateMinimum(0, &rate), S_OK);
  EXPECT_EQ(rate, 100u);
  ASSERT_EQ(tag->GetTagRateMinimum(&rate), S_OK);
  // The tag minimum spans all properties, so b's 50 ms activation on property 3 sets it.
  EXPECT_EQ(rate, 50u);

  // Each cache write reaches the item once, however often it is activated.
  const FILETIME now = FileTimeNow();
  VARIANT v = I4(3);
  ASSERT_EQ(tag->SetCachedValue(0, &now, &now, 0xC0, &v, S_OK), S_OK);
  // a is activated twice but told once. b watches property 3, so a write of property 0 does not
  // reach it.
  EXPECT_EQ(a->updates, 1);
  EXPECT_EQ(b->updates, 0);

  EXPECT_EQ(tag->DeactivateItem(b.Get(), 3), S_OK);
  ASSERT_EQ(tag->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, 100u);
  // The latest activation leaves first: the 500 ms one remains.
  EXPECT_EQ(tag->DeactivateItem(a.Get(), 0), S_OK);
  ASSERT_EQ(tag->GetRateMinimum(0, &rate), S_OK);
  EXPECT_EQ(rate, 500u);
  ASSERT_EQ(tag->SetCachedValue(0, &now, &now, 0xC0, &v, S_OK), S_OK);
  EXPECT_EQ(a->updates, 2) << "still watching with one activation left";
  // Changes the rate of a's remaining activation, and the tag minimum follows.
  EXPECT_EQ(tag->ChangeItemRate(a.Get(), 0, 20), S_OK);
  ASSERT_EQ(tag->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, 20u);
  EXPECT_EQ(tag->DeactivateItem(a.Get(), 0), S_OK);
  // A deactivation with nothing left to remove answers S_FALSE rather than failing.
  EXPECT_EQ(tag->DeactivateItem(a.Get(), 0), S_FALSE) << "nothing left to deactivate";
  ASSERT_EQ(tag->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, INFINITE);
  ASSERT_EQ(tag->SetCachedValue(0, &now, &now, 0xC0, &v, S_OK), S_OK);
  // With no activation left, a's count stays at 2 after the write.
  EXPECT_EQ(a->updates, 2);
}

TEST_F(TagTest, RequesterKindsCountWithFirstAndLastHooks) {
  ComPtr<TestRequester> both, foreground;
  // The two flags are background and foreground: `both` has both kinds, `foreground` only the
  // second.
  ASSERT_EQ(CreateComObject(&both, TRUE, TRUE), S_OK);
  ASSERT_EQ(CreateComObject(&foreground, FALSE, TRUE), S_OK);
  auto a = Item(0, both.Get());
  auto b = Item(0, foreground.Get());
  ASSERT_EQ(tag->ActivateItem(a.Get(), 0, 100), S_OK);
  ASSERT_EQ(tag->ActivateItem(b.Get(), 0, 100), S_FALSE);
  EXPECT_EQ(tag->IsBackground(), S_OK);
  EXPECT_EQ(tag->IsForeground(), S_OK);
  ASSERT_EQ(tag->DeactivateItem(a.Get(), 0), S_OK);
  EXPECT_EQ(tag->IsBackground(), S_FALSE);
  EXPECT_EQ(tag->IsForeground(), S_OK);
  ASSERT_EQ(tag->DeactivateItem(b.Get(), 0), S_OK);
  EXPECT_EQ(tag->IsForeground(), S_FALSE);
  // Each first and last hook fires once per kind, in the order the counts change: both firsts on
  // a's activation, the last background when a leaves, the last foreground when b leaves.
  EXPECT_EQ(tag->hooks, (std::vector<std::string>{"first background", "first foreground",
                                                   "last background", "last foreground"}));
}

TEST_F(TagTest, UsageCountRecordsActivationAndReleaseTimes) {
  LONG count = -1;
  FILETIME t{};
  // A positive change records the activation time; the release time stays zero until the count
  // falls back to 0.
  ASSERT_EQ(tag->AddUsage(2, &count), S_OK);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(tag->GetActivationTime(&t), S_OK);
  EXPECT_LT(AgeMs(t), 60000u);
  ASSERT_EQ(tag->GetReleaseTime(&t), S_OK);
  EXPECT_TRUE(IsZero(t));
  ASSERT_EQ(tag->AddUsage(-2, &count), S_OK);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(tag->GetReleaseTime(&t), S_OK);
  EXPECT_FALSE(IsZero(t));

  // The recorder captures assertions instead of letting them stop the test. A decrement below zero
  // is clamped at 0 and raises the named assertion once.
  AssertionRecorder recorder;
  ASSERT_EQ(tag->AddUsage(-1, &count), S_OK);
  EXPECT_EQ(count, 0) << "never below 0";
  EXPECT_EQ(recorder.Count("m_UsageCount >= 0"), 1u);
}

TEST_F(TagTest, DeviceAccessDelegation) {
  FILETIME ts{};
  WORD quality = 0;
  ComVariant value;
  // The base answers the value with OPC_E_INVALID_PID; the test tag reads its "device".
  tag->SetDeviceValue(5);
  ASSERT_EQ(tag->ReadDevice(nullptr, 0, &ts, &quality, value.GetAddress()), S_OK);
  EXPECT_EQ(value.Get().lVal, 5);
  EXPECT_EQ(tag->deviceReads, 1);

  // Vendor properties answered by the tag itself, with GOOD quality and timestamp now.
  ASSERT_EQ(tag->AddUsage(3, nullptr), S_OK);
  ASSERT_EQ(tag->ReadDevice(nullptr, 5002, &ts, &quality, value.GetAddress()), S_OK);
  EXPECT_EQ(value.Type(), VT_I4);
  EXPECT_EQ(value.Get().lVal, 3);
  EXPECT_EQ(quality, 0xC0);
  EXPECT_LT(AgeMs(ts), 60000u);
  ASSERT_EQ(tag->ReadDevice(nullptr, 5008, &ts, &quality, value.GetAddress()), S_OK);
  EXPECT_EQ(value.Type(), VT_BOOL);
  // The tag answers property 5008 as a boolean, true while nothing has been collected.
  EXPECT_EQ(value.Get().boolVal, VARIANT_TRUE) << "never collected";
  // Property 101 is answered from the leaf's property values; 102 has none and is refused.
  info().propertyValues[101] = 12;
  ASSERT_EQ(tag->ReadDevice(nullptr, 101, &ts, &quality, value.GetAddress()), S_OK);
  EXPECT_EQ(value.Get().lVal, 12);
  EXPECT_EQ(tag->ReadDevice(nullptr, 102, &ts, &quality, value.GetAddress()), OPC_E_INVALID_PID);

  // A plain tag has no device.
  ComPtr<COPCTag> plain;
  ASSERT_EQ(CreateComObject(&plain), S_OK);
  EXPECT_EQ(plain->ReadDevice(nullptr, 0, &ts, &quality, value.GetAddress()), OPC_E_INVALID_PID);
  VARIANT v = I4(1);
  EXPECT_EQ(plain->WriteDevice(nullptr, 0, &v, 0xC0, &ts), OPC_E_INVALID_PID);

  // Simulated without a signal: configuration error.
  ASSERT_EQ(tag->SetSimulated(TRUE, nullptr), S_OK);
  ASSERT_EQ(tag->ReadDevice(nullptr, 0, &ts, &quality, value.GetAddress()), S_OK);
  EXPECT_EQ(quality, OPC_QUALITY_CONFIG_ERROR);
  EXPECT_EQ(tag->deviceReads, 1) << "the device was not asked";
  EXPECT_EQ(tag->WriteDevice(nullptr, 0, &v, 0xC0, &ts), E_FAIL);
  ASSERT_EQ(tag->SetSimulated(FALSE, nullptr), S_OK);

  // Deleted: reads E_INVALIDARG, writes E_ABORT; the items and the cache say configuration error.
  auto item = Item(0);
  ASSERT_EQ(tag->ActivateItem(item.Get(), 0, 100), S_OK);
  // Marking the tag deleted pushes CONFIG_ERROR with S_OK and an empty value both to the active
  // item and to the cache, with one timestamp for both.
  ASSERT_EQ(tag->MarkDeleted(), S_OK);
  EXPECT_EQ(tag->ReadDevice(nullptr, 0, &ts, &quality, value.GetAddress()), E_INVALIDARG);
  EXPECT_EQ(tag->WriteDevice(nullptr, 0, &v, 0xC0, &ts), E_ABORT);
  auto received = item->LastReceived();
  EXPECT_EQ(received.quality, OPC_QUALITY_CONFIG_ERROR);
  EXPECT_EQ(received.error, S_OK);
  EXPECT_EQ(received.value.Type(), VT_EMPTY);
  EXPECT_LT(AgeMs(received.timeStamp), 60000u);
  Cached cached = Read(tag.Get(), 0);
  EXPECT_EQ(cached.error, S_OK);
  EXPECT_EQ(cached.quality, OPC_QUALITY_CONFIG_ERROR);
  EXPECT_EQ(cached.timeStamp, received.timeStamp);
  EXPECT_EQ(cached.value.Type(), VT_EMPTY);
  EXPECT_EQ(tag->DeactivateItem(item.Get(), 0), S_OK);
}

// A simulation signal double: answers its value, refuses other properties.
class TestSignal : public ComObject<IOPCTKSignal> {
 public:
  // Refuses every property but the value with OPCTK_E_SIGNAL_PROPERTY, which the simulated-tag
  // test uses to show the tag answering the property itself.
  HRESULT Read(DWORD propertyId, FILETIME* ts, WORD* quality, VARIANT* value) override {
    if (propertyId != 0) return OPCTK_E_SIGNAL_PROPERTY;
    *ts = FileTimeNow();
    *quality = 0xC0;
    *value = I4(123);
    return S_OK;
  }
  // Keeps only `lVal`; the test writes an I4.
  HRESULT Write(DWORD, const FILETIME*, WORD, const VARIANT* value) override {
    written = value->lVal;
    return S_OK;
  }
  HRESULT SetSignal(IOPCTKSignalBaseType*) override { return S_OK; }
  HRESULT GetSignal(IOPCTKSignalBaseType**) override { return E_FAIL; }
  LONG written = 0;
};

TEST_F(TagTest, SimulatedTagUsesItsSignalAndFallsBackForProperties) {
  ComPtr<TestSignal> signal;
  ASSERT_EQ(CreateComObject(&signal), S_OK);
  ASSERT_EQ(tag->SetSimulated(TRUE, signal.Get()), S_OK);
  FILETIME ts{};
  WORD quality = 0;
  ComVariant value;
  ASSERT_EQ(tag->ReadDevice(nullptr, 0, &ts, &quality, value.GetAddress()), S_OK);
  EXPECT_EQ(value.Get().lVal, 123);
  // The signal answered the read, so the test tag's own device read was never called.
  EXPECT_EQ(tag->deviceReads, 0);
  ASSERT_EQ(tag->ReadDevice(nullptr, 5002, &ts, &quality, value.GetAddress()), S_OK);
  EXPECT_EQ(value.Type(), VT_I4) << "the signal refused the property; the tag answered it";
  VARIANT v = I4(9);
  ASSERT_EQ(tag->WriteDevice(nullptr, 0, &v, 0xC0, &ts), S_OK);
  EXPECT_EQ(signal->written, 9);
  // The write reached the signal and not the device.
  EXPECT_EQ(tag->deviceWrites, 0);
}

TEST_F(TagTest, ConversionToRequestedTypesUsesTheReadLocale) {
  // The empty, text and double types are all accepted as requested types.
  EXPECT_EQ(tag->CanConvert(VT_EMPTY), S_OK);
  EXPECT_EQ(tag->CanConvert(VT_BSTR), S_OK);
  EXPECT_EQ(tag->CanConvert(VT_R8), S_OK);
  info().canonicalType = VT_BOOL;
  VARIANT b;
  VariantInit(&b);
  b.vt = VT_BOOL;
  b.boolVal = VARIANT_TRUE;
  ComVariant out;
  // By default a true boolean converts to -1, the value of VARIANT_TRUE.
  ASSERT_EQ(tag->ChangeType(out.GetAddress(), &b, VT_I4), S_OK);
  EXPECT_EQ(out.Get().lVal, -1);
  // After this locale setting the same conversion gives 1.
  ASSERT_EQ(tag->SetConversionLocales(kConversionLocaleBoolAsOne, 0), S_OK);
  ASSERT_EQ(tag->ChangeType(out.GetAddress(), &b, VT_I4), S_OK);
  EXPECT_EQ(out.Get().lVal, 1);
}

TEST_F(TagTest, CacheWritesCountTagCacheUpdates) {
  const LONGLONG before = GetProcessCounter("TagCacheUpdates").Value();
  const FILETIME now = FileTimeNow();
  VARIANT v = I4(1);
  ASSERT_EQ(tag->SetCachedValue(0, &now, &now, 0xC0, &v, S_OK), S_OK);
  ASSERT_EQ(tag->SetCachedValue(0, &now, &now, 0x40, &v, S_OK), S_OK);
  // The counter is process-wide and other code may raise it too, so only a rise of at least two is
  // checked.
  EXPECT_GE(GetProcessCounter("TagCacheUpdates").Value() - before, 2);
}

// Tags that the engine polls: channel keys from the rate and the leaf's channel name.
TEST(TagChannelTest, TagJoinsTheChannelOfItsKeyAndMovesWhenTheMinimumChanges) {
  Engine engine;
  // Channels start only while the scanner is active, so the polling checks below depend on this
  // call.
  ASSERT_EQ(engine.scanner->Activate(), S_OK);  // running: channels start
  // A leaf with a channel name gets that name in its channel key; a leaf without one gets
  // "$$Default".
  engine.addressSpace->Leaf(u"T1")->info.channelName = u"Port1";
  auto plain = engine.Request(u"T0");
  auto ported = engine.Request(u"T1");
  ComPtr<TestRequester> requester;
  ASSERT_EQ(CreateComObject(&requester, FALSE, TRUE), S_OK);
  ComPtr<TestItem> a, b, c;
  ASSERT_EQ(CreateComObject(&a, plain.Get(), 0, 1), S_OK);
  ASSERT_EQ(CreateComObject(&b, ported.Get(), 0, 2), S_OK);
  ASSERT_EQ(CreateComObject(&c, ported.Get(), 5002, 3), S_OK);
  for (auto* item : {a.Get(), b.Get(), c.Get()}) item->SetRequester(requester.Get());

  auto channelName = [](IOPCTKTag* tag) {
    ComPtr<IOPCTKChannel> channel;
    WString name;
    if (tag->GetChannel(channel.ReleaseAndGetAddressOf()) == S_OK && channel) {
      (void)channel->GetName(&name);
    }
    return name;
  };
  ASSERT_EQ(plain->ActivateItem(a.Get(), 0, 100), S_OK);
  // The key is the channel name, then "@", then the tag's minimum rate.
  EXPECT_EQ(channelName(plain.Get()), u"$$Default@100");
  ASSERT_EQ(ported->ActivateItem(b.Get(), 0, 100), S_OK);
  ASSERT_EQ(ported->ActivateItem(c.Get(), 5002, 1000), S_FALSE);
  // c's 1000 ms activation on property 5002 does not change the key: the tag's minimum rate, 100,
  // sets it.
  EXPECT_EQ(channelName(ported.Get()), u"Port1@100");

  // Both tags are polled: their values reach the items.
  plain->SetDeviceValue(11);
  ported->SetDeviceValue(22);
  // Polling runs on the channel's own threads, so the values are waited for rather than read at
  // once.
  EXPECT_TRUE(WaitUntil([&] { return a->LastReceived().value.Get().lVal == 11; }));
  EXPECT_TRUE(WaitUntil([&] { return b->LastReceived().value.Get().lVal == 22; }));
  EXPECT_TRUE(WaitUntil([&] { return c->LastReceived().value.Type() == VT_I4; }))
      << "the property is polled by the same channel";

  // A faster activation moves the tag, with every property, to the channel of the new key.
  ASSERT_EQ(ported->ChangeItemRate(c.Get(), 5002, 40), S_OK);
  EXPECT_EQ(channelName(ported.Get()), u"Port1@40");
  ported->SetDeviceValue(33);
  EXPECT_TRUE(WaitUntil([&] { return b->LastReceived().value.Get().lVal == 33; }));

  ASSERT_EQ(plain->DeactivateItem(a.Get(), 0), S_OK);
  // A tag with no activation left is on no channel and reads as an empty name.
  EXPECT_EQ(channelName(plain.Get()), u"") << "no activation left: no channel";
  ASSERT_EQ(ported->DeactivateItem(b.Get(), 0), S_OK);
  ASSERT_EQ(ported->DeactivateItem(c.Get(), 5002), S_OK);
  ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
}

// The channel a tag is on, and the name of that channel ("" for none).
ComPtr<IOPCTKChannel> ChannelOf(IOPCTKTag* tag) {
  // The result of `GetChannel` is ignored; a tag on no channel gives a null pointer.
  ComPtr<IOPCTKChannel> channel;
  (void)tag->GetChannel(channel.ReleaseAndGetAddressOf());
  return channel;
}
WString ChannelNameOf(IOPCTKTag* tag) {
  WString name;
  if (auto channel = ChannelOf(tag)) (void)channel->GetName(&name);
  return name;
}
// The count from `GetTagCount`, or 0 if the call leaves it unset. Below, a tag with its value and
// one property counts 2.
DWORD PairsOf(IOPCTKChannel* channel) {
  DWORD count = 0;
  (void)channel->GetTagCount(&count);
  return count;
}

// When the fastest activation leaves, the tag moves with every property to the channel of its
// slower rate, and the faster channel lets go of it.
TEST(TagChannelTest, DeactivationMovesTheTagToTheChannelOfItsSlowerRate) {
  Engine engine;
  ASSERT_EQ(engine.scanner->Activate(), S_OK);
  auto tag = engine.Request(u"T0");
  ComPtr<TestRequester> requester;
  ASSERT_EQ(CreateComObject(&requester, FALSE, TRUE), S_OK);
  ComPtr<TestItem> fast, slow, property;
  ASSERT_EQ(CreateComObject(&fast, tag.Get(), 0, 1), S_OK);
  ASSERT_EQ(CreateComObject(&slow, tag.Get(), 0, 2), S_OK);
  ASSERT_EQ(CreateComObject(&property, tag.Get(), 5002, 3), S_OK);
  for (auto* item : {fast.Get(), slow.Get(), property.Get()}) item->SetRequester(requester.Get());
  // The slow value and the property are activated first, both at 500 ms; fast then brings the
  // tag's minimum down to 20.
  ASSERT_EQ(tag->ActivateItem(slow.Get(), 0, 500), S_OK);
  ASSERT_EQ(tag->ActivateItem(property.Get(), 5002, 500), S_FALSE);
  ASSERT_EQ(tag->ActivateItem(fast.Get(), 0, 20), S_FALSE);
  EXPECT_EQ(ChannelNameOf(tag.Get()), u"$$Default@20");
  auto fastChannel = ChannelOf(tag.Get());
  ASSERT_TRUE(fastChannel);
  // The value and property 5002 both land on the 20 ms channel.
  EXPECT_TRUE(WaitUntil([&] { return PairsOf(fastChannel.Get()) == 2; }));

  ASSERT_EQ(tag->DeactivateItem(fast.Get(), 0), S_OK);
  EXPECT_EQ(ChannelNameOf(tag.Get()), u"$$Default@500");
  auto slowChannel = ChannelOf(tag.Get());
  ASSERT_TRUE(slowChannel);
  EXPECT_TRUE(WaitUntil([&] { return PairsOf(slowChannel.Get()) == 2; }))
      << "both properties moved";
  // The move to the slower channel happens asynchronously, so the old channel's release is waited
  // for.
  EXPECT_TRUE(WaitUntil([&] { return fastChannel->IsScanning() == S_FALSE; }))
      << "the faster channel let go of the tag";
  tag->SetDeviceValue(8);
  EXPECT_TRUE(WaitUntil([&] { return slow->LastReceived().value.Get().lVal == 8; }));

  ASSERT_EQ(tag->DeactivateItem(slow.Get(), 0), S_OK);
  ASSERT_EQ(tag->DeactivateItem(property.Get(), 5002), S_OK);
  // With all activations gone the tag keeps no channel.
  EXPECT_FALSE(ChannelOf(tag.Get()));
  ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
}

// A tag that the scanner polls itself has only its value on the scanner's scan-tag list; its
// other properties are polled by a channel as on any tag.
TEST(TagChannelTest, PropertiesOfATagScannedByTheScannerGoToAChannel) {
  Engine engine;
  ASSERT_EQ(engine.scanner->Activate(), S_OK);
  auto tag = engine.Request(u"T0");
  // With this set, the scanner polls the value itself through its scan-tag list.
  ASSERT_EQ(tag->SetScannedByScanner(TRUE), S_OK);
  ComPtr<TestRequester> requester;
  ASSERT_EQ(CreateComObject(&requester, FALSE, TRUE), S_OK);
  ComPtr<TestItem> value, usage;
  ASSERT_EQ(CreateComObject(&value, tag.Get(), 0, 1), S_OK);
  ASSERT_EQ(CreateComObject(&usage, tag.Get(), OPCTK_PROPERTY_USAGE_COUNT, 2), S_OK);
  value->SetRequester(requester.Get());
  usage->SetRequester(requester.Get());

  ASSERT_EQ(tag->ActivateItem(value.Get(), 0, 20), S_OK);
  // The value's activation puts the tag on the scanner's list, not on a channel.
  EXPECT_FALSE(ChannelOf(tag.Get())) << "the value alone needs no channel";
  ASSERT_EQ(tag->ActivateItem(usage.Get(), OPCTK_PROPERTY_USAGE_COUNT, 50), S_FALSE);
  auto channel = ChannelOf(tag.Get());
  ASSERT_TRUE(channel) << "the property is polled by a channel";
  EXPECT_TRUE(WaitUntil([&] { return usage->LastReceived().value.Type() == VT_I4; }));
  EXPECT_EQ(usage->LastReceived().value.Get().lVal, 1);
  // The channel holds only the property; the value stays with the scanner.
  EXPECT_EQ(PairsOf(channel.Get()), 1u) << "the value is not the channel's";
  tag->SetDeviceValue(4);
  EXPECT_TRUE(WaitUntil([&] { return value->LastReceived().value.Get().lVal == 4; }))
      << "the scanner still polls the value";
  // The value's rate is its own: a slower property does not slow the scan-tag list down.
  EXPECT_EQ(engine.scanner->ChangeScanTagRate(tag.Get(), 20), S_OK) << "on the list";

  ASSERT_EQ(tag->DeactivateItem(usage.Get(), OPCTK_PROPERTY_USAGE_COUNT), S_OK);
  EXPECT_FALSE(ChannelOf(tag.Get()));
  EXPECT_EQ(engine.scanner->ChangeScanTagRate(tag.Get(), 20), S_OK) << "still on the list";
  ASSERT_EQ(tag->DeactivateItem(value.Get(), 0), S_OK);
  // E_INVALIDARG shows the last deactivation of the value already took the tag off the list.
  EXPECT_EQ(engine.scanner->RemoveScanTag(tag.Get()), E_INVALIDARG) << "left the list";
  ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
}

// Every allocation of an activation failing in turn: E_OUTOFMEMORY leaves the tag as it was (no
// activation, no channel, no requester counted, same minimum), for a first activation and for one
// that moves the tag to a faster channel; the first call that gets its memory succeeds.
TEST(TagChannelTest, ActivationUnderAllocationFailuresLeavesTheTagAsItWas) {
  Engine engine;
  ASSERT_EQ(engine.scanner->Activate(), S_OK);
  auto tag = engine.Request(u"T0");
  ComPtr<TestRequester> requester;
  ASSERT_EQ(CreateComObject(&requester, FALSE, TRUE), S_OK);
  ComPtr<TestItem> slow, fast;
  ASSERT_EQ(CreateComObject(&slow, tag.Get(), 0, 1), S_OK);
  ASSERT_EQ(CreateComObject(&fast, tag.Get(), 0, 2), S_OK);
  slow->SetRequester(requester.Get());
  fast->SetRequester(requester.Get());

  struct Step {
    ComPtr<TestItem> item;
    DWORD rate;
    HRESULT success;
    DWORD minimumBefore;
    const char16_t* channelBefore;
    const char16_t* channelAfter;
  };
  // The first step is the tag's first activation, at 500 ms; the second is a faster one that moves
  // the tag from the 500 ms channel to a 20 ms one.
  for (const Step& step : {Step{slow, 500, S_OK, INFINITE, u"", u"$$Default@500"},
                           Step{fast, 20, S_FALSE, 500, u"$$Default@500", u"$$Default@20"}}) {
    SCOPED_TRACE(step.rate);
    const auto channelBefore = ChannelOf(tag.Get());
    HRESULT hr = E_OUTOFMEMORY;
    size_t failures = 0;
    // Up to 100 passes, each moving the injected failure one allocation later, until the
    // activation gets all its memory.
    for (size_t succeed = 0; hr == E_OUTOFMEMORY && succeed < 100; ++succeed) {
      {
        ScopedAllocationFailure failure(succeed, 1);
        hr = tag->ActivateItem(step.item.Get(), 0, step.rate);
      }
      if (hr != E_OUTOFMEMORY) break;
      ++failures;
      DWORD minimum = 0;
      ASSERT_EQ(tag->GetTagRateMinimum(&minimum), S_OK);
      EXPECT_EQ(minimum, step.minimumBefore);
      // The same channel object, not only the same name, so a failed move lets go of nothing.
      EXPECT_EQ(ChannelOf(tag.Get()), channelBefore) << "still on the channel it had";
      // The first step starts with no foreground requester counted; in the second, slow's
      // activation already counts one.
      EXPECT_EQ(tag->IsForeground(), step.success == S_OK ? S_FALSE : S_OK);
      // S_FALSE proves the failed call left no activation behind for the item.
      EXPECT_EQ(tag->DeactivateItem(step.item.Get(), 0), S_FALSE) << "no activation was kept";
    }
    EXPECT_EQ(hr, step.success);
    EXPECT_GE(failures, 1u);
    DWORD minimum = 0;
    ASSERT_EQ(tag->GetTagRateMinimum(&minimum), S_OK);
    EXPECT_EQ(minimum, step.rate);
    EXPECT_EQ(ChannelNameOf(tag.Get()), step.channelAfter);
    EXPECT_EQ(tag->IsForeground(), S_OK);
  }
  // Both activations are polled on the fast channel, once each.
  auto channel = ChannelOf(tag.Get());
  // Both activations are on the value, so the channel holds a single pair.
  EXPECT_TRUE(WaitUntil([&] { return PairsOf(channel.Get()) == 1; }));
  tag->SetDeviceValue(6);
  EXPECT_TRUE(WaitUntil([&] { return fast->LastReceived().value.Get().lVal == 6; }));
  // Failed attempts left no hook entries: only the first successful activation fired its hook.
  EXPECT_EQ(tag->hooks, (std::vector<std::string>{"first foreground"}));
  ASSERT_EQ(tag->DeactivateItem(fast.Get(), 0), S_OK);
  ASSERT_EQ(tag->DeactivateItem(slow.Get(), 0), S_OK);
  EXPECT_EQ(tag->hooks, (std::vector<std::string>{"first foreground", "last foreground"}));
  ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
}

// Items activate and deactivate while cache writes run on other threads (run under TSan).
TEST(TagConcurrencyTest, ActivationsRaceWithCacheWrites) {
  // This tag is not positioned on any leaf; it only exercises activations and the cache.
  ComPtr<TestTag> tag;
  ASSERT_EQ(CreateComObject(&tag), S_OK);
  ComPtr<TestRequester> requester;
  ASSERT_EQ(CreateComObject(&requester, FALSE, TRUE), S_OK);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (LONG i = 0; !stop; ++i) {
        const FILETIME now = FileTimeNow();
        // Each writer writes its own values, even for writer 0 and odd for writer 1.
        VARIANT v = I4(i * 2 + w);
        (void)tag->SetCachedValue(0, &now, &now, 0xC0, &v, S_OK);
      }
    });
  }
  std::vector<std::thread> activators;
  for (int t = 0; t < 2; ++t) {
    activators.emplace_back([&, t] {
      // Every round activates, changes the rate, reads the cache and deactivates, so by the end
      // each activation has been removed.
      for (int round = 0; round < 300; ++round) {
        ComPtr<TestItem> item;
        (void)CreateComObject(&item, tag.Get(), 0, round);
        item->SetRequester(requester.Get());
        (void)tag->ActivateItem(item.Get(), 0, 10 + t);
        (void)tag->ChangeItemRate(item.Get(), 0, 20 + round % 7);
        FILETIME ts{};
        WORD q = 0;
        ComVariant value;
        HRESULT error = S_OK;
        (void)tag->GetCachedValue(0, &ts, &ts, &q, value.GetAddress(), &error);
        (void)tag->DeactivateItem(item.Get(), 0);
      }
    });
  }
  for (auto& t : activators) t.join();
  // The writers stop only after the activators finish, so cache writes run for the whole
  // activation phase.
  stop = true;
  for (auto& t : writers) t.join();
  DWORD rate = 0;
  ASSERT_EQ(tag->GetTagRateMinimum(&rate), S_OK);
  // With every activation gone, the minimum is back to INFINITE and no foreground requester
  // remains.
  EXPECT_EQ(rate, INFINITE);
  EXPECT_EQ(tag->IsForeground(), S_FALSE);
}

}  // namespace
