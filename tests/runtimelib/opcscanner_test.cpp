/*
 * Exercises the scanner through its COM interfaces with gtest. The Engine fixture from the test
 * support builds a component, an address space and a scanner. Each test drives requests, releases,
 * activations, subscriptions, reads, writes or pushed data. It then checks the scanner's counters,
 * process counters, trace output and the test doubles' call counts. Tag tests follow a tag through
 * request, release into the dormant set, revival, deletion and collection. Engine tests follow the
 * activation count that starts and stops the engine. Tests that use WaitUntil poll for work the
 * scanner finishes outside the call being tested.
 */
#include "runtimelib/opcscanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/com/taskmem.h"
#include "platform/trace/counters.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcchannel.h"
#include "tests/platform/sync/jumping_clock.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/runtimelib/engine_test_support.h"

namespace {

using namespace enginetest;

// Reads one scanner counter and records a test failure if GetCounter does not return S_OK; the -1
// start value shows through only if GetCounter leaves the output unwritten.
LONG Counter(IOPCTKScanner* scanner, DWORD id) {
  LONG value = -1;
  EXPECT_EQ(scanner->GetCounter(id, &value), S_OK);
  return value;
}

// Two requests for T0 give one object with usage 2, and the address space creates it once.
// RequestedTag(Total) rises by one for both requests together and by one more on revival, so the
// check expects 1 and then 2.
TEST(ScannerTagsTest, RequestCreatesOnceAndRevivesDormantTags) {
  Engine engine;
  const LONGLONG requested = GetProcessCounter("RequestedTag(Total)").Value();
  const LONGLONG released = GetProcessCounter("ReleasedTag(Total)").Value();
  auto first = engine.Request(u"T0");
  auto second = engine.Request(u"T0");
  EXPECT_EQ(first.Get(), second.Get());
  EXPECT_EQ(engine.addressSpace->tagsCreated, 1);
  LONG usage = 0;
  ASSERT_EQ(first->GetUsageCount(&usage), S_OK);
  EXPECT_EQ(usage, 2);
  EXPECT_EQ(GetProcessCounter("RequestedTag(Total)").Value() - requested, 1);

  // Two releases match the two requests. The second one drops usage to zero and moves the tag into
  // the dormant set, which ReleasedTag(Total) counts once.
  ASSERT_EQ(engine.scanner->ReleaseTag(first.Get()), S_OK);
  ASSERT_EQ(engine.scanner->ReleaseTag(first.Get()), S_OK);
  EXPECT_EQ(GetProcessCounter("ReleasedTag(Total)").Value() - released, 1);
  // The dormant tag is still counted in TAGS but no longer in REQUESTED_TAGS.
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_TAGS), 1);
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_DORMANT_TAGS), 1);
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_REQUESTED_TAGS), 0);

  // Requested again while dormant: the same tag, no longer dormant.
  auto revived = engine.Request(u"T0");
  EXPECT_EQ(revived.Get(), first.Get());
  EXPECT_EQ(engine.addressSpace->tagsCreated, 1);
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_DORMANT_TAGS), 0);
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_REQUESTED_TAGS), 1);
  EXPECT_EQ(GetProcessCounter("RequestedTag(Total)").Value() - requested, 2);

  ComPtr<IOPCTKTag> found;
  // For an absent ID, FindTag reports E_FAIL while LookupTag reports S_FALSE.
  EXPECT_EQ(engine.scanner->FindTag(u"T0", u"", found.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(found.Get(), first.Get());
  EXPECT_EQ(engine.scanner->FindTag(u"T1", u"", found.ReleaseAndGetAddressOf()), E_FAIL);
  EXPECT_EQ(engine.scanner->LookupTag(u"T1", u"", found.ReleaseAndGetAddressOf()), S_FALSE);
  ComPtr<IOPCTKTag> unknown;
  // An ID the test address space does not know fails with OPC_E_UNKNOWNITEMID and no tag is made.
  EXPECT_EQ(engine.scanner->RequestTag(u"nowhere", u"", unknown.ReleaseAndGetAddressOf()),
            OPC_E_UNKNOWNITEMID);
  // A tag the scanner never handed out cannot be released, so ReleaseTag gives E_FAIL.
  ComPtr<TestTag> stranger;
  ASSERT_EQ(CreateComObject(&stranger), S_OK);
  EXPECT_EQ(engine.scanner->ReleaseTag(stranger.Get()), E_FAIL);
}

// Marking tags deleted makes the next request for their IDs build new tags instead of reusing or
// reviving the old ones, so tagsCreated goes from 2 to 4.
TEST(ScannerTagsTest, ADeletedTagIsReplacedForNewRequestsAndStillReleasedByItsUsers) {
  Engine engine;
  auto held = engine.Request(u"T0");
  auto dormant = engine.Request(u"T1");
  ASSERT_EQ(engine.scanner->ReleaseTag(dormant.Get()), S_OK);
  ASSERT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_DORMANT_TAGS), 1);
  // Deletion happens after the release, so one deleted tag sits in the dormant set and the other
  // is still held by its user.
  ASSERT_EQ(held->MarkDeleted(), S_OK);
  ASSERT_EQ(dormant->MarkDeleted(), S_OK);

  // Both item IDs are requested again: new tags, made from the tree as it is now.
  auto fresh = engine.Request(u"T0");
  auto revived = engine.Request(u"T1");
  ASSERT_TRUE(fresh && revived);
  EXPECT_NE(fresh.Get(), held.Get());
  EXPECT_NE(revived.Get(), dormant.Get());
  EXPECT_EQ(engine.addressSpace->tagsCreated, 4);
  BOOL deleted = TRUE;
  EXPECT_EQ(fresh->IsDeleted(&deleted), S_OK);
  EXPECT_FALSE(deleted);
  ComPtr<IOPCTKTag> found;
  ASSERT_EQ(engine.scanner->LookupTag(u"T0", u"", found.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(found.Get(), fresh.Get());
  // The dormant deleted tag left; the held one stays outside the map until its user lets go.
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_DORMANT_TAGS), 0);
  // TAGS is 2 because only the two new tags are in the map.
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_TAGS), 2);
  // The held deleted tag can still be released once, even though it left the map; a second release
  // finds it nowhere.
  EXPECT_EQ(engine.scanner->ReleaseTag(held.Get()), S_OK);
  EXPECT_EQ(engine.scanner->ReleaseTag(held.Get()), E_FAIL) << "released once only";
  EXPECT_EQ(engine.scanner->ReleaseTag(fresh.Get()), S_OK);
  EXPECT_EQ(engine.scanner->ReleaseTag(revived.Get()), S_OK);
  // Releasing both new tags leaves two dormant tags under the default settings.
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_DORMANT_TAGS), 2);
}

// With dormantTime 10 and a collection rate of 1000, release removes the tag right away, so the
// counters read 0 straight after ReleaseTag and a later request builds a second tag.
TEST(ScannerTagsTest, ShortDormantTimeRemovesReleasedTagsAtOnce) {
  Settings settings;
  settings.dormantTime = 10;
  settings.dormantCollectionRate = 1000;
  Engine engine(settings);
  auto tag = engine.Request(u"T0");
  ASSERT_EQ(engine.scanner->ReleaseTag(tag.Get()), S_OK);
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_TAGS), 0);
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_DORMANT_TAGS), 0);
  auto again = engine.Request(u"T0");
  EXPECT_NE(again.Get(), tag.Get()) << "a new tag is made";
  EXPECT_EQ(engine.addressSpace->tagsCreated, 2);
}

// dormantTime 40 with collection every 20 lets the collector remove the released T1 during a short
// wait while the held T0 stays. WaitUntil polls because the removal is not done inside ReleaseTag.
TEST(ScannerTagsTest, CollectorRemovesTagsDormantLongerThanTheDormantTime) {
  Settings settings;
  settings.dormantTime = 40;
  settings.dormantCollectionRate = 20;
  Engine engine(settings);
  auto kept = engine.Request(u"T0");
  auto dropped = engine.Request(u"T1");
  ASSERT_EQ(engine.scanner->ReleaseTag(dropped.Get()), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return Counter(engine.scanner.Get(), OPCTK_COUNTER_TAGS) == 1; }));
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_DORMANT_TAGS), 0);
  ComPtr<IOPCTKTag> found;
  EXPECT_EQ(engine.scanner->LookupTag(u"T0", u"", found.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(engine.scanner->LookupTag(u"T1", u"", found.ReleaseAndGetAddressOf()), S_FALSE);
}

// maxTags 2 limits tags in use. A third new ID fails, a repeat request for an existing ID still
// succeeds, and once one tag is dormant the new ID fits. TAGS then reads 3 because dormant tags
// still count there.
TEST(ScannerTagsTest, MaxTagsCountsOnlyTagsInUse) {
  Settings settings;
  settings.maxTags = 2;
  Engine engine(settings);
  auto a = engine.Request(u"T0");
  auto b = engine.Request(u"T1");
  ComPtr<IOPCTKTag> c;
  EXPECT_EQ(engine.scanner->RequestTag(u"T2", u"", c.ReleaseAndGetAddressOf()), E_FAIL);
  auto again = engine.Request(u"T1");
  EXPECT_EQ(again.Get(), b.Get()) << "an existing tag is handed out at the limit";
  ASSERT_EQ(engine.scanner->ReleaseTag(a.Get()), S_OK);  // dormant: not counted
  EXPECT_EQ(engine.scanner->RequestTag(u"T2", u"", c.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_TAGS), 3);
}

// With a 60 s stop delay, removing the only subscription leaves a pending stop. Adding one again
// within the delay cancels it, so the OnStart and OnStop counts stay at 1 and 0.
TEST(ScannerEngineTest, StopDelayBridgesTheGapBetweenSubscriptions) {
  Settings settings;
  settings.scannerStopDelay = 60000;
  Engine engine(settings);
  ComPtr<TestGroup> group;
  ASSERT_EQ(CreateComObject(&group), S_OK);
  ComPtr<IOPCTKSubscription> subscription;
  ASSERT_EQ(engine.scanner->AddSubscription(group.Get(), subscription.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(engine.scanner->starts, 1);
  ASSERT_EQ(engine.scanner->RemoveSubscription(subscription.Get()), S_OK);
  ASSERT_EQ(engine.scanner->AddSubscription(group.Get(), subscription.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(engine.scanner->starts, 1) << "re-added within the delay: no OnStart";
  EXPECT_EQ(engine.scanner->stops, 0) << "re-added within the delay: no OnStop";
  BOOL running = FALSE;
  ASSERT_EQ(engine.scanner->IsRunning(&running), S_OK);
  EXPECT_TRUE(running);

  TraceCapture capture;
  ASSERT_EQ(engine.scanner->RemoveSubscription(subscription.Get()), S_OK);
  // A second removal of the same subscription fails and writes the not-found trace line.
  EXPECT_EQ(engine.scanner->RemoveSubscription(subscription.Get()), E_FAIL);
  EXPECT_TRUE(capture.Contains("COPCScanner::RemoveSubscription: Subscription not found"));
  // Stopping the scanner with a stop pending stops the engine at once.
  ASSERT_EQ(engine.scanner->Stop(), S_OK);
  // The pending stop is carried out inside Stop, without waiting out the 60 s.
  EXPECT_EQ(engine.scanner->stops, 1);
  ASSERT_EQ(engine.scanner->IsRunning(&running), S_OK);
  EXPECT_FALSE(running);
}

TEST(ScannerEngineTest, StopperStopsTheEngineAfterTheDelayOrAtOnceWithoutOne) {
  // Delay 0 stops the engine inside the last Deactivate. Delay 30 leaves the stop to the stopper
  // task, which the test waits for, and it checks that task's completion trace line.
  for (DWORD delay : {0u, 30u}) {
    SCOPED_TRACE(delay);
    Settings settings;
    settings.scannerStopDelay = delay;
    Engine engine(settings);
    TraceCapture capture;
    // Activations nest, so two Activate calls need two Deactivate calls before any stop.
    ASSERT_EQ(engine.scanner->Activate(), S_OK);
    ASSERT_EQ(engine.scanner->Activate(), S_OK);
    ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
    EXPECT_EQ(engine.scanner->stops, 0) << "still one activation";
    ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
    if (delay == 0) {
      EXPECT_EQ(engine.scanner->stops, 1);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return engine.scanner->stops == 1; }));
      EXPECT_TRUE(WaitUntil([&] {
        return capture.Contains("COPCScanner::StopperTaskRoutine -> 0x00000000");
      }));
    }
    BOOL running = TRUE;
    ASSERT_EQ(engine.scanner->IsRunning(&running), S_OK);
    EXPECT_FALSE(running);
    // After a stop, Activate starts the engine again, so starts reaches 2 in both rounds.
    ASSERT_EQ(engine.scanner->Activate(), S_OK);
    EXPECT_EQ(engine.scanner->starts, 2);
    ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
  }
}

// A test component whose component scheduler (the one that runs the stopper) reads a clock the
// test steps.
class SteppedClockComponent : public TestComponent {
 public:
  // Builds the scheduler over the given clock and starts it at once, so a scanner initialized with
  // this component can schedule its stopper on it.
  explicit SteppedClockComponent(const CWallClock& clock) : m_Scheduler(2, 0, clock) {
    m_Scheduler.Start();
  }
  // Stops the scheduler in the destructor body, before the member itself is destroyed.
  ~SteppedClockComponent() override { m_Scheduler.Stop(); }
  // Hands the scanner this clock-driven scheduler in place of the component's usual one.
  COPCThreadScheduler* GetComponentScheduler() override { return &m_Scheduler; }

 private:
  // Held by value, so the scheduler lives exactly as long as the component.
  COPCThreadScheduler m_Scheduler;
};

// The delayed stop happens ScannerStopDelay after the last deactivation even when the wall clock
// is stepped meanwhile (the scheduler keeps the stopper's remaining time): a step back must not
// make the stopper think it ran early and leave the engine running with its ports open.
TEST(ScannerEngineTest, DelayedStopHappensAcrossAStepOfTheWallClock) {
  // One round steps the clock an hour back, the other an hour forward. In both, the engine must
  // stop exactly once after the 300 ms delay, with up to 60 s allowed for it.
  for (LONGLONG stepMs : {-3'600'000LL, 3'600'000LL}) {
    SCOPED_TRACE(testing::Message() << "step " << stepMs << " ms");
    JumpingClock clock;
    ComPtr<SteppedClockComponent> component;
    ASSERT_EQ(CreateComObject(&component, clock), S_OK);
    component->settings.scannerStopDelay = 300;
    ComPtr<TestScanner> scanner;
    ASSERT_EQ(CreateComObject(&scanner), S_OK);
    ASSERT_EQ(scanner->Initialize(component.Get()), S_OK);
    ASSERT_EQ(scanner->Start(), S_OK);
    TraceCapture capture;
    ASSERT_EQ(scanner->Activate(), S_OK);
    ASSERT_EQ(scanner->Deactivate(), S_OK);
    // The jump comes after Deactivate, so the stopper is already scheduled when the clock moves.
    clock.Jump(stepMs);
    EXPECT_TRUE(WaitUntil([&] { return scanner->stops == 1; }, std::chrono::seconds(60)));
    BOOL running = TRUE;
    ASSERT_EQ(scanner->IsRunning(&running), S_OK);
    EXPECT_FALSE(running);
    EXPECT_TRUE(WaitUntil([&] {
      return capture.Contains("COPCScanner::StopperTaskRoutine -> 0x00000000");
    }));
    // A later Stop must not run OnStop a second time.
    ASSERT_EQ(scanner->Stop(), S_OK);
    EXPECT_EQ(scanner->stops, 1) << "stopped once";
  }
}

// Stop lets go of the component while other threads still ask the scanner for it: a channel
// for its scheduler, a write for the event sink, a client for the settings (run under TSan).
TEST(ScannerEngineTest, StopDropsTheComponentWhileOthersAskForIt) {
  Engine engine;
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> readers;
  // Two reader threads loop, asking for the component, the DA scheduler and now and then an event,
  // while the main thread stops the scanner.
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      OPCTKEvent event;
      event.message = u"m";
      while (!done) {
        ComPtr<IOPCTKComponent> component;
        (void)engine.scanner->GetComponent(component.ReleaseAndGetAddressOf());
        (void)ScannerDAScheduler(engine.scanner.Get());
        // The modulo only thins out the event calls; with both threads sharing rounds, the exact
        // spacing varies.
        if (rounds % 64 == 0) (void)engine.scanner->GenerateEvent(event);
        ++rounds;
      }
    });
  }
  // Make sure the readers are running before Stop is called.
  ASSERT_TRUE(WaitUntil([&] { return rounds > 100; }));
  ASSERT_EQ(engine.scanner->Stop(), S_OK);
  const int atStop = rounds;
  // Waiting for 100 more rounds makes sure calls made after Stop are exercised too.
  EXPECT_TRUE(WaitUntil([&] { return rounds > atStop + 100; }));
  done = true;
  // Join before the final checks so no reader still touches the scanner.
  for (auto& reader : readers) reader.join();
  ComPtr<IOPCTKComponent> component;
  (void)engine.scanner->GetComponent(component.ReleaseAndGetAddressOf());
  // After Stop, both the component and its scheduler read as empty.
  EXPECT_FALSE(component) << "let go by Stop";
  EXPECT_EQ(ScannerDAScheduler(engine.scanner.Get()), nullptr);
}

// A failing start hook makes Activate return its error without counting the activation. With delay
// 0, one later Activate/Deactivate pair therefore stops the engine at once; a counted failure
// would leave an extra activation and no stop.
TEST(ScannerEngineTest, FailingStartHookLeavesTheCountAlone) {
  Settings settings;
  settings.scannerStopDelay = 0;
  Engine engine(settings);
  engine.scanner->startResult = E_ACCESSDENIED;
  EXPECT_EQ(engine.scanner->Activate(), E_ACCESSDENIED);
  engine.scanner->startResult = S_OK;
  ASSERT_EQ(engine.scanner->Activate(), S_OK);
  ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
  EXPECT_EQ(engine.scanner->stops, 1) << "the failed start did not count";
}

// With SetAlwaysActive called before Initialize, Start itself starts the engine and Stop stops it.
// No Activate calls are needed, and the 60 s delay is not waited out.
TEST(ScannerEngineTest, AlwaysActiveScannerRunsFromStartToStop) {
  ComPtr<TestComponent> component;
  ASSERT_EQ(CreateComObject(&component), S_OK);
  component->settings.scannerStopDelay = 60000;
  ComPtr<TestScanner> scanner;
  ASSERT_EQ(CreateComObject(&scanner), S_OK);
  scanner->SetAlwaysActive(TRUE);
  ASSERT_EQ(scanner->Initialize(component.Get()), S_OK);
  ASSERT_EQ(scanner->Start(), S_OK);
  EXPECT_EQ(scanner->starts, 1);
  ASSERT_EQ(scanner->Stop(), S_OK);
  EXPECT_EQ(scanner->stops, 1);
}

// Three records: T0 is stored, "missing" has no tag, and T1's only-writeable leaf refuses the
// store. PushData returns S_FALSE for this mixed batch and S_OK for the T0 record alone.
TEST(ScannerDataTest, PushDataStoresEveryRecordItCan) {
  Engine engine;
  auto tag = engine.Request(u"T0");
  auto other = engine.Request(u"T1");
  engine.addressSpace->Leaf(u"T1")->info.rights = OPC_WRITEABLE;  // the checked store refuses
  OPCTKTagData records[3];
  const FILETIME now = FileTimeNow();
  records[0].szItemID = u"T0";
  records[1].szItemID = u"missing";
  records[2].szItemID = u"T1";
  for (auto& record : records) {
    record.ftTimeCollected = now;
    record.ftTimeStamp = now;
    record.wQuality = OPC_QUALITY_GOOD;
    record.vValue = I4(5);
  }
  EXPECT_EQ(engine.scanner->PushData(3, records), S_FALSE);
  FILETIME ts{};
  WORD quality = 0;
  ComVariant value;
  HRESULT error = E_FAIL;
  // T0's cache holds the pushed value 5 with no error.
  ASSERT_EQ(tag->GetCachedValue(0, &ts, &ts, &quality, value.GetAddress(), &error), S_OK);
  EXPECT_EQ(error, S_OK);
  EXPECT_EQ(value.Get().lVal, 5);
  EXPECT_EQ(engine.scanner->PushData(1, records), S_OK);

  TraceCapture capture;
  // A zero count and a null array are both rejected with E_INVALIDARG, each with its own trace
  // line.
  EXPECT_EQ(engine.scanner->PushData(0, records), E_INVALIDARG);
  EXPECT_EQ(engine.scanner->PushData(1, nullptr), E_INVALIDARG);
  EXPECT_TRUE(capture.Contains("COPCScanner::PushData: dwCount = 0"));
  EXPECT_TRUE(capture.Contains("COPCScanner::PushData: pTagDataArray = NULL"));
}

// Synchronous reads and writes take their operations from the scanner's pools: every read uses
// the same read operation and every write the same write operation, while a read made during
// another read (the first one's operation is out of the pool) gets an operation of its own.
TEST(ScannerDataTest, SynchronousReadAndWriteUsePooledOperations) {
  Engine engine;
  auto a = engine.Request(u"T0");
  auto b = engine.Request(u"T1");
  a->SetDeviceValue(1);
  b->SetDeviceValue(2);
  IOPCTKTag* tags[] = {a.Get(), b.Get()};
  const DWORD properties[] = {0, 0};
  // References held, so that an operation that was not pooled cannot come back at its address.
  std::vector<ComPtr<IUnknown>> readOperations, writeOperations;
  // Each round reads both tags, then writes only a. Round r reads 1 + 10r from a because the round
  // before wrote that value; for example, round 1 writes 21 and round 2 reads 21.
  for (int round = 0; round < 3; ++round) {
    VARIANT values[2];
    VariantInit(&values[0]);
    VariantInit(&values[1]);
    WORD qualities[2] = {};
    FILETIME stamps[2] = {};
    HRESULT errors[2] = {E_FAIL, E_FAIL};
    ASSERT_EQ(engine.scanner->Read(2, tags, properties, values, qualities, stamps, errors), S_OK);
    // Holding a reference to the last operation keeps it alive, so equal pointers across rounds
    // prove reuse rather than a new object at an old address.
    readOperations.emplace_back(a->lastOperation.load());
    EXPECT_EQ(values[0].lVal, 1 + round * 10);
    EXPECT_EQ(values[1].lVal, 2);
    EXPECT_EQ(qualities[0], OPC_QUALITY_GOOD);
    EXPECT_EQ(errors[1], S_OK);
    // Write is given count 1, so only tags[0], tag a, is written.
    VARIANT written[1] = {I4(11 + round * 10)};
    HRESULT writeErrors[1] = {E_FAIL};
    ASSERT_EQ(engine.scanner->Write(1, tags, written, writeErrors), S_OK);
    writeOperations.emplace_back(a->lastOperation.load());
    EXPECT_EQ(writeErrors[0], S_OK);
    EXPECT_EQ(a->DeviceValue().Get().lVal, 11 + round * 10);
  }
  // One device read and one device write on a per round.
  EXPECT_EQ(a->deviceReads, 3);
  EXPECT_EQ(a->deviceWrites, 3);
  for (int round = 1; round < 3; ++round) {
    EXPECT_EQ(readOperations[round], readOperations[0]) << "read " << round << " made a new one";
    EXPECT_EQ(writeOperations[round], writeOperations[0]) << "write " << round << " made a new one";
  }
  // Reads and writes draw from separate pools.
  EXPECT_NE(readOperations[0], writeOperations[0]);

  // A read inside a read: the outer operation is busy, so the inner one is another.
  ComPtr<IUnknown> inner;
  std::atomic<bool> nested{false};
  // onRead fires inside a's device read. The exchange lets the nested read happen only on the
  // first call.
  a->onRead = [&] {
    if (nested.exchange(true)) return;
    IOPCTKTag* innerTags[] = {b.Get()};
    const DWORD innerProperties[] = {0};
    // Null output arrays are accepted; the inner read is made only for its effect on b's
    // lastOperation.
    EXPECT_EQ(engine.scanner->Read(1, innerTags, innerProperties, nullptr, nullptr, nullptr,
                                   nullptr),
              S_OK);
    inner = b->lastOperation.load();
  };
  ASSERT_EQ(engine.scanner->Read(1, tags, properties, nullptr, nullptr, nullptr, nullptr), S_OK);
  a->onRead = nullptr;
  // The outer read still used the pooled operation.
  EXPECT_EQ(ComPtr<IUnknown>(a->lastOperation.load()), readOperations[0]) << "the pooled one";
  ASSERT_TRUE(inner);
  EXPECT_NE(inner, readOperations[0]) << "an operation in use was handed out again";

  // Write's own arrays (qualities and timestamps) cannot be had: nothing is written.
  VARIANT written[1] = {I4(5)};
  HRESULT writeErrors[1] = {S_OK};
  {
    // While allocations fail in this scope, Write cannot get its arrays and returns E_OUTOFMEMORY
    // before reaching the device, as deviceWrites staying at 3 shows.
    ScopedAllocationFailure failure(0, 1);
    EXPECT_EQ(engine.scanner->Write(1, tags, written, writeErrors), E_OUTOFMEMORY);
  }
  EXPECT_EQ(a->deviceWrites, 3);
}

// A scanner whose subscription factory hands out one made beforehand (making it counts as one
// allocation).
class PreparedSubscriptionScanner : public TestScanner {
 public:
  // The subscription the next CreateSubscription hands out; the test sets it before each
  // AddSubscription and clears it before Stop.
  ComPtr<IOPCTKSubscription> next;

 protected:
  // Checks the allocation-failure hook first, so this factory counts as one allocation, then gives
  // out a new reference to next.
  HRESULT CreateSubscription(IOPCTKSubscription** subscription) override {
    if (AllocationShouldFail()) return E_OUTOFMEMORY;
    return next.CopyTo(subscription);
  }
};

// Every allocation of a tag request and of a subscription's addition failing in turn:
// E_OUTOFMEMORY leaves the scanner as it was (no tag in the map, no usage counted, no activation
// left running the engine), and the first call that gets its memory works.
TEST(ScannerDataTest, RequestsAndSubscriptionsUnderAllocationFailures) {
  Settings settings;
  settings.scannerStopDelay = 0;
  Engine engine(settings);
  HRESULT hr = E_OUTOFMEMORY;
  size_t failures = 0;
  ComPtr<IOPCTKTag> tag;
  // Each round moves the failing allocation one step later. The loop ends when RequestTag gets all
  // it needs or after 50 rounds.
  for (size_t succeed = 0; hr == E_OUTOFMEMORY && succeed < 50; ++succeed) {
    {
      ScopedAllocationFailure failure(succeed, 1);
      hr = engine.scanner->RequestTag(u"T0", u"", tag.ReleaseAndGetAddressOf());
    }
    if (hr != E_OUTOFMEMORY) break;
    ++failures;
    // A failed request leaves no output and no tag in the map.
    EXPECT_FALSE(tag);
    EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_TAGS), 0);
  }
  ASSERT_EQ(hr, S_OK);
  EXPECT_GE(failures, 2u) << "the key, the tag object";
  LONG usage = 0;
  ASSERT_EQ(tag->GetUsageCount(&usage), S_OK);
  // Usage is 1 after the successful request, so the failed tries left no usage behind.
  EXPECT_EQ(usage, 1);
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_TAGS), 1);
  ASSERT_EQ(engine.scanner->ReleaseTag(tag.Get()), S_OK);

  // The subscription object itself is made before the failures begin: what is tested here is
  // the scanner's part (making it counts as one allocation, then its place in the set).
  ComPtr<PreparedSubscriptionScanner> scanner;
  // A second scanner on the same component, since only this subclass overrides the subscription
  // factory.
  ASSERT_EQ(CreateComObject(&scanner), S_OK);
  ASSERT_EQ(scanner->Initialize(engine.component.Get()), S_OK);
  ASSERT_EQ(scanner->Start(), S_OK);
  ComPtr<TestGroup> group;
  ASSERT_EQ(CreateComObject(&group), S_OK);
  ComPtr<IOPCTKSubscription> subscription;
  hr = E_OUTOFMEMORY;
  failures = 0;
  for (size_t succeed = 0; hr == E_OUTOFMEMORY && succeed < 50; ++succeed) {
    // A fresh subscription each round, so an object from a failed round is never handed out again.
    ComPtr<COPCSubscription> next;
    ASSERT_EQ(CreateComObject(&next), S_OK);
    scanner->next = next;
    {
      ScopedAllocationFailure failure(succeed, 1);
      hr = scanner->AddSubscription(group.Get(), subscription.ReleaseAndGetAddressOf());
    }
    if (hr != E_OUTOFMEMORY) break;
    ++failures;
    EXPECT_FALSE(subscription);
    BOOL running = TRUE;
    ASSERT_EQ(scanner->IsRunning(&running), S_OK);
    // A failed addition must undo its activation: the engine is not running and starts equals
    // stops.
    EXPECT_FALSE(running) << "a failed addition left an activation";
    EXPECT_EQ(scanner->starts - scanner->stops, 0);
  }
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(failures, 2u) << "the subscription object, its place in the set";
  BOOL running = FALSE;
  ASSERT_EQ(scanner->IsRunning(&running), S_OK);
  EXPECT_TRUE(running);
  // Removing the only subscription stops the engine at once because the stop delay is 0.
  ASSERT_EQ(scanner->RemoveSubscription(subscription.Get()), S_OK);
  ASSERT_EQ(scanner->IsRunning(&running), S_OK);
  EXPECT_FALSE(running);
  // Drops the subclass's own reference before the scanner is stopped.
  scanner->next = nullptr;
  ASSERT_EQ(scanner->Stop(), S_OK);
}

// With channelMaxTags 2 and three activated tags, the first two share one channel and the third
// goes to a new channel with the same name.
TEST(ScannerChannelTest, ChannelMaxTagsSpreadsPairsOverChannelsOfOneKey) {
  Settings settings;
  settings.channelMaxTags = 2;
  Engine engine(settings);
  // Activate so the engine runs and the channel cycles take the queued pairs.
  ASSERT_EQ(engine.scanner->Activate(), S_OK);
  ComPtr<TestRequester> requester;
  ASSERT_EQ(CreateComObject(&requester, FALSE, TRUE), S_OK);
  std::vector<ComPtr<TestTag>> tags;
  std::vector<ComPtr<TestItem>> items;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "T" + std::to_string(i);
    tags.push_back(engine.Request(WString(id.begin(), id.end())));
    ComPtr<TestItem> item;
    ASSERT_EQ(CreateComObject(&item, tags.back().Get(), 0, i), S_OK);
    item->SetRequester(requester.Get());
    items.push_back(item);
    ASSERT_EQ(tags.back()->ActivateItem(item.Get(), 0, 20), S_OK);
    // Queued pairs do not count: wait until the cycle has taken this one.
    ComPtr<IOPCTKChannel> channel;
    ASSERT_EQ(tags.back()->GetChannel(channel.ReleaseAndGetAddressOf()), S_OK);
    // The expected count per tag is 1 for i=0, 2 for i=1 and 1 for i=2, because the third tag
    // lands on a fresh channel once the first holds two.
    const DWORD expected = i < 2 ? i + 1 : 1;
    EXPECT_TRUE(WaitUntil([&] {
      DWORD count = 0;
      return channel->GetTagCount(&count) == S_OK && count == expected;
    }));
  }
  ComPtr<IOPCTKChannel> first, third;
  ASSERT_EQ(tags[0]->GetChannel(first.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(tags[2]->GetChannel(third.ReleaseAndGetAddressOf()), S_OK);
  // Different channel objects with one name show that both channels come from the same key.
  EXPECT_NE(first.Get(), third.Get());
  WString a, b;
  ASSERT_EQ(first->GetName(&a), S_OK);
  ASSERT_EQ(third->GetName(&b), S_OK);
  EXPECT_EQ(a, b);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tags[i]->DeactivateItem(items[i].Get(), 0), S_OK);
  ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
}

// A tag flagged as scanned by the scanner gets no channel. The scanner's own scan list polls it,
// so a new device value still reaches the item.
TEST(ScannerChannelTest, ScanTagListPollsTagsScannedByTheScanner) {
  Engine engine;
  ASSERT_EQ(engine.scanner->Activate(), S_OK);
  auto tag = engine.Request(u"T0");
  ASSERT_EQ(tag->SetScannedByScanner(TRUE), S_OK);
  ComPtr<TestRequester> requester;
  ASSERT_EQ(CreateComObject(&requester, FALSE, TRUE), S_OK);
  ComPtr<TestItem> item;
  ASSERT_EQ(CreateComObject(&item, tag.Get(), 0, 1), S_OK);
  item->SetRequester(requester.Get());
  ASSERT_EQ(tag->ActivateItem(item.Get(), 0, 20), S_OK);
  ComPtr<IOPCTKChannel> channel;
  ASSERT_EQ(tag->GetChannel(channel.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_FALSE(channel) << "scanned by the scanner, not by a channel";
  tag->SetDeviceValue(4);
  EXPECT_TRUE(WaitUntil([&] { return item->LastReceived().value.Get().lVal == 4; }));
  ASSERT_EQ(tag->DeactivateItem(item.Get(), 0), S_OK);
  // DeactivateItem already took the tag off the scan list, so removing it or changing its rate
  // gives E_INVALIDARG.
  EXPECT_EQ(engine.scanner->RemoveScanTag(tag.Get()), E_INVALIDARG) << "already removed";
  EXPECT_EQ(engine.scanner->ChangeScanTagRate(tag.Get(), 10), E_INVALIDARG);
  ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
}

TEST(ScannerMiscTest, EventsConfigurationAndCounters) {
  Engine engine;
  OPCTKEvent event;
  event.eventType = 3;
  // Type 3 is rejected, while types 1, 2 and 4 are accepted and recorded by the component in
  // order.
  EXPECT_EQ(engine.scanner->GenerateEvent(event), E_INVALIDARG);
  for (DWORD type : {1u, 2u, 4u}) {
    event.eventType = type;
    event.message = u"m";
    EXPECT_EQ(engine.scanner->GenerateEvent(event), S_OK);
  }
  ASSERT_EQ(engine.component->Events().size(), 3u);
  EXPECT_EQ(engine.component->Events()[2].eventType, 4u);

  ComPtr<TestScanner> bare;
  ASSERT_EQ(CreateComObject(&bare), S_OK);
  // A scanner with no component answers SetConfiguration and GenerateEvent with S_FALSE instead of
  // failing.
  EXPECT_EQ(bare->SetConfiguration(engine.configuration.Get()), S_FALSE) << "no component";
  EXPECT_EQ(bare->GenerateEvent(event), S_FALSE);

  ComPtr<TestComponent> component;
  ASSERT_EQ(CreateComObject(&component), S_OK);
  // showPropertyNodes set on the component reaches the address space that the configuration
  // creates once during SetConfiguration.
  component->settings.showPropertyNodes = TRUE;
  ComPtr<TestAddressSpace> as;
  ASSERT_EQ(CreateComObject(&as), S_OK);
  ComPtr<TestConfiguration> configuration;
  ASSERT_EQ(CreateComObject(&configuration, as.Get()), S_OK);
  ASSERT_EQ(bare->Initialize(component.Get()), S_OK);
  ASSERT_EQ(bare->SetConfiguration(configuration.Get()), S_OK);
  EXPECT_EQ(configuration->createCalls, 1);
  EXPECT_TRUE(as->showPropertyNodes);
  ComPtr<IOPCTKAddressSpace> got;
  ASSERT_EQ(bare->GetAddressSpace(got.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(got.Get(), static_cast<IOPCTKAddressSpace*>(as.Get()));

  LONG value = 0;
  // OPCTK_COUNTER_COUNT is not a readable counter id and gives E_INVALIDARG.
  EXPECT_EQ(engine.scanner->GetCounter(OPCTK_COUNTER_COUNT, &value), E_INVALIDARG);
  auto tag = engine.Request(u"T0");
  // A new tag with no cached value counts as bad and expired. Storing a good value moves it into
  // GOOD_TAGS.
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_BAD_TAGS), 1) << "no value yet";
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_EXPIRED_TAGS), 1);
  const FILETIME now = FileTimeNow();
  VARIANT v = I4(1);
  ASSERT_EQ(tag->SetCachedValue(0, &now, &now, OPC_QUALITY_GOOD, &v, S_OK), S_OK);
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_GOOD_TAGS), 1);
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_FOREGROUND_TAGS), 0);
  // ScannerCounterName maps a counter id to its text name.
  EXPECT_STREQ(ScannerCounterName(OPCTK_COUNTER_BACKGROUND_ONLY_TAGS), "BackgroundOnlyTags");
}

}  // namespace
