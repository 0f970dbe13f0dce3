/*
 * Checks the scanner's read and write operations: how a group's items, named by server handle, are
 * prepared into one access per tag and property, and executed into per-item values, qualities,
 * timestamps and errors. It also checks how results reach the tag cache and the watching items,
 * and what happens when allocations fail. OperationTest supplies an engine, a group and a
 * requester; items join the group by server handle, operations come from the scanner, and Prepare
 * is called before Execute. Further fixtures subclass the base operations, with a driver tag that
 * registers during prepare and a staging write that sends values in CompleteDeviceWrites. Tracking
 * settings are checked through the events they raise.
 */
#include "runtimelib/opcoperations.h"

#include <gtest/gtest.h>

#include "platform/com/taskmem.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "tests/runtimelib/engine_test_support.h"

namespace {

using namespace enginetest;

// A group with items on tags of the engine, and operations made by the scanner.
class OperationTest : public ::testing::Test {
 protected:
  // The settings go to the Engine, so subclasses switch on write caching or tracking by passing
  // their own Settings.
  explicit OperationTest(const Settings& settings = {}) : engine(settings) {}

  void SetUp() override {
    ASSERT_EQ(CreateComObject(&group), S_OK);
    ASSERT_EQ(CreateComObject(&requester, FALSE, TRUE), S_OK);
  }
  // The group's items are cleared at the end of each test. Tests that activate an item deactivate
  // it before this runs.
  void TearDown() override { group->ClearItems(); }

  // Creates a TestItem on the tag for the given property, with a second handle of 1000 +
  // serverHandle (1001 for handle 1). It gives the item the shared requester and adds it to the
  // group under serverHandle.
  ComPtr<TestItem> AddItem(TestTag* tag, OPCHANDLE serverHandle, VARTYPE requested = VT_EMPTY,
                           DWORD propertyId = 0) {
    ComPtr<TestItem> item;
    EXPECT_EQ(CreateComObject(&item, tag, propertyId, 1000 + serverHandle, serverHandle,
                              requested),
              S_OK);
    item->SetRequester(requester.Get());
    group->AddItem(serverHandle, item.Get());
    return item;
  }
  ComPtr<IOPCTKReadOperation> NewRead() {
    ComPtr<IOPCTKReadOperation> op;
    EXPECT_EQ(engine.scanner->NewReadOperation(op.ReleaseAndGetAddressOf()), S_OK);
    return op;
  }
  ComPtr<IOPCTKWriteOperation> NewWrite() {
    ComPtr<IOPCTKWriteOperation> op;
    EXPECT_EQ(engine.scanner->NewWriteOperation(op.ReleaseAndGetAddressOf()), S_OK);
    return op;
  }
  // Reads property 0 from the tag's cache and optionally passes back the quality. It returns -1
  // when the cache holds no VT_I4, so -1 here means "nothing cached".
  static LONG CachedValue(IOPCTKTag* tag, WORD* quality = nullptr) {
    FILETIME ts{};
    WORD q = 0;
    ComVariant value;
    HRESULT error = S_OK;
    EXPECT_EQ(tag->GetCachedValue(0, &ts, &ts, &q, value.GetAddress(), &error), S_OK);
    if (quality != nullptr) *quality = q;
    return value.Type() == VT_I4 ? value.Get().lVal : -1;
  }

  Engine engine;
  ComPtr<TestGroup> group;
  ComPtr<TestRequester> requester;
};

TEST_F(OperationTest, ReadAccessesEachPairOnceAndConvertsPerItem) {
  // T0 answers 7 and T1 fails its reads with E_ACCESSDENIED. Items 1 and 2 share T0 and property
  // 0, item 2 asks for text, and handle 99 names no item.
  auto a = engine.Request(u"T0");
  auto b = engine.Request(u"T1");
  a->SetDeviceValue(7);
  b->readResult = E_ACCESSDENIED;
  auto itemA1 = AddItem(a.Get(), 1);
  auto itemA2 = AddItem(a.Get(), 2, VT_BSTR);
  auto itemB = AddItem(b.Get(), 3);
  ASSERT_EQ(a->ActivateItem(itemA1.Get(), 0, 1000), S_OK);  // watches the cache

  auto op = NewRead();
  const OPCHANDLE handles[] = {1, 2, 3, 99};
  ASSERT_EQ(op->Prepare(group.Get(), 4, handles), S_OK);
  // Two items on T0 still make only one registration for that tag.
  EXPECT_EQ(a->prepareReads, 1) << "one registration per tag";
  VARIANT values[4];
  for (auto& v : values) VariantInit(&v);
  WORD qualities[4] = {};
  FILETIME stamps[4] = {};
  HRESULT errors[4] = {};
  // S_FALSE means some items failed: T1 refused, and handle 99 is invalid. Item 2 gets "7" as
  // text, converted from the I4 7 that both T0 items share.
  ASSERT_EQ(op->Execute(4, values, qualities, stamps, errors), S_FALSE);
  EXPECT_EQ(a->deviceReads, 1) << "two items on one (tag, property): one device access";
  EXPECT_EQ(b->deviceReads, 1);
  EXPECT_EQ(values[0].vt, VT_I4);
  EXPECT_EQ(values[0].lVal, 7);
  ASSERT_EQ(values[1].vt, VT_BSTR);
  EXPECT_EQ(WString(values[1].bstrVal), u"7");
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(qualities[1], OPC_QUALITY_GOOD);
  EXPECT_FALSE(IsZero(stamps[1]));
  // A failed read leaves the value empty and the quality BAD.
  EXPECT_EQ(errors[2], E_ACCESSDENIED);
  EXPECT_EQ(values[2].vt, VT_EMPTY);
  EXPECT_EQ(qualities[2], OPC_QUALITY_BAD);
  EXPECT_EQ(errors[3], OPC_E_INVALIDHANDLE);
  EXPECT_EQ(a->lastOperation.load(), static_cast<IUnknown*>(op.Get()))
      << "the tag sees the operation it works for";
  for (auto& v : values) (void)VariantClear(&v);

  // The result reached the cache and the watching item; the failed tag's cache is untouched.
  EXPECT_EQ(CachedValue(a.Get()), 7);
  EXPECT_EQ(itemA1->LastReceived().value.Get().lVal, 7);
  EXPECT_EQ(CachedValue(b.Get()), -1);

  // Executed again without preparing: the same plan, one more access.
  ASSERT_EQ(op->Execute(4, nullptr, nullptr, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(a->deviceReads, 2);
  EXPECT_EQ(a->prepareReads, 1);

  TraceCapture capture;
  // Execute's count must equal the prepared count of 4, or it fails with E_FAIL and a trace.
  // Prepare with zero handles is E_INVALIDARG.
  EXPECT_EQ(op->Execute(3, nullptr, nullptr, nullptr, nullptr), E_FAIL);
  EXPECT_TRUE(capture.Contains("COPCReadOperation::_Execute: Count mismatch"));
  EXPECT_EQ(op->Prepare(group.Get(), 0, handles), E_INVALIDARG);
  EXPECT_TRUE(capture.Contains("COPCReadOperation::Prepare: dwCount = 0"));
  ASSERT_EQ(a->DeactivateItem(itemA1.Get(), 0), S_OK);
}

TEST_F(OperationTest, ReadStoresBadRightsResultsButNotOtherFailures) {
  auto tag = engine.Request(u"T0");
  IOPCTKTag* tags[] = {tag.Get()};
  const DWORD properties[] = {0};
  // A read failing with OPC_E_BADRIGHTS makes the call S_FALSE, and the same error is stored in
  // the cache entry too.
  tag->readResult = OPC_E_BADRIGHTS;
  tag->readQuality = OPC_QUALITY_BAD;
  HRESULT error = S_OK;
  ASSERT_EQ(engine.scanner->Read(1, tags, properties, nullptr, nullptr, nullptr, &error), S_FALSE);
  EXPECT_EQ(error, OPC_E_BADRIGHTS);
  FILETIME ts{};
  WORD quality = 0;
  ComVariant value;
  HRESULT cached = S_OK;
  ASSERT_EQ(tag->GetCachedValue(0, &ts, &ts, &quality, value.GetAddress(), &cached), S_OK);
  EXPECT_EQ(cached, OPC_E_BADRIGHTS);
}

// A write of BAD quality changes the cache and the items and sends nothing to the device: the
// items receive the value, quality and timestamp as written, and the cache entry is replaced by
// the written value and quality with the write's success code (the earlier GOOD value is gone).
TEST_F(OperationTest, WriteVQTWithBadQualityGoesToTheCacheOnly) {
  auto tag = engine.Request(u"T0");
  tag->SetDeviceValue(3);
  IOPCTKTag* tags[] = {tag.Get()};
  const DWORD properties[] = {0};
  // A first read fills the cache with a GOOD 3, so the BAD write can be seen replacing it.
  ASSERT_EQ(engine.scanner->Read(1, tags, properties, nullptr, nullptr, nullptr, nullptr), S_OK);
  WORD quality = 0;
  ASSERT_EQ(CachedValue(tag.Get(), &quality), 3);
  ASSERT_EQ(quality, OPC_QUALITY_GOOD);

  auto item = AddItem(tag.Get(), 1);
  ASSERT_EQ(tag->ActivateItem(item.Get(), 0, 1000), S_OK);
  auto op = NewWrite();
  const OPCHANDLE handles[] = {1};
  ASSERT_EQ(op->Prepare(group.Get(), 1, handles), S_OK);
  EXPECT_EQ(tag->prepareWrites, 1);
  VARIANT values[] = {I4(55)};
  const WORD qualities[] = {OPC_QUALITY_OUT_OF_SERVICE};
  // A fixed stamp from the past lets the item be checked for receiving the caller's timestamp
  // unchanged. "before" is taken so the cache's collection time can be bounded.
  const FILETIME stamps[] = {TicksToFileTime(123456)};
  HRESULT errors[1] = {E_FAIL};
  const FILETIME before = FileTimeNow();
  ASSERT_EQ(op->Execute(1, values, qualities, stamps, errors), S_OK);
  EXPECT_EQ(errors[0], S_OK);
  // The device keeps its 3, because the BAD-quality value never left the cache.
  EXPECT_EQ(tag->deviceWrites, 0) << "nothing for the device";
  EXPECT_EQ(tag->DeviceValue().Get().lVal, 3);
  auto received = item->LastReceived();
  EXPECT_EQ(received.quality, OPC_QUALITY_OUT_OF_SERVICE);
  EXPECT_EQ(received.value.Get().lVal, 55);
  EXPECT_EQ(received.timeStamp, stamps[0]);
  EXPECT_EQ(received.error, S_OK);

  FILETIME collected{}, stamp{};
  ComVariant value;
  HRESULT error = S_OK;
  // The cache's collection time is at least "before", while the item kept the caller's stamp: the
  // cache records when the write arrived, not the written stamp.
  ASSERT_EQ(tag->GetCachedValue(0, &collected, &stamp, &quality, value.GetAddress(), &error), S_OK);
  EXPECT_GE(FileTimeToTicks(collected), FileTimeToTicks(before)) << "written by this write";
  EXPECT_EQ(quality, OPC_QUALITY_OUT_OF_SERVICE);
  EXPECT_EQ(error, S_OK);
  EXPECT_EQ(value.Get().lVal, 55) << "the GOOD value read before is gone";
  ASSERT_EQ(tag->DeactivateItem(item.Get(), 0), S_OK);
}

// A read that fails without a quality (the "not filled" mark stays) or with a GOOD one hands BAD
// to the cache and the watching items, never the mark; a failure's own quality is kept. The cache
// keeps the failure it was given (OPC_E_BADRIGHTS is stored), not a disagreement (E_UNEXPECTED).
TEST_F(OperationTest, FailedReadNeverHandsOnTheNotFilledQuality) {
  auto tag = engine.Request(u"T0");
  auto item = AddItem(tag.Get(), 1);
  // The item is active so that LastReceived shows what a watching item is handed.
  ASSERT_EQ(tag->ActivateItem(item.Get(), 0, 1000), S_OK);
  IOPCTKTag* tags[] = {tag.Get()};
  const DWORD properties[] = {0};
  struct Case {
    WORD deviceQuality;
    WORD expected;
  };
  // The device answers OPC_E_BADRIGHTS three times. The not-filled mark and GOOD both become BAD,
  // while COMM_FAILURE is kept; each outcome is checked in the returned quality, in the item and
  // in the cache.
  for (const Case& c : {Case{kQualityNotFilled, OPC_QUALITY_BAD}, Case{OPC_QUALITY_GOOD, OPC_QUALITY_BAD},
                        Case{OPC_QUALITY_COMM_FAILURE, OPC_QUALITY_COMM_FAILURE}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.deviceQuality);
    tag->readResult = OPC_E_BADRIGHTS;
    tag->readQuality = c.deviceQuality;
    // The quality is preset to 0xFFFF so that an output the scanner never wrote would show.
    WORD quality = 0xFFFF;
    HRESULT error = S_OK;
    ASSERT_EQ(engine.scanner->Read(1, tags, properties, nullptr, &quality, nullptr, &error), S_FALSE);
    EXPECT_EQ(error, OPC_E_BADRIGHTS);
    EXPECT_EQ(quality, c.expected);
    auto received = item->LastReceived();
    EXPECT_EQ(received.quality, c.expected);
    EXPECT_EQ(received.error, OPC_E_BADRIGHTS);
    FILETIME ts{};
    ComVariant value;
    HRESULT cached = S_OK;
    ASSERT_EQ(tag->GetCachedValue(0, &ts, &ts, &quality, value.GetAddress(), &cached), S_OK);
    EXPECT_EQ(cached, OPC_E_BADRIGHTS);
    EXPECT_EQ(quality, c.expected);
  }
  ASSERT_EQ(tag->DeactivateItem(item.Get(), 0), S_OK);
}

// Every allocation of a prepare and of an execution failing in turn: E_OUTOFMEMORY leaves the
// operation without items (nothing half prepared runs), an execution that fails reads and writes
// nothing, and the first call that gets its memory works.
TEST_F(OperationTest, PrepareAndExecuteUnderAllocationFailures) {
  auto a = engine.Request(u"T0");
  auto b = engine.Request(u"T1");
  a->SetDeviceValue(1);
  b->SetDeviceValue(2);
  // Items 1 and 3 share T0, and item 2 on T1 asks for text.
  AddItem(a.Get(), 1);
  AddItem(b.Get(), 2, VT_BSTR);
  AddItem(a.Get(), 3);
  const OPCHANDLE handles[] = {1, 2, 3};
  auto read = NewRead();
  auto write = NewWrite();
  for (IOPCTKOperation* op : {static_cast<IOPCTKOperation*>(read.Get()),
                              static_cast<IOPCTKOperation*>(write.Get())}) {
    // Each round builds a new ScopedAllocationFailure with succeed one higher, so a different
    // allocation fails in turn. The loop ends when Prepare stops returning E_OUTOFMEMORY or after
    // 50 rounds, and every failed round must leave zero items.
    HRESULT hr = E_OUTOFMEMORY;
    size_t failures = 0;
    for (size_t succeed = 0; hr == E_OUTOFMEMORY && succeed < 50; ++succeed) {
      {
        ScopedAllocationFailure failure(succeed, 1);
        hr = op->Prepare(group.Get(), 3, handles);
      }
      if (hr != E_OUTOFMEMORY) break;
      ++failures;
      DWORD count = 99;
      ASSERT_EQ(op->GetItemCount(&count), S_OK);
      EXPECT_EQ(count, 0u) << "a failed prepare leaves no items";
    }
    EXPECT_EQ(hr, S_OK);
    // At least two failed rounds show that Prepare has several allocations that are checked. After
    // success, all three items are held.
    EXPECT_GE(failures, 2u);
    DWORD count = 0;
    ASSERT_EQ(op->GetItemCount(&count), S_OK);
    EXPECT_EQ(count, 3u);
  }

  HRESULT hr = E_OUTOFMEMORY;
  // The same walk over a read Execute. A round that ends in E_OUTOFMEMORY must not have read T0,
  // and a round that succeeds returns 1 and the text "2".
  for (size_t succeed = 0; hr == E_OUTOFMEMORY && succeed < 50; ++succeed) {
    const int reads = a->deviceReads;
    VARIANT values[3];
    for (auto& v : values) VariantInit(&v);
    HRESULT errors[3] = {};
    {
      ScopedAllocationFailure failure(succeed, 1);
      hr = read->Execute(3, values, nullptr, nullptr, errors);
    }
    if (hr == E_OUTOFMEMORY) {
      EXPECT_EQ(a->deviceReads, reads) << "read although it failed";
    }
    if (hr == S_OK) {
      EXPECT_EQ(values[0].lVal, 1);
      ASSERT_EQ(values[1].vt, VT_BSTR);
      EXPECT_EQ(WString(values[1].bstrVal), u"2");
    }
    for (auto& v : values) (void)VariantClear(&v);
  }
  // The text conversion of an item may be what ran out: that item fails, the call goes on.
  EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;

  // The same walk over a write of 10, 20 and 30 with GOOD quality and no error array. An
  // out-of-memory round must have written to neither device.
  hr = E_OUTOFMEMORY;
  VARIANT values[] = {I4(10), I4(20), I4(30)};
  const WORD qualities[] = {OPC_QUALITY_GOOD, OPC_QUALITY_GOOD, OPC_QUALITY_GOOD};
  const FILETIME stamps[3] = {};
  for (size_t succeed = 0; hr == E_OUTOFMEMORY && succeed < 50; ++succeed) {
    const int writes = a->deviceWrites + b->deviceWrites;
    {
      ScopedAllocationFailure failure(succeed, 1);
      hr = write->Execute(3, values, qualities, stamps, nullptr);
    }
    if (hr == E_OUTOFMEMORY) {
      EXPECT_EQ(a->deviceWrites + b->deviceWrites, writes) << "wrote although it failed";
    }
  }
  EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
  // T0 ends with 30, the value of item 3, the later of its two items.
  EXPECT_EQ(a->DeviceValue().Get().lVal, 30);
}

// With writeAutoUpdateCache off, the write reaches the device as 2, but the cache keeps 1 until
// the next read fetches 2.
TEST_F(OperationTest, DefaultWriteLeavesTheCacheUntilTheNextRead) {
  auto tag = engine.Request(u"T0");
  tag->SetDeviceValue(1);
  IOPCTKTag* tags[] = {tag.Get()};
  const DWORD properties[] = {0};
  ASSERT_EQ(engine.scanner->Read(1, tags, properties, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(CachedValue(tag.Get()), 1);
  VARIANT values[] = {I4(2)};
  HRESULT errors[1] = {E_FAIL};
  ASSERT_EQ(engine.scanner->Write(1, tags, values, errors), S_OK);
  EXPECT_EQ(tag->deviceWrites, 1);
  EXPECT_EQ(tag->DeviceValue().Get().lVal, 2);
  EXPECT_EQ(CachedValue(tag.Get()), 1) << "the write alone does not touch the cache";
  ASSERT_EQ(engine.scanner->Read(1, tags, properties, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(CachedValue(tag.Get()), 2);
}

class AutoUpdateTest : public OperationTest {
 protected:
  static Settings AutoUpdate() {
    Settings s;
    // Turning writeAutoUpdateCache on makes a successful write store its value in the cache.
    s.writeAutoUpdateCache = TRUE;
    return s;
  }
  AutoUpdateTest() : OperationTest(AutoUpdate()) {}
};

// The cache holds the written 9 with GOOD quality, and the device was never read.
TEST_F(AutoUpdateTest, WriteAutoUpdateCacheStoresTheWrittenValue) {
  auto tag = engine.Request(u"T0");
  IOPCTKTag* tags[] = {tag.Get()};
  VARIANT values[] = {I4(9)};
  HRESULT errors[1] = {E_FAIL};
  ASSERT_EQ(engine.scanner->Write(1, tags, values, errors), S_OK);
  WORD quality = 0;
  EXPECT_EQ(CachedValue(tag.Get(), &quality), 9);
  EXPECT_EQ(quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(tag->deviceReads, 0);
}

TEST_F(OperationTest, WriteOutcomes) {
  auto tag = engine.Request(u"T0");
  auto readOnly = engine.Request(u"T1");
  // T1's leaf is made read-only, T2 is forced, item 4 writes property 101 on T0, and handle 77
  // names no item.
  engine.addressSpace->Leaf(u"T1")->info.rights = OPC_READABLE;
  auto forced = engine.Request(u"T2");
  ASSERT_EQ(forced->SetForced(TRUE), S_OK);
  AddItem(tag.Get(), 1);
  AddItem(readOnly.Get(), 2);
  AddItem(tag.Get(), 3);
  AddItem(tag.Get(), 4, VT_EMPTY, 101);  // a property the leaf cannot write
  AddItem(forced.Get(), 5);
  // Property 101 is granted write rights, so item 4's refusal below comes from the tag, not from
  // the rights.
  engine.addressSpace->Leaf(u"T0")->info.propertyRights[101] = OPC_READABLE | OPC_WRITEABLE;

  auto op = NewWrite();
  const OPCHANDLE handles[] = {1, 2, 3, 4, 5, 77};
  ASSERT_EQ(op->Prepare(group.Get(), 6, handles), S_OK);
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"not a number");
  VARIANT empty;
  VariantInit(&empty);
  // values[2] first holds a copy of text and is then overwritten with the empty value. The string
  // stays owned by text, which is cleared at the end.
  VARIANT values[] = {I4(1), I4(2), text, I4(4), I4(5), I4(6)};
  values[2] = empty;  // the empty value first, the text below
  const WORD good = OPC_QUALITY_GOOD;
  const WORD qualities[] = {good, good, good, good, good, good};
  const FILETIME stamps[6] = {};
  HRESULT errors[6] = {};
  // The outcomes, item by item: a plain success, bad rights, an empty value with GOOD quality
  // refused, property 101 refused, and the forced tag taking the value as its forced value without
  // any device write. The unknown handle gives OPC_E_INVALIDHANDLE.
  ASSERT_EQ(op->Execute(6, values, qualities, stamps, errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_BADRIGHTS);
  EXPECT_EQ(errors[2], E_INVALIDARG) << "empty value with GOOD quality";
  EXPECT_EQ(errors[3], OPC_E_INVALID_PID) << "the device tag writes only its value";
  EXPECT_EQ(errors[4], S_OK);
  EXPECT_EQ(errors[5], OPC_E_INVALIDHANDLE);
  EXPECT_EQ(forced->deviceWrites, 0) << "a forced tag's write replaces its forced value";
  ComVariant forcedValue;
  ASSERT_EQ(forced->GetForcedValue(forcedValue.GetAddress()), S_OK);
  EXPECT_EQ(forcedValue.Get().lVal, 5);

  // A value that cannot become the device type.
  values[2] = text;
  ASSERT_EQ(op->Execute(6, values, qualities, stamps, errors), S_FALSE);
  EXPECT_EQ(errors[2], DISP_E_TYPEMISMATCH);
  (void)VariantClear(&text);
}

class TrackingWritesTest : public OperationTest {
 protected:
  static Settings Tracking() {
    Settings s;
    s.trackingWrites = 3;
    return s;
  }
  TrackingWritesTest() : OperationTest(Tracking()) {}
};

// The write to T0 succeeds and the write to read-only T1 is refused. Each write raises a tracking
// event and then a simple one, in tag order, with severity 100 on success and 500 on refusal. The
// source is the tag's ID, there is no actor, and the time is set.
TEST_F(TrackingWritesTest, EveryWriteRaisesATrackingAndASimpleEvent) {
  auto tag = engine.Request(u"T0");
  auto readOnly = engine.Request(u"T1");
  engine.addressSpace->Leaf(u"T1")->info.rights = OPC_READABLE;
  IOPCTKTag* tags[] = {tag.Get(), readOnly.Get()};
  VARIANT values[] = {I4(1), I4(2)};
  HRESULT errors[2] = {};
  ASSERT_EQ(engine.scanner->Write(2, tags, values, errors), S_FALSE);
  auto events = engine.component->Events();
  ASSERT_EQ(events.size(), 4u);
  struct Expected {
    DWORD type;
    DWORD category;
    DWORD severity;
    const char16_t* source;
    const char16_t* message;
  };
  const Expected expected[] = {
      {OPCTK_EVENT_TRACKING, 0xEC00000A, 100, u"T0", u"Write operation succeeded."},
      {OPCTK_EVENT_SIMPLE, 0xEC000007, 100, u"T0", u"Write operation succeeded."},
      {OPCTK_EVENT_TRACKING, 0xEC00000A, 500, u"T1",
       u"An attempt was made to write into non-writeable item."},
      {OPCTK_EVENT_SIMPLE, 0xEC000007, 500, u"T1",
       u"An attempt was made to write into non-writeable item."},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].eventType, expected[i].type);
    EXPECT_EQ(events[i].category, expected[i].category);
    EXPECT_EQ(events[i].severity, expected[i].severity);
    EXPECT_EQ(events[i].source, expected[i].source);
    EXPECT_EQ(events[i].message, expected[i].message);
    EXPECT_TRUE(events[i].actor.empty());
    EXPECT_FALSE(IsZero(events[i].time));
  }
}

// A driver's read operation: registers addresses while the base prepares, plans afterwards, and
// exchanges before the base reads the tags. Its interface is what the driver's tag asks for.
struct IDriverOperation : IUnknown {
  // DriverTag asks for this IID on the operation it is handed, so it can reach the driver's
  // interface.
  static constexpr IID kIID{0x0146fcaa, 0xea32, 0x4423, {0x80, 0x40, 0x2e, 0xf9, 0xb5, 0xde, 0x29, 0x0f}};
  virtual void Register(int address) = 0;
  virtual int Value(int address) = 0;
};

// Adds the driver interface to the base read operation and logs every step, so the order of
// register, plan, exchange and value calls can be checked.
class DriverReadOperation : public ComExtends<COPCReadOperation, IDriverOperation> {
 public:
  std::vector<std::string> log;
  std::vector<int> addresses;

  void Register(int address) override {
    log.push_back("register " + std::to_string(address));
    addresses.push_back(address);
  }
  int Value(int address) override {
    log.push_back("value " + std::to_string(address));
    return address * 10;
  }
  // The addresses are cleared before the base prepare, during which each tag's PrepareRead calls
  // Register. The plan entry logs how many addresses were registered.
  HRESULT PrepareTags(DWORD count, IOPCTKTag* const* tags, const DWORD* ids) override {
    addresses.clear();
    const HRESULT hr = COPCReadOperation::PrepareTags(count, tags, ids);
    log.push_back("plan " + std::to_string(addresses.size()));
    return hr;
  }
  // The exchange is logged before the base Execute calls each tag's DeviceRead, so "exchange"
  // comes before every "value".
  HRESULT Execute(DWORD count, VARIANT* values, WORD* qualities, FILETIME* stamps,
                  HRESULT* errors) override {
    log.push_back("exchange");
    return COPCReadOperation::Execute(count, values, qualities, stamps, errors);
  }
};

// Works only with operations that expose IDriverOperation; on any other operation, its prepare and
// its read both return the QueryInterface error.
class DriverTag : public COPCTag {
 public:
  explicit DriverTag(int address) : m_Address(address) {}
  HRESULT PrepareRead(IUnknown* operation, DWORD, const DWORD*) override {
    ComPtr<IDriverOperation> driver;
    HRESULT hr = operation->QueryInterface(IDriverOperation::kIID, driver.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return hr;
    driver->Register(m_Address);
    return S_OK;
  }

 protected:
  HRESULT DeviceRead(IUnknown* operation, DWORD propertyId, FILETIME* ts, WORD* quality,
                     VARIANT* value) override {
    ComPtr<IDriverOperation> driver;
    HRESULT hr = operation->QueryInterface(IDriverOperation::kIID, driver.ReleaseAndGetVoidAddressOf());
    // Only property 0 is served, with a value of address × 10.
    if (FAILED(hr) || propertyId != 0) return FAILED(hr) ? hr : OPC_E_INVALID_PID;
    *value = I4(driver->Value(m_Address));
    *ts = FileTimeNow();
    *quality = OPC_QUALITY_GOOD;
    return S_OK;
  }

 private:
  int m_Address;
};

TEST(DriverOperationTest, TagsRegisterDuringPrepareAndReadTheDriversOperation) {
  ComPtr<DriverReadOperation> op;
  ASSERT_EQ(CreateComObject(&op), S_OK);
  ComPtr<DriverTag> a, b;
  ASSERT_EQ(CreateComObject(&a, 1), S_OK);
  ASSERT_EQ(CreateComObject(&b, 2), S_OK);
  IOPCTKTag* tags[] = {a.Get(), b.Get()};
  const DWORD ids[] = {0, 0};
  ASSERT_EQ(op->PrepareTags(2, tags, ids), S_OK);
  VARIANT values[2];
  VariantInit(&values[0]);
  VariantInit(&values[1]);
  ASSERT_EQ(op->Execute(2, values, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(values[0].lVal, 10);
  EXPECT_EQ(values[1].lVal, 20);
  // Register, plan, exchange and value come in that order. Address 1 reads 10 and address 2 reads
  // 20.
  EXPECT_EQ(op->log, (std::vector<std::string>{"register 1", "register 2", "plan 2", "exchange",
                                                "value 1", "value 2"}));
}

// A driver whose tags only stage their writes: it sends them in CompleteDeviceWrites, where its
// device refuses the second item, or the whole exchange fails.
class StagingWriteOperation : public COPCWriteOperation {
 public:
  HRESULT exchange = S_OK;
  std::vector<bool> wentToDevice;
  LONG cachedWhenSent = -2;  // what the first tag's cache held while the values went out
  ComPtr<IOPCTKTag> firstTag;

 protected:
  // Records which items WentToDevice and what T0's cache held at that moment. It then fails the
  // whole exchange with `exchange`, or refuses only item 1 by setting results[1] to E_FAIL.
  HRESULT CompleteDeviceWrites(DWORD count, HRESULT* results) override {
    wentToDevice.clear();
    for (DWORD i = 0; i < count; ++i) wentToDevice.push_back(WentToDevice(i));
    FILETIME ts{};
    WORD quality = 0;
    HRESULT error = S_OK;
    ComVariant value;
    (void)firstTag->GetCachedValue(0, &ts, &ts, &quality, value.GetAddress(), &error);
    cachedWhenSent = value.Type() == VT_I4 ? value.Get().lVal : -1;
    if (FAILED(exchange)) return exchange;
    results[1] = E_FAIL;
    return S_OK;
  }
};

class StagedWriteTest : public OperationTest {
 protected:
  // Write caching is on and tracking is set, so accepted device writes are cached and each write
  // is reported. Reports reduces the events to their message and severity.
  static Settings Reported() {
    Settings s;
    s.writeAutoUpdateCache = TRUE;
    s.trackingWrites = 1;
    return s;
  }
  StagedWriteTest() : OperationTest(Reported()) {}

  std::vector<std::pair<WString, DWORD>> Reports() {
    std::vector<std::pair<WString, DWORD>> reports;
    for (const auto& event : engine.component->Events()) {
      reports.emplace_back(event.message, event.severity);
    }
    return reports;
  }
};

TEST_F(StagedWriteTest, WrittenValuesAreCachedAndReportedOnlyAfterTheDriverSentThem) {
  auto t0 = engine.Request(u"T0");
  auto t1 = engine.Request(u"T1");
  auto t2 = engine.Request(u"T2");
  ComPtr<StagingWriteOperation> op;
  ASSERT_EQ(CreateComObject(&op), S_OK);
  // Initialize binds the operation to the scanner, because it is used here without a group,
  // through PrepareTags.
  ASSERT_EQ(op->Initialize(engine.scanner.Get()), S_OK);
  op->firstTag = t0;
  IOPCTKTag* tags[] = {t0.Get(), t1.Get(), t2.Get()};
  const DWORD ids[] = {0, 0, 0};
  ASSERT_EQ(op->PrepareTags(3, tags, ids), S_OK);
  VARIANT values[] = {I4(1), I4(2), I4(3)};
  // The third value is of bad quality: for the cache only, never the device.
  const WORD qualities[] = {OPC_QUALITY_GOOD, OPC_QUALITY_GOOD, OPC_QUALITY_BAD};
  const FILETIME stamps[3] = {};
  HRESULT errors[3] = {};

  ASSERT_EQ(op->Execute(3, values, qualities, stamps, errors), S_FALSE);
  // T2's BAD value never went to the device. T0's cache was still empty (-1) while the values went
  // out, so caching happens only after the exchange.
  EXPECT_EQ(op->wentToDevice, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(op->cachedWhenSent, -1) << "nothing cached before the values went out";
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], E_FAIL);
  EXPECT_EQ(errors[2], S_OK);
  // T0's accepted 1 is cached and T1's refused value is not. There is one report per item in
  // order, and the refusal has severity 500.
  EXPECT_EQ(CachedValue(t0.Get()), 1);
  EXPECT_EQ(CachedValue(t1.Get()), -1) << "a value the device refused is not cached";
  using Reports = std::vector<std::pair<WString, DWORD>>;
  EXPECT_EQ(this->Reports(), (Reports{{u"Write operation succeeded.", 100},
                                      {u"Write operation failed.", 500},
                                      {u"Write operation succeeded.", 100}}));

  // An exchange that fails as a whole fails every value that went out, and is the result.
  op->exchange = E_ABORT;
  VARIANT again[] = {I4(4), I4(5), I4(6)};
  ASSERT_EQ(op->Execute(3, again, qualities, stamps, errors), E_ABORT);
  EXPECT_EQ(errors[0], E_ABORT);
  EXPECT_EQ(errors[1], E_ABORT);
  // T2's BAD value never went out, so it keeps S_OK. T0's cache still holds 1, since the 4 that
  // failed was not cached.
  EXPECT_EQ(errors[2], S_OK);
  EXPECT_EQ(CachedValue(t0.Get()), 1);
}

// A null tag gives the prepare nothing to register. The base trips the "NumProperties != 0"
// assertion once, which AssertionRecorder catches so the run can go on, and returns E_INVALIDARG.
TEST(DriverOperationTest, PreparingNoPropertiesIsABrokenInvariant) {
  ComPtr<COPCReadOperation> op;
  ASSERT_EQ(CreateComObject(&op), S_OK);
  IOPCTKTag* tags[] = {nullptr};
  const DWORD ids[] = {0};
  AssertionRecorder recorder;
  EXPECT_EQ(op->PrepareTags(1, tags, ids), E_INVALIDARG);
  EXPECT_EQ(recorder.Count("NumProperties != 0"), 1u);
}

}  // namespace
