// The data-change call-back across processes: a real group in the server process delivers
// OnDataChange to a sink in this one; a sink may call its group back from inside; a client that
// dies or stops answering loses its groups on the server side while the others keep receiving.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/broker/broker.h"
#include "runtimelib/opcda.h"
#include "tests/runtimelib/opcdabroker/peer_server.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace grouptest;
using namespace std::chrono_literals;

constexpr OPCHANDLE kClientGroup = 3;
constexpr OPCHANDLE kCount = 5;
// What a call made from inside a call-back answered, until it was made.
constexpr HRESULT kNotCalled = MakeHResult(0x8BADF00D);

// Polls until `done` holds or the bound passes.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + PeerServer::kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool IsI4(const Record& record, LONG value) {
  return record.value.Get().vt == VT_I4 && record.value.Get().lVal == value;
}

class OPCCallbackBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTestPeerInterfaces(); }
  void TearDown() override {
    m_Group = nullptr;
    m_Host = nullptr;
    if (m_Sink) m_Sink->inside = nullptr;
    m_Sink = nullptr;
    if (m_Server.Process().Pid() > 0) {
      EXPECT_EQ(m_Server.Stop(), 0);
    }
  }

  // A group host of this process with an active group of "Plant.Count" at 20 ms whose data
  // call-back goes to m_Sink (its `inside` set first, if any).
  void Subscribe(std::function<void(const Callback&, size_t)> inside = nullptr) {
    ASSERT_EQ(m_Server.CreateServer(&m_Host, CLSID_GroupHost), S_OK);
    DWORD revised = 0;
    ASSERT_EQ(m_Host->AddGroup(u"Mine", TRUE, 20, kClientGroup, nullptr, nullptr, 0, &m_Handle,
                               &revised, IID_IOPCItemMgt,
                               reinterpret_cast<IUnknown**>(m_Group.ReleaseAndGetAddressOf())),
              S_OK);
    // The sink first: the item's first value goes out as soon as it is added.
    ASSERT_EQ(CreateComObject(&m_Sink), S_OK);
    m_Sink->inside = std::move(inside);
    m_Cookie = Advise(m_Group.Get(), m_Sink->GetUnknown());
    ASSERT_NE(m_Cookie, 0u);
    ASSERT_EQ(grouptest::AddItems(m_Group.Get(), {{u"Plant.Count", kCount}}).hr, S_OK);
  }

  void SetCount(LONG value) {
    ASSERT_EQ(m_Server.Monitor()->SetDeviceValue("Plant.Count", enginetest::I4(value)), S_OK);
  }

  // Waits for `more` data changes after the ones received so far.
  bool WaitForMore(size_t more) {
    const size_t from = m_Sink->Count();
    return m_Sink->WaitFor(
        [&](const std::vector<Callback>& callbacks) { return callbacks.size() >= from + more; },
        PeerServer::kBound);
  }

  PeerServer m_Server;
  ComPtr<IOPCServer> m_Host;
  ComPtr<IOPCItemMgt> m_Group;
  OPCHANDLE m_Handle = 0;
  ComPtr<TestSink> m_Sink;
  DWORD m_Cookie = 0;
};

TEST_F(OPCCallbackBrokerTest, DataChangesReachASinkInTheClientProcess) {
  ASSERT_TRUE(m_Server.Start());
  Subscribe();
  ASSERT_GE(m_Sink->WaitForRecord(kCount, [](const Record& r) { return IsI4(r, 7); }), 0);
  const Callback first = CopyCallback(m_Sink->Callbacks().front());
  EXPECT_EQ(first.transactionId, 0u);
  EXPECT_EQ(first.hGroup, kClientGroup);
  EXPECT_EQ(first.masterQuality, S_OK);
  EXPECT_EQ(first.masterError, S_OK);
  ASSERT_EQ(first.records.size(), 1u);
  EXPECT_EQ(first.records[0].quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(first.records[0].error, S_OK);
  EXPECT_NE(FileTimeToTicks(first.records[0].timeStamp), 0u);
  // Delivered on a thread of the broker, not the caller's.
  EXPECT_NE(first.thread, std::this_thread::get_id());

  SetCount(8);
  EXPECT_GE(m_Sink->WaitForRecord(kCount, [](const Record& r) { return IsI4(r, 8); }), 0);

  // The advise as the group holds it: this process's sink, as itself.
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(m_Group.As(&container), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, point.ReleaseAndGetAddressOf()),
            S_OK);
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.ReleaseAndGetAddressOf()), S_OK);
  CONNECTDATA data{};
  ASSERT_EQ(connections->Next(1, &data, nullptr), S_OK);
  EXPECT_EQ(data.dwCookie, m_Cookie);
  EXPECT_TRUE(IsSameObject(data.pUnk, m_Sink->GetUnknown()));
  data.pUnk->Release();
  EXPECT_EQ(point->Unadvise(m_Cookie), S_OK);
  EXPECT_EQ(point->Unadvise(m_Cookie), CONNECT_E_NOCONNECTION);
}

TEST_F(OPCCallbackBrokerTest, ACallBackThatDeactivatesItsGroupFromInsideReturns) {
  ASSERT_TRUE(m_Server.Start());
  std::atomic<HRESULT> inner{kNotCalled};
  Subscribe([&](const Callback&, size_t index) {
    if (index != 0) return;
    ComPtr<IOPCGroupStateMgt> state;
    HRESULT hr = m_Group.As(&state);
    BOOL inactive = FALSE;
    DWORD revised = 0;
    if (SUCCEEDED(hr)) {
      hr = state->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr);
    }
    inner = hr;
  });
  ASSERT_TRUE(Eventually([&] { return inner.load() != kNotCalled; }));
  EXPECT_EQ(inner.load(), S_OK);
  ComPtr<IOPCGroupStateMgt> state;
  ASSERT_EQ(m_Group.As(&state), S_OK);
  GroupState got;
  ASSERT_EQ(GetState(state.Get(), &got), S_OK);
  EXPECT_FALSE(got.active);
}

TEST_F(OPCCallbackBrokerTest, ACallBackThatRemovesItsGroupFromInsideReturns) {
  ASSERT_TRUE(m_Server.Start());
  std::atomic<HRESULT> inner{kNotCalled};
  Subscribe([&](const Callback&, size_t index) {
    if (index == 0) inner = m_Host->RemoveGroup(m_Handle, FALSE);
  });
  ASSERT_TRUE(Eventually([&] { return inner.load() != kNotCalled; }));
  // The client still holds the group.
  EXPECT_EQ(inner.load(), OPC_S_INUSE);
  EXPECT_EQ(m_Server.WaitUntil([](const TestCounts& c) { return c.groups == 0; }).groups, 0u);
  ComPtr<IOPCGroupStateMgt> state;
  ASSERT_EQ(m_Group.As(&state), S_OK);
  GroupState got;
  EXPECT_EQ(GetState(state.Get(), &got), E_FAIL);
  // Nothing is delivered after the removal returned.
  const size_t delivered = m_Sink->Count();
  SetCount(12);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m_Sink->Count(), delivered);
}

// A client killed while subscribed and while a call of its is under way in the server: the
// server releases what it held (its host, hence its group), and this process's subscription
// keeps receiving. The server's clean exit (0 under the sanitizers) shows nothing leaked.
TEST_F(OPCCallbackBrokerTest, AKilledClientLosesItsGroupsAndTheOthersKeepReceiving) {
  ASSERT_TRUE(m_Server.Start());
  Subscribe();
  ASSERT_EQ(m_Server.Monitor()->StartTicking("Plant.Count", 40), S_OK);
  ASSERT_TRUE(WaitForMore(3));

  ChildProcess client;
  ASSERT_TRUE(m_Server.StartClient(client, "subscribe"));
  ASSERT_TRUE(client.WaitForLine("ready", PeerServer::kBound));
  TestCounts counts = m_Server.WaitUntil(
      [](const TestCounts& c) { return c.groups == 2 && c.hosts == 2 && c.holding == 1; });
  ASSERT_EQ(counts.groups, 2u);
  ASSERT_EQ(counts.holding, 1u);
  const DWORD closedBefore = counts.closed;

  client.Kill(SIGKILL);
  EXPECT_EQ(client.Finish(), 128 + SIGKILL);
  // Both of its connections (the host's and the held call's) close; its group goes.
  counts = m_Server.WaitUntil([&](const TestCounts& c) {
    return c.closed >= closedBefore + 2 && c.groups == 1 && c.hosts == 1;
  });
  EXPECT_GE(counts.closed, closedBefore + 2);
  EXPECT_EQ(counts.lastCloseReason, S_OK);
  EXPECT_EQ(counts.groups, 1u);
  EXPECT_EQ(counts.hosts, 1u);
  EXPECT_TRUE(WaitForMore(5));
  EXPECT_EQ(m_Server.Monitor()->StartTicking("", 0), S_OK);
}

// A client killed while hundreds of its asynchronous reads are queued or running in the server:
// its group goes with its connection, its requests with the group, and this process's
// subscription keeps receiving. The server's clean exit shows nothing was left behind.
TEST_F(OPCCallbackBrokerTest, AKilledClientLosesItsQueuedRequests) {
  ASSERT_TRUE(m_Server.Start());
  Subscribe();
  ASSERT_EQ(m_Server.Monitor()->StartTicking("Plant.Count", 40), S_OK);
  ASSERT_TRUE(WaitForMore(3));

  ChildProcess client;
  ASSERT_TRUE(m_Server.StartClient(client, "async"));
  ASSERT_TRUE(client.WaitForLine("reading", PeerServer::kBound));
  TestCounts counts = m_Server.WaitUntil([](const TestCounts& c) { return c.groups == 2; });
  ASSERT_EQ(counts.groups, 2u);
  const DWORD closedBefore = counts.closed;

  client.Kill(SIGKILL);
  EXPECT_EQ(client.Finish(), 128 + SIGKILL);
  counts = m_Server.WaitUntil([&](const TestCounts& c) {
    return c.closed >= closedBefore + 1 && c.groups == 1 && c.hosts == 1;
  });
  EXPECT_EQ(counts.groups, 1u);
  EXPECT_EQ(counts.hosts, 1u);
  EXPECT_TRUE(WaitForMore(5));
  EXPECT_EQ(m_Server.Monitor()->StartTicking("", 0), S_OK);
}

// A client whose call-back blocks past the bound (3 s here): this process's call-backs keep
// coming meanwhile, and then the blocked client's connection is closed and what it held released.
TEST_F(OPCCallbackBrokerTest, AClientThatStopsAnsweringIsCutOffWithoutStallingTheOthers) {
  ASSERT_TRUE(m_Server.Start({"3000"}));
  Subscribe();
  ASSERT_EQ(m_Server.Monitor()->StartTicking("Plant.Count", 40), S_OK);
  ASSERT_TRUE(WaitForMore(3));

  ChildProcess client;
  ASSERT_TRUE(m_Server.StartClient(client, "slow"));
  ASSERT_TRUE(client.WaitForLine("blocked", PeerServer::kBound));
  const size_t atBlock = m_Sink->Count();
  const TestCounts counts = m_Server.WaitUntil([](const TestCounts& c) {
    return c.lastCloseReason == RPC_E_TIMEOUT && c.groups == 1 && c.hosts == 1;
  });
  const size_t atCutOff = m_Sink->Count();
  EXPECT_EQ(counts.lastCloseReason, RPC_E_TIMEOUT);
  EXPECT_EQ(counts.groups, 1u);
  EXPECT_EQ(counts.hosts, 1u);
  // About 75 call-backs come in the 3 s at this rate; a handful shows they were not held up.
  EXPECT_GE(atCutOff - atBlock, 5u);
  EXPECT_TRUE(WaitForMore(5));
  client.Kill(SIGKILL);
  (void)client.Finish();
  EXPECT_EQ(m_Server.Monitor()->StartTicking("", 0), S_OK);
}

}  // namespace
