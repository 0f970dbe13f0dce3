// Asynchronous reads, writes, refreshes and cancels of a group (IOPCAsyncIO2, IOPCAsyncIO3) over
// the group tests' plant: what the calls answer, which call-backs arrive with what, cancelling a
// queued or finished request, cancelling and removing the group from inside a call-back, and
// the keep-alive that every completion call-back postpones.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sync/event.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcgroup.h"
#include "runtimelib/threadscheduler.h"
#include "tests/runtimelib/opcasync_test_support.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace grouptest;
using asynctest::AsyncSink;
using asynctest::Completion;

// Client handles given to the four items when they are added; call-backs report these, not the
// server's handles.
constexpr OPCHANDLE kLevel = 11, kCount = 12, kFlag = 13, kSetpoint = 14;
// The group's client handle, which every call-back returns as hGroup.
constexpr OPCHANDLE kClientGroup = 5;

// Holds every worker of a scheduler until released, so that what is scheduled next stays queued.
class WorkerBlock {
 public:
  // Schedules one blocking routine per worker and then polls every 10 ms, for at most 30 s, until
  // all have started. Tests check AllStarted, because a worker left free would run the request
  // that is meant to stay queued.
  WorkerBlock(COPCThreadScheduler* scheduler, int workers) : m_Scheduler(scheduler) {
    // Manual reset, so one Set lets every blocked routine return.
    m_Release.Create(TRUE);
    for (int i = 0; i < workers; ++i) {
      (void)scheduler->Schedule(&Routine, this, FILETIME{}, 0, nullptr);
    }
    // Generous: the workers take the blockers when the machine lets them.
    for (int i = 0; i < 3000 && m_Started.load() < workers; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Leaving the scope frees the workers, so whatever was queued behind the block starts running
  // then.
  ~WorkerBlock() { Release(); }
  bool AllStarted(int workers) const { return m_Started.load() == workers; }
  void Release() {
    m_Release.Set();
    // Waits at most 30 s for every routine that started to return.
    for (int i = 0; i < 3000 && m_Ended.load() < m_Started.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // Counts itself started, blocks until Release, then counts itself ended; the two counters let
  // the constructor and Release wait.
  static HRESULT Routine(void* context) {
    auto* self = static_cast<WorkerBlock*>(context);
    ++self->m_Started;
    (void)self->m_Release.Wait(INFINITE);
    ++self->m_Ended;
    return S_OK;
  }
  COPCThreadScheduler* m_Scheduler;
  CEvent m_Release;
  std::atomic<int> m_Started{0};
  std::atomic<int> m_Ended{0};
};

// Must match the scheduler's worker count: blocking fewer would leave a worker to run a request
// meant to stay queued.
constexpr int kDAWorkers = 4;  // the test component's DA scheduler

class AsyncRequestTest : public ::testing::Test {
 protected:
  // Adds an active group with update rate 100 and four items, and creates the sink without
  // advising it. Each test calls Advise itself, so the first test can see the group without a
  // call-back.
  void SetUp() override {
    ASSERT_TRUE(engine.AddPlant());
    group = engine.AddGroup(u"Async", TRUE, 100, kClientGroup, 0.0f, &hGroup);
    ASSERT_TRUE(group);
    AddResult added = AddItems(group.Get(), {{u"Plant.Level", kLevel},
                                             {u"Plant.Count", kCount},
                                             {u"Plant.Flag", kFlag},
                                             {u"Plant.Setpoint", kSetpoint}});
    ASSERT_EQ(added.hr, S_OK);
    handles = added.Handles();
    async = As<IOPCAsyncIO3>(group.Get());
    ASSERT_TRUE(async);
    ASSERT_EQ(CreateComObject(&sink), S_OK);
  }
  // A failed ASSERT here returns only from this helper; the test goes on.
  void Advise() { ASSERT_NE(grouptest::Advise(group.Get(), sink.Get()), 0u); }

  // IOPCAsyncIO2::Read; the errors come back in *errors.
  HRESULT Read(std::vector<OPCHANDLE> items, DWORD transactionId, DWORD* cancelId,
               std::vector<HRESULT>* errors = nullptr) {
    // The server allocates the error array; it stays null when the call refuses its arguments, and
    // CoTaskMemFree accepts null. Errors are copied only when the caller asks and the server
    // returned some.
    HRESULT* out = nullptr;
    const HRESULT hr = async->Read(static_cast<DWORD>(items.size()), items.data(), transactionId,
                                   cancelId, &out);
    if (errors != nullptr && out != nullptr) errors->assign(out, out + items.size());
    CoTaskMemFree(out);
    return hr;
  }
  COPCThreadScheduler* DAScheduler() { return engine.component->GetDAScheduler(); }

  GroupEngine engine;
  ComPtr<IOPCItemMgt> group;
  OPCHANDLE hGroup = 0;
  std::vector<OPCHANDLE> handles;  // Level, Count, Flag, Setpoint
  ComPtr<IOPCAsyncIO3> async;
  ComPtr<AsyncSink> sink;
};

// With no advised call-back, every IOPCAsyncIO3 method answers CONNECT_E_NOCONNECTION. cancelId is
// reset from 99 to 0, and no error array is allocated.
TEST_F(AsyncRequestTest, EveryRequestNeedsAnAdvisedCallback) {
  DWORD cancelId = 99;
  HRESULT* errors = nullptr;
  VARIANT value = enginetest::I4(1);
  DWORD maxAge = 0;
  OPCITEMVQT vqt{};
  vqt.vDataValue = value;
  BOOL enabled = TRUE;
  OPCHANDLE item = handles[1];
  EXPECT_EQ(async->Read(1, &item, 1, &cancelId, &errors), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cancelId, 0u);
  EXPECT_EQ(errors, nullptr);
  EXPECT_EQ(async->Write(1, &item, &value, 1, &cancelId, &errors), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(async->ReadMaxAge(1, &item, &maxAge, 1, &cancelId, &errors), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(async->WriteVQT(1, &item, &vqt, 1, &cancelId, &errors), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(async->Refresh2(OPC_DS_CACHE, 1, &cancelId), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(async->RefreshMaxAge(0, 1, &cancelId), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(async->SetEnable(FALSE), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(async->GetEnable(&enabled), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(errors, nullptr);
}

// Empty counts and null arrays get E_INVALIDARG, and each writes its own trace line. cancelId
// stays 0 and no error array is returned.
TEST_F(AsyncRequestTest, ArgumentChecksComeFirstWithTheirTraces) {
  Advise();
  TraceCapture trace;
  DWORD cancelId = 0;
  HRESULT* errors = nullptr;
  OPCHANDLE item = handles[1];
  EXPECT_EQ(async->Read(0, &item, 1, &cancelId, &errors), E_INVALIDARG);
  EXPECT_TRUE(trace.Contains("COPCGroup::_Read: dwCount = 0"));
  EXPECT_EQ(async->Write(0, &item, nullptr, 1, &cancelId, &errors), E_INVALIDARG);
  EXPECT_TRUE(trace.Contains("COPCGroup::_Write: dwCount = 0"));
  EXPECT_EQ(async->Write(1, &item, nullptr, 1, &cancelId, &errors), E_INVALIDARG);
  EXPECT_TRUE(trace.Contains("COPCGroup::_Write: pItemValues = NULL"));
  EXPECT_EQ(async->ReadMaxAge(1, &item, nullptr, 1, &cancelId, &errors), E_INVALIDARG);
  EXPECT_TRUE(trace.Contains("COPCAsync3ReadMaxAge::SetMaxAges: pdwMaxAges = NULL"));
  EXPECT_EQ(async->WriteVQT(1, &item, nullptr, 1, &cancelId, &errors), E_INVALIDARG);
  EXPECT_TRUE(trace.Contains("COPCAsync3WriteVQT::SetItemVQTs: pItemVQT = NULL"));
  // OPC_DS_CACHE is 1 and OPC_DS_DEVICE is 2, so 3 is outside the source enumeration.
  EXPECT_EQ(async->Refresh2(static_cast<OPCDATASOURCE>(3), 1, &cancelId), E_INVALIDARG);
  EXPECT_TRUE(trace.Contains("COPCAsyncRequest::SetSource: invalid Source (3)"));
  EXPECT_EQ(errors, nullptr);
  EXPECT_EQ(cancelId, 0u);
}

// When no handle is valid, the call answers S_FALSE with one error per handle, starts no
// transaction (cancelId goes from 77 to 0) and never calls back.
TEST_F(AsyncRequestTest, OnlyInvalidHandlesAreRefusedWithoutACallback) {
  Advise();
  DWORD cancelId = 77;
  std::vector<HRESULT> errors;
  EXPECT_EQ(Read({0xDEAD0001, 0xDEAD0002}, 1, &cancelId, &errors), S_FALSE);
  EXPECT_EQ(cancelId, 0u);
  EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_INVALIDHANDLE, OPC_E_INVALIDHANDLE}));
  // A later request's completion is the only one.
  ASSERT_EQ(Read({handles[1]}, 2, &cancelId), S_OK);
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead));
  // Gives any completion for the refused request 200 ms to turn up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto reads = sink->OfKind(Completion::kRead);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].transactionId, 2u);
}

// A mixed request answers S_FALSE with per-handle errors. Its completion carries only the three
// valid items, in request order. The item errors make both master results S_FALSE, and the
// device's read counter proves the read went to the device.
TEST_F(AsyncRequestTest, ReadReportsTheValidEntriesFromTheDevice) {
  Advise();
  engine.as->device->Set(u"Plant.Count", enginetest::I4(41));
  DWORD cancelId = 0;
  std::vector<HRESULT> errors;
  const int readsBefore = engine.as->device->Reads(u"Plant.Count");
  EXPECT_EQ(Read({handles[1], 0xDEAD0001, handles[2], handles[3]}, 1234, &cancelId, &errors),
            S_FALSE);
  EXPECT_NE(cancelId, 0u);
  EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK, S_OK}));
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead));
  const Completion read = sink->OfKind(Completion::kRead)[0];
  EXPECT_EQ(read.transactionId, 1234u);
  EXPECT_EQ(read.hGroup, kClientGroup);
  ASSERT_EQ(read.clientHandles, (std::vector<OPCHANDLE>{kCount, kFlag, kSetpoint}));
  EXPECT_EQ(read.values[0], 41);
  EXPECT_EQ(read.errors[0], S_OK);
  EXPECT_EQ(read.values[1], -1);  // Flag: VARIANT_TRUE
  EXPECT_EQ(read.errors[2], OPC_E_BADRIGHTS);  // Setpoint is write only
  EXPECT_EQ(read.masterError, S_FALSE);
  EXPECT_EQ(read.masterQuality, S_FALSE);
  EXPECT_GT(engine.as->device->Reads(u"Plant.Count"), readsBefore);
}

TEST_F(AsyncRequestTest, ReadMaxAgeTakesTheCacheOrTheDevice) {
  Advise();
  // The active items' cache is filled by the group's updates.
  ASSERT_TRUE(sink->WaitForKind(Completion::kDataChange));
  DWORD cancelId = 0;
  HRESULT* errors = nullptr;
  OPCHANDLE item = handles[1];
  DWORD cacheAge = INFINITE;
  // Reads happen on every channel cycle too: freeze the cache by taking the group inactive
  // before the device's value changes.
  BOOL inactive = FALSE;
  DWORD revised = 0;
  // Only pActive is given; the null arguments leave the other group settings as they are.
  ASSERT_EQ(As<IOPCGroupStateMgt>(group.Get())->SetState(nullptr, &revised, &inactive, nullptr,
                                                          nullptr, nullptr, nullptr), S_OK);
  engine.as->device->Set(u"Plant.Count", enginetest::I4(5));
  // A max age of INFINITE accepts any cached value, so the device's new 5 is not fetched.
  ASSERT_EQ(async->ReadMaxAge(1, &item, &cacheAge, 1, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead, 1));
  EXPECT_EQ(sink->OfKind(Completion::kRead)[0].values[0], 7);  // the cached value
  DWORD deviceAge = 0;
  // A max age of 0 accepts no cached value, so the read goes to the device.
  ASSERT_EQ(async->ReadMaxAge(1, &item, &deviceAge, 2, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead, 2));
  EXPECT_EQ(sink->OfKind(Completion::kRead)[1].values[0], 5);  // the device's
}

TEST_F(AsyncRequestTest, WritesReachTheDeviceAndCompleteWithTheirErrors) {
  Advise();
  DWORD cancelId = 0;
  HRESULT* errors = nullptr;
  // Setpoint first, then Flag; the completion lists the client handles in the same order.
  std::vector<OPCHANDLE> items{handles[3], handles[2]};
  std::vector<VARIANT> values{enginetest::I4(17), enginetest::I4(0)};
  ASSERT_EQ(async->Write(2, items.data(), values.data(), 55, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitForKind(Completion::kWrite));
  Completion write = sink->OfKind(Completion::kWrite)[0];
  EXPECT_EQ(write.transactionId, 55u);
  EXPECT_EQ(write.clientHandles, (std::vector<OPCHANDLE>{kSetpoint, kFlag}));
  EXPECT_EQ(write.errors[0], S_OK);
  EXPECT_EQ(write.errors[1], OPC_E_BADRIGHTS);  // Flag is read only
  // One failed item makes the write's master error S_FALSE; the single successful WriteVQT below
  // gives S_OK.
  EXPECT_EQ(write.masterError, S_FALSE);
  EXPECT_EQ(AsDouble(engine.as->device->Value(u"Plant.Setpoint").Get()), 17);

  OPCITEMVQT vqt{};
  vqt.vDataValue = enginetest::I4(23);
  OPCHANDLE setpoint = handles[3];
  ASSERT_EQ(async->WriteVQT(1, &setpoint, &vqt, 56, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitForKind(Completion::kWrite, 2));
  write = sink->OfKind(Completion::kWrite)[1];
  EXPECT_EQ(write.transactionId, 56u);
  EXPECT_EQ(write.masterError, S_OK);
  EXPECT_EQ(AsDouble(engine.as->device->Value(u"Plant.Setpoint").Get()), 23);
}

TEST_F(AsyncRequestTest, RefreshSendsEveryActiveItemWithTheClientsTransaction) {
  Advise();
  DWORD cancelId = 0;
  // Level is made inactive, so every refresh should report only Count, Flag and Setpoint.
  ASSERT_EQ(SetActiveState(group.Get(), {handles[0]}, FALSE).hr, S_OK);
  for (OPCDATASOURCE source : {OPC_DS_CACHE, OPC_DS_DEVICE}) {
    // The transactions are 301 (cache) and 302 (device), and 303 for RefreshMaxAge. All are above
    // 300, which tells them apart from the group's own data changes, whose transaction is 0.
    ASSERT_EQ(async->Refresh2(source, 300 + source, &cancelId), S_OK);
    EXPECT_NE(cancelId, 0u);
  }
  ASSERT_EQ(async->RefreshMaxAge(0, 303, &cancelId), S_OK);
  ASSERT_TRUE(sink->completions.WaitFor([](const std::vector<Completion>& all) {
    int refreshes = 0;
    // Waits for exactly three refresh data changes; a fourth would keep the condition false.
    for (const Completion& c : all) refreshes += c.kind == Completion::kDataChange && c.transactionId > 300;
    return refreshes == 3;
  }));
  for (const Completion& c : sink->OfKind(Completion::kDataChange)) {
    if (c.transactionId <= 300) continue;
    std::vector<OPCHANDLE> reported = c.clientHandles;
    // Sorted, so the check does not depend on the order of items within a refresh.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<OPCHANDLE>{kCount, kFlag, kSetpoint})) << c.transactionId;
  }
}

TEST_F(AsyncRequestTest, RefreshNeedsAnActiveGroupWithActiveItems) {
  Advise();
  DWORD cancelId = 0;
  ASSERT_EQ(SetActiveState(group.Get(), handles, FALSE).hr, S_OK);
  // Refresh fails with E_FAIL both when no item is active and, later, when the group itself is
  // inactive.
  EXPECT_EQ(async->Refresh2(OPC_DS_CACHE, 1, &cancelId), E_FAIL);
  ASSERT_EQ(SetActiveState(group.Get(), handles, TRUE).hr, S_OK);
  BOOL inactive = FALSE;
  DWORD revised = 0;
  ASSERT_EQ(As<IOPCGroupStateMgt>(group.Get())->SetState(nullptr, &revised, &inactive, nullptr,
                                                          nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(async->Refresh2(OPC_DS_CACHE, 1, &cancelId), E_FAIL);
  EXPECT_EQ(async->RefreshMaxAge(0, 1, &cancelId), E_FAIL);
  EXPECT_EQ(cancelId, 0u);
}

TEST_F(AsyncRequestTest, CancelOfAQueuedRequestCompletesTheCancelInstead) {
  Advise();
  DWORD cancelId = 0;
  {
    // All DA workers are held, so the read stays queued until Cancel2 takes it out. A second
    // cancel of the same id then fails.
    WorkerBlock block(DAScheduler(), kDAWorkers);
    ASSERT_TRUE(block.AllStarted(kDAWorkers));
    ASSERT_EQ(Read({handles[1]}, 71, &cancelId), S_OK);
    EXPECT_EQ(async->Cancel2(cancelId), S_OK);
    EXPECT_EQ(async->Cancel2(cancelId), E_FAIL);  // no longer pending
  }
  // Waited for after the block is gone and the workers are free again.
  ASSERT_TRUE(sink->WaitForKind(Completion::kCancel));
  const Completion cancel = sink->OfKind(Completion::kCancel)[0];
  EXPECT_EQ(cancel.transactionId, 71u);
  EXPECT_EQ(cancel.hGroup, kClientGroup);
  // The cancelled read never completes: a later one is the only read completion.
  ASSERT_EQ(Read({handles[1]}, 72, &cancelId), S_OK);
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead));
  const auto reads = sink->OfKind(Completion::kRead);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].transactionId, 72u);
}

TEST_F(AsyncRequestTest, CancelOfAFinishedRequestFails) {
  Advise();
  DWORD cancelId = 0;
  ASSERT_EQ(Read({handles[1]}, 8, &cancelId), S_OK);
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead));
  EXPECT_EQ(async->Cancel2(cancelId), E_FAIL);
  EXPECT_EQ(async->Cancel2(0xFFFFFFF0), E_FAIL);
  EXPECT_TRUE(sink->OfKind(Completion::kCancel).empty());
}

// The hook acts once, on read 1's completion: it cancels read 2 and force-removes the group from
// inside the call-back. Both reads were queued behind the block. Once it is released, read 2 may
// already be running or done, so Cancel2 may answer S_OK or E_FAIL.
TEST_F(AsyncRequestTest, ACallbackMayCancelAnotherRequestAndRemoveItsGroup) {
  Advise();
  DWORD first = 0;
  DWORD second = 0;
  std::atomic<HRESULT> cancelResult{E_UNEXPECTED};
  std::atomic<HRESULT> removeResult{E_UNEXPECTED};
  std::atomic<bool> inside{false};
  // The exchange keeps a second completion with transaction 1 from repeating the cancel and
  // removal.
  sink->insideRead = [&](const Completion& completion) {
    if (completion.transactionId != 1 || inside.exchange(true)) return;
    cancelResult = async->Cancel2(second);
    removeResult = engine.server->RemoveGroup(hGroup, TRUE);
  };
  {
    WorkerBlock block(DAScheduler(), kDAWorkers);
    ASSERT_TRUE(block.AllStarted(kDAWorkers));
    ASSERT_EQ(Read({handles[1]}, 1, &first), S_OK);
    ASSERT_EQ(Read({handles[1]}, 2, &second), S_OK);
    // The block goes with only one worker released first? All at once: the second read may run
    // beside the first; both outcomes of its cancel are answers.
  }
  // The condition looks at the atomic, not the records. It is evaluated when a completion is added
  // and once more when the 30 s bound runs out.
  ASSERT_TRUE(sink->completions.WaitFor([&](const std::vector<Completion>&) {
    return removeResult.load() != E_UNEXPECTED;
  }));
  EXPECT_TRUE(cancelResult == S_OK || cancelResult == E_FAIL) << std::hex << cancelResult;
  EXPECT_EQ(removeResult.load(), S_OK);
  // After the removal, a cancel through the old interface pointer fails.
  EXPECT_EQ(async->Cancel2(second), E_FAIL);  // the group is gone
}

// Five reads and a device refresh are queued behind the held workers, and the group is
// force-removed while they wait. None of them may reach the sink afterwards.
TEST_F(AsyncRequestTest, RequestsOfARemovedGroupNeverCallBack) {
  Advise();
  DWORD cancelId = 0;
  {
    WorkerBlock block(DAScheduler(), kDAWorkers);
    ASSERT_TRUE(block.AllStarted(kDAWorkers));
    for (DWORD id = 1; id <= 5; ++id) ASSERT_EQ(Read({handles[1]}, id, &cancelId), S_OK);
    ASSERT_EQ(async->Refresh2(OPC_DS_DEVICE, 6, &cancelId), S_OK);
    ASSERT_EQ(engine.server->RemoveGroup(hGroup, TRUE), S_OK);
  }
  // Whatever ran afterwards (nothing should have been left to run) reached no sink.
  const size_t before = sink->completions.Items().size();
  DAScheduler();  // the workers are free again; give them time to run anything left
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Over the 300 ms, no read completion and no data change for the refresh's transaction 6 may
  // appear, and the number of records must not grow.
  for (const Completion& c : sink->completions.Items()) {
    EXPECT_NE(c.kind, Completion::kRead);
    EXPECT_FALSE(c.kind == Completion::kDataChange && c.transactionId == 6);
  }
  EXPECT_EQ(sink->completions.Items().size(), before);
}

// Disabling stops data-change call-backs but not completions, so the read still completes. No data
// change may carry Count's new 99.
TEST_F(AsyncRequestTest, EnableIsTheSubscriptions) {
  Advise();
  BOOL enabled = FALSE;
  ASSERT_EQ(async->GetEnable(&enabled), S_OK);
  EXPECT_TRUE(enabled);
  ASSERT_EQ(async->SetEnable(FALSE), S_OK);
  ASSERT_EQ(async->GetEnable(&enabled), S_OK);
  EXPECT_FALSE(enabled);
  // Disabled: no data change, but completions still come.
  engine.as->device->Set(u"Plant.Count", enginetest::I4(99));
  DWORD cancelId = 0;
  ASSERT_EQ(Read({handles[1]}, 3, &cancelId), S_OK);
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead));
  for (const Completion& c : sink->OfKind(Completion::kDataChange)) {
    for (size_t i = 0; i < c.clientHandles.size(); ++i) {
      EXPECT_FALSE(c.clientHandles[i] == kCount && c.values[i] == 99);
    }
  }
}

// A keep-alive of 1000 ms: empty call-backs arrive while nothing changes, and never sooner than
// the keep-alive time after any other call-back, completions included.
TEST_F(AsyncRequestTest, KeepAliveCountsFromEveryCompletion) {
  Advise();
  DWORD revised = 0;
  // The revised keep-alive is not checked.
  ASSERT_EQ(As<IOPCGroupStateMgt2>(group.Get())->SetKeepAlive(1000, &revised), S_OK);
  // A keep-alive is recognised as a data change with transaction 0 and no items.
  auto isKeepAlive = [](const Completion& c) {
    return c.kind == Completion::kDataChange && c.transactionId == 0 && c.clientHandles.empty();
  };
  // Nothing changes (the plant's values stay): keep-alives come.
  ASSERT_TRUE(sink->completions.WaitFor([&](const std::vector<Completion>& all) {
    // At least two keep-alives must arrive before any read is issued, proving they come while
    // nothing changes.
    return std::count_if(all.begin(), all.end(), isKeepAlive) >= 2;
  }));
  // Completions now every 300 ms or so for a while.
  DWORD cancelId = 0;
  // The eight reads, 300 ms apart, take about 2.4 s. Each completion comes less than 1000 ms after
  // the previous call-back, so no keep-alive should fall due while they arrive.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(Read({handles[1]}, 500 + i, &cancelId), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead, 8));
  const auto all = sink->completions.Items();
  // Each keep-alive is compared only with the record right before it, whatever kind that record
  // is.
  for (size_t i = 1; i < all.size(); ++i) {
    if (!isKeepAlive(all[i])) continue;
    // The call-back before it returned at least ~the keep-alive time earlier (its recorded time
    // is when it was entered, a little before it returned).
    EXPECT_GE(all[i].at - all[i - 1].at, std::chrono::milliseconds(950)) << "keep-alive " << i;
  }
}

}  // namespace
