// The broker across a real process boundary: a toy server (broker_toy_peer) in a child process,
// this process as its client, and toy clients in further processes where one must die or block.
#include "platform/broker/broker.h"

#include <capnp/rpc-twoparty.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/broker/marshal.h"
#include "tests/platform/broker/child_process.h"
#include "tests/platform/broker/toy.capnp.h"
#include "tests/platform/broker/toy.h"
#include "tests/platform/broker/wire_values.h"

using namespace std::chrono_literals;
using namespace wire_values;

namespace {

// Generous bounds: the machines are shared and slow; nothing here waits this long when it works.
constexpr auto kBound = 60s;
constexpr DWORD kBoundMs = 60000;

// A toy server in a child process, with a monitor on its own connection.
class ToyServer {
 public:
  // Extra arguments: callback timeout (ms), traversal limit (words), nesting limit.
  bool Start(const std::string& socket, std::vector<std::string> extra = {}) {
    m_Socket = socket;
    std::vector<std::string> arguments{"serve", socket};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    if (!m_Process.Start(BROKER_TOY_PEER, arguments)) return false;
    if (!m_Process.WaitForLine("listening", kBound)) return false;
    return SUCCEEDED(BrokerCreateInstance(socket, CLSID_ToyMonitor, IToyMonitor::kIID,
                                          m_Monitor.ReleaseAndGetVoidAddressOf()));
  }
  // Ends the server by closing its input; its exit status (0 when it stopped cleanly, with
  // nothing leaked or raced under the sanitizers).
  int Stop() {
    if (m_Monitor) (void)m_Monitor->ReleaseHolds();
    m_Monitor = nullptr;
    return m_Process.Finish();
  }

  const std::string& Socket() const { return m_Socket; }
  IToyMonitor* Monitor() const { return m_Monitor.Get(); }
  ChildProcess& Process() { return m_Process; }

  ToyCounts Counts() const {
    ToyCounts counts;
    EXPECT_EQ(m_Monitor->Counts(&counts), S_OK);
    return counts;
  }
  // Waits until `done(counts)` holds; the counts then.
  ToyCounts WaitUntil(const std::function<bool(const ToyCounts&)>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    ToyCounts counts = Counts();
    while (!done(counts) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      counts = Counts();
    }
    return counts;
  }

  ComPtr<IToyCounter> NewCounter() const {
    ComPtr<IToyCounter> counter;
    EXPECT_EQ(BrokerCreateInstance(m_Socket, CLSID_ToyCounter, IToyCounter::kIID,
                                   counter.ReleaseAndGetVoidAddressOf()),
              S_OK);
    return counter;
  }

 private:
  ChildProcess m_Process;
  std::string m_Socket;
  ComPtr<IToyMonitor> m_Monitor;
};

// A call-back of this process that counts its ticks and can call the server from inside.
class CTicks : public ComObject<IToyCallback> {
 public:
  HRESULT OnTick(DWORD, const VARIANT* value) override {
    HRESULT inner = S_OK;
    if (m_CallInside) {
      LONG total = 0;
      inner = m_CallInside->Add(1, &total);
    }
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      ++m_Ticks;
      m_LastValue = value->vt == VT_I4 ? value->lVal : -1;
      if (FAILED(inner)) m_InnerFailure = inner;
      m_Threads.push_back(std::this_thread::get_id());
    }
    m_Changed.notify_all();
    return S_OK;
  }

  // The counter to call from inside OnTick (set before the ticks start).
  void CallInside(IToyCounter* counter) { m_CallInside = counter; }
  int Ticks() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Ticks;
  }
  bool WaitForTicks(int count) {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, kBound, [&] { return m_Ticks >= count; });
  }
  HRESULT InnerFailure() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_InnerFailure;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Threads;
  }

 private:
  ComPtr<IToyCounter> m_CallInside;
  std::mutex m_Lock;  // guards the members below
  std::condition_variable m_Changed;
  int m_Ticks = 0;
  LONG m_LastValue = -1;
  HRESULT m_InnerFailure = S_OK;
  std::vector<std::thread::id> m_Threads;
};

class BrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterToyInterfaces(); }

  void SetUp() override {
    char pattern[] = "/tmp/zv-broker-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_Dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_Dir); }

  std::string SocketPath(const char* name) const { return m_Dir + "/" + name; }

  // A server on a socket of this test, running until `Stop`.
  void StartServer(ToyServer& server, std::vector<std::string> extra = {}) {
    ASSERT_TRUE(server.Start(SocketPath("toy.sock"), std::move(extra)));
  }

  // A toy client process running `scenario` against `server`.
  void StartClient(ChildProcess& client, const ToyServer& server, const char* scenario) {
    ASSERT_TRUE(client.Start(BROKER_TOY_PEER, {"client", server.Socket(), scenario}));
  }

  std::string m_Dir;
};

// --- values ---

TEST_F(BrokerTest, EveryValueCrossesTheProcessBoundaryExactly) {
  ToyServer server;
  StartServer(server);
  ComPtr<IToyCounter> counter = server.NewCounter();
  ASSERT_TRUE(counter);
  BStr text(SysAllocString(u"Grüße"));
  BStr empty(SysAllocStringLen(u"", 0));
  for (BSTR sent : {text.Get(), empty.Get(), static_cast<BSTR>(nullptr)}) {
    for (const ComVariant& value : EveryKindOfValue()) {
      ComVariant back;
      BStr textBack;
      ASSERT_EQ(
          counter->Echo(&value.Get(), sent, back.GetAddress(), textBack.ReleaseAndGetAddressOf()),
          S_OK)
          << Describe(value.Get());
      EXPECT_TRUE(StrictlyEqual(value.Get(), back.Get()))
          << Describe(value.Get()) << " came back as " << Describe(back.Get());
      EXPECT_EQ(textBack.Get() == nullptr, sent == nullptr);
      EXPECT_EQ(textBack.View(), BStrView(sent));
    }
  }
  // A value that cannot travel is refused before it is sent; the connection stays usable.
  VARIANT unknown;
  VariantInit(&unknown);
  unknown.vt = VT_UNKNOWN;
  ComVariant back;
  BStr textBack;
  EXPECT_EQ(counter->Echo(&unknown, nullptr, back.GetAddress(), textBack.ReleaseAndGetAddressOf()),
            DISP_E_BADVARTYPE);
  LONG total = 0;
  EXPECT_EQ(counter->Add(2, &total), S_OK);
  EXPECT_EQ(total, 2);
  counter = nullptr;
  EXPECT_EQ(server.Stop(), 0);
}

// --- QueryInterface and identity ---

TEST_F(BrokerTest, QueryInterfaceKeepsTheIdentityOfEachObject) {
  ToyServer server;
  StartServer(server);
  ComPtr<IToyCounter> counter = server.NewCounter();
  ASSERT_TRUE(counter);

  // The counter's second interface, asked across the wire once and then kept.
  ComPtr<IToyOther> other;
  ASSERT_EQ(counter.As(&other), S_OK);
  ComPtr<IToyOther> again;
  ASSERT_EQ(counter.As(&again), S_OK);
  EXPECT_EQ(other.Get(), again.Get());
  BStr name;
  ASSERT_EQ(other->Name(name.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(name.View(), u"counter");

  // One IUnknown per object, whichever interface it is asked through.
  ComPtr<IUnknown> fromCounter, fromOther;
  ASSERT_EQ(counter.As(&fromCounter), S_OK);
  ASSERT_EQ(other.As(&fromOther), S_OK);
  EXPECT_EQ(fromCounter.Get(), fromOther.Get());
  EXPECT_TRUE(IsSameObject(counter.Get(), other.Get()));

  // Interfaces the object lacks, registered or not.
  ComPtr<IToyMonitor> monitor;
  EXPECT_EQ(counter.As(&monitor), E_NOINTERFACE);
  void* unregistered = nullptr;
  EXPECT_EQ(counter->QueryInterface(IID_IToyUnregistered, &unregistered), E_NOINTERFACE);
  EXPECT_EQ(unregistered, nullptr);

  // The same remote object received twice is the same proxy; another object is another.
  ComPtr<IToyOther> child, childAgain;
  ASSERT_EQ(counter->GetChild(child.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(counter->GetChild(childAgain.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(child.Get(), childAgain.Get());
  EXPECT_FALSE(IsSameObject(child.Get(), counter.Get()));
  ASSERT_EQ(child->Name(name.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(name.View(), u"child");

  // This process's own object comes back as itself, not as a proxy of a proxy.
  ComPtr<CTicks> ticks;
  ASSERT_EQ(CreateComObject(&ticks), S_OK);
  ASSERT_EQ(counter->Advise(ticks.Get()), S_OK);
  ComPtr<IToyCallback> returned;
  ASSERT_EQ(counter->GetCallback(returned.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(returned.Get(), static_cast<IToyCallback*>(ticks.Get()));

  counter = nullptr;
  other = again = child = childAgain = nullptr;
  fromCounter = fromOther = nullptr;
  EXPECT_EQ(server.Stop(), 0);
}

// --- references ---

TEST_F(BrokerTest, ReleaseAndDisconnectReleaseTheServerObjects) {
  ToyServer server;
  StartServer(server);
  const ToyCounts start = server.Counts();
  ASSERT_EQ(start.live, 0u);

  ComPtr<IToyCounter> counter = server.NewCounter();
  ComPtr<IToyCounter> clone;
  ComPtr<IToyOther> child, other;
  ASSERT_EQ(counter->GetChild(child.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(counter->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(counter.As(&other), S_OK);
  EXPECT_EQ(server.Counts().live, 3u);

  // Releasing a proxy releases its object, and the connection stays.
  clone = nullptr;
  ToyCounts counts;
  EXPECT_EQ(server.Monitor()->WaitFor(2, 0, kBoundMs, &counts), S_OK) << counts.live << " live";
  EXPECT_EQ(server.Counts().closed, start.closed);

  // Interface proxies share their object's count: the counter lives while one remains.
  counter = nullptr;
  child = nullptr;  // the counter keeps its child
  BStr name;
  EXPECT_EQ(other->Name(name.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(server.Counts().live, 2u);
  // The last proxy closes the connection: the server sees it go, with everything it held.
  other = nullptr;
  EXPECT_EQ(server.Monitor()->WaitFor(0, start.closed + 1, kBoundMs, &counts), S_OK)
      << counts.live << " live, " << counts.closed << " closed";
  EXPECT_EQ(server.Counts().lastCloseReason, S_OK);

  // A client process that ends without releasing anything.
  ChildProcess client;
  StartClient(client, server, "leave");
  ASSERT_TRUE(client.WaitForLine("ready", kBound));
  EXPECT_EQ(server.Counts().live, 2u);
  EXPECT_EQ(client.Finish(), 0);
  EXPECT_EQ(server.Monitor()->WaitFor(0, start.closed + 2, kBoundMs, &counts), S_OK)
      << counts.live << " live, " << counts.closed << " closed";

  // The server is as good as new.
  counter = server.NewCounter();
  LONG total = 0;
  EXPECT_EQ(counter->Add(3, &total), S_OK);
  EXPECT_EQ(total, 3);
  counter = nullptr;
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(BrokerTest, ClientKilledWhileSubscribedAndCallingIsReleased) {
  ToyServer server;
  StartServer(server);
  const ToyCounts start = server.Counts();

  ChildProcess client;
  StartClient(client, server, "hold");
  ASSERT_TRUE(client.WaitForLine("ready", kBound));
  // Its counter and child live, its call-back ticks and its Hold call waits on a worker.
  ToyCounts counts = server.WaitUntil([](const ToyCounts& c) { return c.holding == 1; });
  ASSERT_EQ(counts.holding, 1u);
  EXPECT_EQ(counts.live, 2u);

  client.Kill(SIGKILL);
  EXPECT_EQ(client.Finish(), 128 + SIGKILL);
  // The connection goes with everything it held, but for the reference of the call in flight,
  // which keeps the counter (and its child) until the call ends on its worker.
  EXPECT_EQ(server.Monitor()->WaitFor(2, start.closed + 1, kBoundMs, &counts), S_OK)
      << counts.live << " live, " << counts.closed << " closed";
  ASSERT_EQ(server.Monitor()->ReleaseHolds(), S_OK);
  EXPECT_EQ(server.Monitor()->WaitFor(0, start.closed + 1, kBoundMs, &counts), S_OK)
      << counts.live << " live, " << counts.closed << " closed";
  EXPECT_EQ(server.Counts().holding, 0u);

  // Other clients are served as before.
  ComPtr<IToyCounter> counter = server.NewCounter();
  LONG total = 0;
  EXPECT_EQ(counter->Add(1, &total), S_OK);
  counter = nullptr;
  EXPECT_EQ(server.Stop(), 0);  // the server side leaked nothing (ASan run)
}

// --- threads ---

TEST_F(BrokerTest, BlockingCallStallsNoOtherCall) {
  ToyServer server;
  StartServer(server);
  ComPtr<IToyCounter> counter = server.NewCounter();
  ComPtr<IToyCounter> elsewhere = server.NewCounter();  // another connection
  ASSERT_TRUE(counter && elsewhere);

  std::atomic<bool> returned{false};
  HRESULT held = E_FAIL;
  std::thread holder([&] {
    held = counter->Hold(kBoundMs);
    returned = true;
  });
  ASSERT_EQ(server.WaitUntil([](const ToyCounts& c) { return c.holding == 1; }).holding, 1u);

  LONG total = 0;
  EXPECT_EQ(counter->Add(1, &total), S_OK);    // the same object and connection
  EXPECT_EQ(elsewhere->Add(1, &total), S_OK);  // another client
  EXPECT_EQ(server.Counts().holding, 1u);
  EXPECT_FALSE(returned);

  ASSERT_EQ(server.Monitor()->ReleaseHolds(), S_OK);
  holder.join();
  EXPECT_EQ(held, S_OK);
  counter = elsewhere = nullptr;
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(BrokerTest, CallBackCallsTheServerFromInside) {
  ToyServer server;
  StartServer(server);
  ComPtr<IToyCounter> counter = server.NewCounter();
  ComPtr<CTicks> ticks;
  ASSERT_EQ(CreateComObject(&ticks), S_OK);
  ticks->CallInside(counter.Get());
  ASSERT_EQ(counter->Advise(ticks.Get()), S_OK);

  // Each call-back, made by a thread of the server's own, adds 1 through the same connection
  // before it answers.
  DWORD failures = 99;
  ASSERT_EQ(counter->Fire(5, &failures), S_OK);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(ticks->Ticks(), 5);
  EXPECT_EQ(ticks->InnerFailure(), S_OK);
  LONG total = 0;
  ASSERT_EQ(counter->Add(0, &total), S_OK);
  EXPECT_EQ(total, 5);
  // They ran on the broker's workers, not on a thread of the test's.
  for (std::thread::id id : ticks->Threads()) EXPECT_NE(id, std::this_thread::get_id());

  ticks->CallInside(nullptr);
  ASSERT_EQ(counter->Advise(nullptr), S_OK);
  counter = nullptr;
  EXPECT_EQ(server.Stop(), 0);
}

// A call-back that holds its first call until the test lets it go, and counts how many calls
// it has at once.
class CGate : public ComObject<IToyCallback> {
 public:
  HRESULT OnTick(DWORD, const VARIANT*) override {
    std::unique_lock<std::mutex> lock(m_Lock);
    ++m_Calls;
    m_MostAtOnce = std::max(m_MostAtOnce, ++m_AtOnce);
    m_Changed.notify_all();
    if (m_Calls == 1) m_Changed.wait(lock, [&] { return m_Open; });
    --m_AtOnce;
    return S_OK;
  }
  bool WaitForCalls(int calls, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, bound, [&] { return m_Calls >= calls; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Open = true;
    m_Changed.notify_all();
  }
  int MostAtOnce() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_MostAtOnce;
  }

 private:
  std::mutex m_Lock;  // guards the members below
  std::condition_variable m_Changed;
  int m_Calls = 0, m_AtOnce = 0, m_MostAtOnce = 0;
  bool m_Open = false;
};

TEST_F(BrokerTest, CallBacksToOneClientGoOneAtATime) {
  ToyServer server;
  StartServer(server);
  // Two objects on one connection, each calling back from a thread of its own.
  ComPtr<IToyCounter> counter = server.NewCounter();
  ComPtr<IToyCounter> clone;
  ASSERT_EQ(counter->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<CGate> gate;
  ASSERT_EQ(CreateComObject(&gate), S_OK);
  ASSERT_EQ(counter->Advise(gate.Get()), S_OK);
  ASSERT_EQ(clone->Advise(gate.Get()), S_OK);

  DWORD failures1 = 99, failures2 = 99;
  std::thread first([&] { EXPECT_EQ(counter->Fire(1, &failures1), S_OK); });
  ASSERT_TRUE(gate->WaitForCalls(1, kBound));
  std::thread second([&] { EXPECT_EQ(clone->Fire(1, &failures2), S_OK); });
  // The second call-back waits for its turn while the first is out: it does not arrive.
  EXPECT_FALSE(gate->WaitForCalls(2, 500ms));
  gate->Open();
  EXPECT_TRUE(gate->WaitForCalls(2, kBound));
  first.join();
  second.join();
  EXPECT_EQ(failures1, 0u);
  EXPECT_EQ(failures2, 0u);
  EXPECT_EQ(gate->MostAtOnce(), 1);

  ASSERT_EQ(counter->Advise(nullptr), S_OK);
  ASSERT_EQ(clone->Advise(nullptr), S_OK);
  counter = clone = nullptr;
  EXPECT_EQ(server.Stop(), 0);
}

// An object whose QueryInterface calls the server: the broker asks it for its identity on the
// event-loop thread, where a remote call must be refused rather than wait forever.
class CCallsFromQueryInterface : public ComObject<IToyCallback> {
 public:
  explicit CCallsFromQueryInterface(IToyCounter* counter) : m_Counter(counter) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown && m_Inner == S_FALSE) {
      LONG total = 0;
      m_Inner = m_Counter->Add(1, &total);
    }
    return ComObject::QueryInterface(riid, ppv);
  }
  HRESULT OnTick(DWORD, const VARIANT*) override { return S_OK; }
  HRESULT Inner() const { return m_Inner; }

 private:
  ComPtr<IToyCounter> m_Counter;
  std::atomic<HRESULT> m_Inner{S_FALSE};
};

TEST_F(BrokerTest, RemoteCallFromTheEventLoopIsRefused) {
  ToyServer server;
  StartServer(server);
  ComPtr<IToyCounter> counter = server.NewCounter();
  ComPtr<CCallsFromQueryInterface> callback;
  ASSERT_EQ(CreateComObject(&callback, counter.Get()), S_OK);
  EXPECT_EQ(counter->Advise(callback.Get()), S_OK);
  EXPECT_EQ(callback->Inner(), RPC_E_CANTCALLOUT_ININPUTSYNCCALL);
  ASSERT_EQ(counter->Advise(nullptr), S_OK);
  callback = nullptr;
  counter = nullptr;
  EXPECT_EQ(server.Stop(), 0);
}

// --- the call-back bound ---

TEST_F(BrokerTest, ClientBlockedInACallBackStallsNobodyElse) {
  ToyServer server;
  StartServer(server, {"600000"});  // a bound far beyond this test
  ComPtr<IToyCounter> counter = server.NewCounter();
  ComPtr<CTicks> ticks;
  ASSERT_EQ(CreateComObject(&ticks), S_OK);
  ASSERT_EQ(counter->Advise(ticks.Get()), S_OK);
  ASSERT_EQ(counter->StartTicks(10), S_OK);
  const ToyCounts start = server.Counts();

  ChildProcess slow;
  StartClient(slow, server, "slow");
  ASSERT_TRUE(slow.WaitForLine("blocked", kBound));

  // While the other client sits in its call-back, this one keeps receiving.
  const int before = ticks->Ticks();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(ticks->WaitForTicks(before + 20));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("20 call-backs in %.3f s while another client was blocked (period 10 ms)\n", seconds);
  EXPECT_EQ(server.Counts().closed, start.closed);  // the blocked client is still connected

  slow.Kill(SIGKILL);
  EXPECT_EQ(slow.Finish(), 128 + SIGKILL);
  ToyCounts counts;
  EXPECT_EQ(server.Monitor()->WaitFor(1, start.closed + 1, kBoundMs, &counts), S_OK)
      << counts.live << " live, " << counts.closed << " closed";
  const int after = ticks->Ticks();
  EXPECT_TRUE(ticks->WaitForTicks(after + 5));

  ASSERT_EQ(counter->StartTicks(0), S_OK);
  ASSERT_EQ(counter->Advise(nullptr), S_OK);
  counter = nullptr;
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(BrokerTest, ClientPastTheCallBackBoundIsDisconnectedAndReleased) {
  ToyServer server;
  StartServer(server, {"1000"});
  ComPtr<IToyCounter> counter = server.NewCounter();
  ComPtr<CTicks> ticks;
  ASSERT_EQ(CreateComObject(&ticks), S_OK);
  ASSERT_EQ(counter->Advise(ticks.Get()), S_OK);
  ASSERT_EQ(counter->StartTicks(10), S_OK);
  const ToyCounts start = server.Counts();

  ChildProcess slow;
  StartClient(slow, server, "slow");
  ASSERT_TRUE(slow.WaitForLine("blocked", kBound));
  // Past the bound the server closes the blocked client's connection and releases its counter,
  // though the client process lives on.
  ToyCounts counts;
  EXPECT_EQ(server.Monitor()->WaitFor(1, start.closed + 1, kBoundMs, &counts), S_OK)
      << counts.live << " live, " << counts.closed << " closed";
  counts = server.Counts();
  EXPECT_EQ(counts.lastCloseReason, RPC_E_TIMEOUT);
  EXPECT_GE(counts.tickFailures, 1u);
  // This client's call-backs go on.
  const int after = ticks->Ticks();
  EXPECT_TRUE(ticks->WaitForTicks(after + 5));

  slow.Kill(SIGKILL);
  EXPECT_EQ(slow.Finish(), 128 + SIGKILL);
  ASSERT_EQ(counter->StartTicks(0), S_OK);
  ASSERT_EQ(counter->Advise(nullptr), S_OK);
  counter = nullptr;
  EXPECT_EQ(server.Stop(), 0);
}

// --- bounds on what a peer sends ---

// Whether the server closes a connection that announced `words` of message and sent no more.
bool ServerRefusesAnnouncedMessage(const std::string& socket, uint32_t words) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return false;
  }
  // The segment table of a message: one segment of `words` words. Its body never follows.
  const uint32_t table[2] = {0, words};
  bool closed = false;
  if (::send(fd, table, sizeof(table), MSG_NOSIGNAL) == sizeof(table)) {
    // The server may say why (an abort message) before it closes: read to the end.
    pollfd p{fd, POLLIN, 0};
    while (!closed && ::poll(&p, 1, static_cast<int>(kBoundMs)) == 1) {
      char buffer[4096];
      closed = ::recv(fd, buffer, sizeof(buffer), 0) <= 0;  // end of stream or reset
    }
  }
  ::close(fd);
  return closed;
}

TEST_F(BrokerTest, MessagePastTheBoundsIsRefused) {
  ToyServer server;
  StartServer(server, {"30000", "65536", "12"});  // 512 KiB messages, nesting 12
  const ToyCounts start = server.Counts();

  // Refused from its segment table: the server does not wait for (or make room for) the body.
  EXPECT_TRUE(ServerRefusesAnnouncedMessage(server.Socket(), 1u << 28));

  // A call too large for the server's bound ends its connection, and what it held.
  ComPtr<IToyCounter> counter = server.NewCounter();
  std::u16string big(600 * 1024, u'x');
  ComVariant value = Str(big);
  ComVariant back;
  BStr textBack;
  EXPECT_EQ(
      counter->Echo(&value.Get(), nullptr, back.GetAddress(), textBack.ReleaseAndGetAddressOf()),
      RPC_E_DISCONNECTED);
  LONG total = 0;
  EXPECT_EQ(counter->Add(1, &total), RPC_E_DISCONNECTED);
  counter = nullptr;
  ToyCounts counts;
  EXPECT_EQ(server.Monitor()->WaitFor(0, start.closed + 2, kBoundMs, &counts), S_OK)
      << counts.live << " live, " << counts.closed << " closed";

  // A value nested deeper than the server reads fails that call only.
  counter = server.NewCounter();
  ComVariant deep = Nested(kMaxVariantDepth);
  EXPECT_EQ(
      counter->Echo(&deep.Get(), nullptr, back.GetAddress(), textBack.ReleaseAndGetAddressOf()),
      RPC_E_SERVERFAULT);
  ComVariant shallow = Nested(1);
  EXPECT_EQ(
      counter->Echo(&shallow.Get(), nullptr, back.GetAddress(), textBack.ReleaseAndGetAddressOf()),
      S_OK);
  EXPECT_EQ(counter->Add(1, &total), S_OK);
  counter = nullptr;
  EXPECT_EQ(server.Stop(), 0);
}

// --- errors ---

TEST_F(BrokerTest, UnknownClassesInterfacesAndMethodsGetAnError) {
  ToyServer server;
  StartServer(server);
  ComPtr<IUnknown> object;
  EXPECT_EQ(BrokerCreateInstance(server.Socket(), IToyCounter::kIID, IToyCounter::kIID,
                                 object.ReleaseAndGetVoidAddressOf()),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(BrokerCreateInstance(server.Socket(), CLSID_ToyCounter, IID_IToyUnregistered,
                                 object.ReleaseAndGetVoidAddressOf()),
            E_NOINTERFACE);
  EXPECT_EQ(BrokerCreateInstance(SocketPath("nobody.sock"), CLSID_ToyCounter, IToyCounter::kIID,
                                 object.ReleaseAndGetVoidAddressOf()),
            RPC_E_SERVER_UNAVAILABLE);

  // A peer that is not the broker: a bare RPC client on this thread's own event loop.
  {
    auto io = kj::setupAsyncIo();
    const std::string unixAddress = "unix:" + server.Socket();
    auto address = io.provider->getNetwork().parseAddress(unixAddress.c_str()).wait(io.waitScope);
    auto stream = address->connect().wait(io.waitScope);
    capnp::TwoPartyClient rpc(*stream);
    auto activator = rpc.bootstrap().castAs<broker_wire::Activator>();

    auto create = [&](const CLSID& clsid, const IID& iid) {
      auto request = activator.createInstanceRequest();
      GuidToWire(clsid, request.initClsid());
      GuidToWire(iid, request.initIid());
      return request.send().wait(io.waitScope);
    };
    EXPECT_EQ(create(IToyCounter::kIID, IToyCounter::kIID).getHr(), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(create(CLSID_ToyCounter, IID_IToyUnregistered).getHr(), E_NOINTERFACE);
    auto created = create(CLSID_ToyCounter, IToyCounter::kIID);
    ASSERT_EQ(created.getHr(), S_OK);
    capnp::Capability::Client counter = created.getObject();

    struct Case {
      const char* name;
      uint64_t interfaceId;
      uint16_t methodId;
    };
    const Case cases[] = {
        {"an interface nobody registered", capnp::typeId<toy_wire::ToyUnregistered>(), 0},
        {"an interface not asked for yet", capnp::typeId<toy_wire::ToyOther>(), 0},
        {"a method past the interface's", capnp::typeId<toy_wire::ToyCounter>(), 42},
        {"a method past Unknown's", capnp::typeId<broker_wire::Unknown>(), 1},
        {"the activator's interface", capnp::typeId<broker_wire::Activator>(), 0},
    };
    for (const Case& c : cases) {
      auto request = counter.typelessRequest(c.interfaceId, c.methodId, nullptr);
      request.initAsAnyStruct(0, 0);
      kj::Maybe<kj::Exception> failure =
          kj::runCatchingExceptions([&] { (void)request.send().wait(io.waitScope); });
      KJ_IF_MAYBE (exception, failure) {
        EXPECT_EQ(exception->getType(), kj::Exception::Type::UNIMPLEMENTED) << c.name;
      } else {
        ADD_FAILURE() << c.name << ": answered";
      }
    }
    // The object still serves.
    auto add = counter.castAs<toy_wire::ToyCounter>().addRequest();
    add.setAmount(7);
    auto response = add.send().wait(io.waitScope);
    EXPECT_EQ(response.getHr(), S_OK);
    EXPECT_EQ(response.getTotal(), 7);
  }
  // The refused activation closed its connection, and so did the bare client.
  ToyCounts counts;
  EXPECT_EQ(server.Monitor()->WaitFor(0, 2, kBoundMs, &counts), S_OK)
      << counts.live << " live, " << counts.closed << " closed";
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(BrokerTest, ServerDeathDisconnectsItsProxies) {
  ToyServer server;
  StartServer(server);
  ComPtr<IToyCounter> counter = server.NewCounter();
  ComPtr<IToyOther> child;
  ASSERT_EQ(counter->GetChild(child.ReleaseAndGetAddressOf()), S_OK);
  server.Process().Kill(SIGKILL);
  LONG total = 0;
  EXPECT_EQ(counter->Add(1, &total), RPC_E_DISCONNECTED);
  BStr name;
  EXPECT_EQ(child->Name(name.ReleaseAndGetAddressOf()), RPC_E_DISCONNECTED);
  ComPtr<IToyOther> other;
  EXPECT_EQ(counter.As(&other), RPC_E_DISCONNECTED);
  counter = nullptr;
  child = nullptr;
  EXPECT_EQ(server.Stop(), 128 + SIGKILL);
}

}  // namespace
