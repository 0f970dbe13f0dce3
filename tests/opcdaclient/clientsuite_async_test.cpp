// Asynchronous reads, writes, refreshes and cancels as a client sees them (IOPCAsyncIO2,
// IOPCAsyncIO3), with the results through its IOPCDataCallback: the station's values, writes
// reaching the station, the client's transaction IDs, the refusals, and a client that cancels
// and removes its group from inside OnReadComplete.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "tests/opcdaclient/clientsuite.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/runtimelib/opcasync_test_support.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace clientsuite;
using asynctest::AsyncSink;
using asynctest::Completion;
using grouptest::AddItems;
using grouptest::As;

constexpr OPCHANDLE kCountClient = 1, kLevelClient = 2;

struct AsyncGroup {
  OPCHANDLE handle = 0;
  ComPtr<IOPCItemMgt> items;
  ComPtr<IOPCAsyncIO3> async;
  std::vector<OPCHANDLE> handles;  // Count, Level
};

AsyncGroup MakeGroup(IOPCServer* server, LPCWSTR name) {
  AsyncGroup group;
  DWORD revised = 0;
  EXPECT_EQ(server->AddGroup(name, TRUE, 50, 7, nullptr, nullptr, LOCALE_SYSTEM_DEFAULT,
                             &group.handle, &revised, IID_IOPCItemMgt,
                             reinterpret_cast<LPUNKNOWN*>(group.items.ReleaseAndGetAddressOf())),
            S_OK);
  if (!group.items) return group;
  const auto added = AddItems(group.items.Get(), {{kCount, kCountClient}, {kLevel, kLevelClient}});
  EXPECT_EQ(added.hr, S_OK);
  group.handles = added.Handles();
  group.async = As<IOPCAsyncIO3>(group.items.Get());
  return group;
}

TEST_P(ClientSuite, AsynchronousRequestsCompleteThroughTheCallback) {
  AsyncGroup group = MakeGroup(server.Get(), u"Async");
  ASSERT_TRUE(group.async);
  env.PutRegister(kCountRegister, 2345);
  env.PutFloat(kLevelRegister, 400.0f);
  DWORD cancelId = 0;
  HRESULT* errors = nullptr;
  // Nothing goes before a call-back is advised.
  EXPECT_EQ(group.async->Read(2, group.handles.data(), 1, &cancelId, &errors),
            CONNECT_E_NOCONNECTION);
  ComPtr<AsyncSink> sink;
  ASSERT_EQ(CreateComObject(&sink), S_OK);
  ASSERT_NE(grouptest::Advise(group.items.Get(), sink.Get()), 0u);

  OPCHANDLE invalid[] = {0xDEAD0001};
  EXPECT_EQ(group.async->Read(1, invalid, 2, &cancelId, &errors), S_FALSE);
  EXPECT_EQ(cancelId, 0u);
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);

  ASSERT_EQ(group.async->Read(2, group.handles.data(), 3, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  EXPECT_NE(cancelId, 0u);
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead));
  Completion read = sink->OfKind(Completion::kRead)[0];
  EXPECT_EQ(read.transactionId, 3u);
  EXPECT_EQ(read.hGroup, 7u);
  ASSERT_EQ(read.clientHandles, (std::vector<OPCHANDLE>{kCountClient, kLevelClient}));
  EXPECT_EQ(read.values[0], 2345);
  EXPECT_NEAR(read.values[1], 40.0, 1e-3);
  EXPECT_EQ(read.masterQuality, S_OK);
  EXPECT_EQ(group.async->Cancel2(cancelId), E_FAIL);  // it has completed

  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = 1111;
  ASSERT_EQ(group.async->Write(1, &group.handles[0], &value, 4, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitForKind(Completion::kWrite));
  EXPECT_EQ(sink->OfKind(Completion::kWrite)[0].transactionId, 4u);
  EXPECT_EQ(sink->OfKind(Completion::kWrite)[0].errors[0], S_OK);
  EXPECT_EQ(env.GetRegister(kCountRegister), 1111);

  OPCITEMVQT vqt{};
  vqt.vDataValue = value;
  vqt.vDataValue.lVal = 2222;
  ASSERT_EQ(group.async->WriteVQT(1, &group.handles[0], &vqt, 5, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitForKind(Completion::kWrite, 2));
  EXPECT_EQ(env.GetRegister(kCountRegister), 2222);

  DWORD maxAge[] = {0, 0};
  ASSERT_EQ(group.async->ReadMaxAge(2, group.handles.data(), maxAge, 6, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead, 2));
  read = sink->OfKind(Completion::kRead)[1];
  EXPECT_EQ(read.transactionId, 6u);
  EXPECT_EQ(read.values[0], 2222);

  EXPECT_EQ(group.async->Refresh2(static_cast<OPCDATASOURCE>(3), 7, &cancelId), E_INVALIDARG);
  ASSERT_EQ(group.async->Refresh2(OPC_DS_DEVICE, 8, &cancelId), S_OK);
  ASSERT_TRUE(sink->completions.WaitFor([](const std::vector<Completion>& all) {
    return std::any_of(all.begin(), all.end(), [](const Completion& c) {
      return c.kind == Completion::kDataChange && c.transactionId == 8;
    });
  }));
  for (const Completion& c : sink->OfKind(Completion::kDataChange)) {
    if (c.transactionId == 8) {
      EXPECT_EQ(c.clientHandles.size(), 2u);
    }
  }
  BOOL enabled = FALSE;
  EXPECT_EQ(group.async->GetEnable(&enabled), S_OK);
  EXPECT_TRUE(enabled);
  const OPCHANDLE handle = group.handle;
  group = {};
  EXPECT_EQ(server->RemoveGroup(handle, FALSE), S_OK);
}

TEST_P(ClientSuite, AReadCompletionMayCancelAndRemoveItsGroup) {
  AsyncGroup group = MakeGroup(server.Get(), u"Inside");
  ASSERT_TRUE(group.async);
  ComPtr<AsyncSink> sink;
  ASSERT_EQ(CreateComObject(&sink), S_OK);
  std::atomic<DWORD> other{0};
  std::atomic<HRESULT> cancelled{E_UNEXPECTED};
  std::atomic<HRESULT> removed{E_UNEXPECTED};
  std::atomic<bool> done{false};
  IOPCServer* raw = server.Get();
  IOPCAsyncIO2* async = group.async.Get();
  const OPCHANDLE handle = group.handle;
  sink->insideRead = [&, raw, async, handle](const Completion& completion) {
    if (completion.transactionId != 1 || done) return;
    cancelled = async->Cancel2(other.load());
    removed = raw->RemoveGroup(handle, TRUE);
    done = true;
  };
  ASSERT_NE(grouptest::Advise(group.items.Get(), sink.Get()), 0u);
  DWORD first = 0, second = 0;
  HRESULT* errors = nullptr;
  ASSERT_EQ(group.async->Read(2, group.handles.data(), 2, &second, &errors), S_OK);
  CoTaskMemFree(errors);
  other = second;
  ASSERT_EQ(group.async->Read(2, group.handles.data(), 1, &first, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  // The other request may still have been pending, or completed already: either answer is one.
  EXPECT_TRUE(cancelled == S_OK || cancelled == E_FAIL);
  EXPECT_EQ(removed.load(), S_OK);
  // At most a call-back that had begun on another thread before the removal still arrives.
  const size_t count = sink->completions.Items().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for wrong deliveries
  EXPECT_LE(sink->completions.Items().size(), count + 1);
  group = {};
}

}  // namespace
