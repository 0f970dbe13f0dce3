#include "runtimelib/opcscanner.h"

#include <gtest/gtest.h>

#include "platform/com/taskmem.h"
#include "platform/trace/counters.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcchannel.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/runtimelib/engine_test_support.h"

namespace {

using namespace enginetest;

LONG Counter(IOPCTKScanner* scanner, DWORD id) {
  LONG value = -1;
  EXPECT_EQ(scanner->GetCounter(id, &value), S_OK);
  return value;
}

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

  ASSERT_EQ(engine.scanner->ReleaseTag(first.Get()), S_OK);
  ASSERT_EQ(engine.scanner->ReleaseTag(first.Get()), S_OK);
  EXPECT_EQ(GetProcessCounter("ReleasedTag(Total)").Value() - released, 1);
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
  EXPECT_EQ(engine.scanner->FindTag(u"T0", u"", found.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(found.Get(), first.Get());
  EXPECT_EQ(engine.scanner->FindTag(u"T1", u"", found.ReleaseAndGetAddressOf()), E_FAIL);
  EXPECT_EQ(engine.scanner->LookupTag(u"T1", u"", found.ReleaseAndGetAddressOf()), S_FALSE);
  ComPtr<IOPCTKTag> unknown;
  EXPECT_EQ(engine.scanner->RequestTag(u"nowhere", u"", unknown.ReleaseAndGetAddressOf()),
            OPC_E_UNKNOWNITEMID);
  ComPtr<TestTag> stranger;
  ASSERT_EQ(CreateComObject(&stranger), S_OK);
  EXPECT_EQ(engine.scanner->ReleaseTag(stranger.Get()), E_FAIL);
}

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
  EXPECT_EQ(engine.scanner->RemoveSubscription(subscription.Get()), E_FAIL);
  EXPECT_TRUE(capture.Contains("COPCScanner::RemoveSubscription: Subscription not found"));
  // Stopping the scanner with a stop pending stops the engine at once.
  ASSERT_EQ(engine.scanner->Stop(), S_OK);
  EXPECT_EQ(engine.scanner->stops, 1);
  ASSERT_EQ(engine.scanner->IsRunning(&running), S_OK);
  EXPECT_FALSE(running);
}

TEST(ScannerEngineTest, StopperStopsTheEngineAfterTheDelayOrAtOnceWithoutOne) {
  for (DWORD delay : {0u, 30u}) {
    SCOPED_TRACE(delay);
    Settings settings;
    settings.scannerStopDelay = delay;
    Engine engine(settings);
    TraceCapture capture;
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
    ASSERT_EQ(engine.scanner->Activate(), S_OK);
    EXPECT_EQ(engine.scanner->starts, 2);
    ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
  }
}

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
  ASSERT_EQ(tag->GetCachedValue(0, &ts, &ts, &quality, value.GetAddress(), &error), S_OK);
  EXPECT_EQ(error, S_OK);
  EXPECT_EQ(value.Get().lVal, 5);
  EXPECT_EQ(engine.scanner->PushData(1, records), S_OK);

  TraceCapture capture;
  EXPECT_EQ(engine.scanner->PushData(0, records), E_INVALIDARG);
  EXPECT_EQ(engine.scanner->PushData(1, nullptr), E_INVALIDARG);
  EXPECT_TRUE(capture.Contains("COPCScanner::PushData: dwCount = 0"));
  EXPECT_TRUE(capture.Contains("COPCScanner::PushData: pTagDataArray = NULL"));
}

TEST(ScannerDataTest, SynchronousReadAndWriteUsePooledOperations) {
  Engine engine;
  auto a = engine.Request(u"T0");
  auto b = engine.Request(u"T1");
  a->SetDeviceValue(1);
  b->SetDeviceValue(2);
  IOPCTKTag* tags[] = {a.Get(), b.Get()};
  const DWORD properties[] = {0, 0};
  for (int round = 0; round < 3; ++round) {
    VARIANT values[2];
    VariantInit(&values[0]);
    VariantInit(&values[1]);
    WORD qualities[2] = {};
    FILETIME stamps[2] = {};
    HRESULT errors[2] = {E_FAIL, E_FAIL};
    ASSERT_EQ(engine.scanner->Read(2, tags, properties, values, qualities, stamps, errors), S_OK);
    EXPECT_EQ(values[0].lVal, 1 + round * 10);
    EXPECT_EQ(values[1].lVal, 2);
    EXPECT_EQ(qualities[0], OPC_QUALITY_GOOD);
    EXPECT_EQ(errors[1], S_OK);
    VARIANT written[1] = {I4(11 + round * 10)};
    HRESULT writeErrors[1] = {E_FAIL};
    ASSERT_EQ(engine.scanner->Write(1, tags, written, writeErrors), S_OK);
    EXPECT_EQ(writeErrors[0], S_OK);
    EXPECT_EQ(a->DeviceValue().Get().lVal, 11 + round * 10);
  }
  EXPECT_EQ(a->deviceReads, 3);
  EXPECT_EQ(a->deviceWrites, 3);

  // Write's own arrays (qualities and timestamps) cannot be had: nothing is written.
  VARIANT written[1] = {I4(5)};
  HRESULT writeErrors[1] = {S_OK};
  {
    ScopedAllocationFailure failure(0, 1);
    EXPECT_EQ(engine.scanner->Write(1, tags, written, writeErrors), E_OUTOFMEMORY);
  }
  EXPECT_EQ(a->deviceWrites, 3);
}

TEST(ScannerChannelTest, ChannelMaxTagsSpreadsPairsOverChannelsOfOneKey) {
  Settings settings;
  settings.channelMaxTags = 2;
  Engine engine(settings);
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
    const DWORD expected = i < 2 ? i + 1 : 1;
    EXPECT_TRUE(WaitUntil([&] {
      DWORD count = 0;
      return channel->GetTagCount(&count) == S_OK && count == expected;
    }));
  }
  ComPtr<IOPCTKChannel> first, third;
  ASSERT_EQ(tags[0]->GetChannel(first.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(tags[2]->GetChannel(third.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_NE(first.Get(), third.Get());
  WString a, b;
  ASSERT_EQ(first->GetName(&a), S_OK);
  ASSERT_EQ(third->GetName(&b), S_OK);
  EXPECT_EQ(a, b);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tags[i]->DeactivateItem(items[i].Get(), 0), S_OK);
  ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
}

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
  EXPECT_EQ(engine.scanner->RemoveScanTag(tag.Get()), E_INVALIDARG) << "already removed";
  EXPECT_EQ(engine.scanner->ChangeScanTagRate(tag.Get(), 10), E_INVALIDARG);
  ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
}

TEST(ScannerMiscTest, EventsConfigurationAndCounters) {
  Engine engine;
  OPCTKEvent event;
  event.eventType = 3;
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
  EXPECT_EQ(bare->SetConfiguration(engine.configuration.Get()), S_FALSE) << "no component";
  EXPECT_EQ(bare->GenerateEvent(event), S_FALSE);

  ComPtr<TestComponent> component;
  ASSERT_EQ(CreateComObject(&component), S_OK);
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
  EXPECT_EQ(engine.scanner->GetCounter(OPCTK_COUNTER_COUNT, &value), E_INVALIDARG);
  auto tag = engine.Request(u"T0");
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_BAD_TAGS), 1) << "no value yet";
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_EXPIRED_TAGS), 1);
  const FILETIME now = FileTimeNow();
  VARIANT v = I4(1);
  ASSERT_EQ(tag->SetCachedValue(0, &now, &now, OPC_QUALITY_GOOD, &v, S_OK), S_OK);
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_GOOD_TAGS), 1);
  EXPECT_EQ(Counter(engine.scanner.Get(), OPCTK_COUNTER_FOREGROUND_TAGS), 0);
  EXPECT_STREQ(ScannerCounterName(OPCTK_COUNTER_BACKGROUND_ONLY_TAGS), "BackgroundOnlyTags");
}

}  // namespace
