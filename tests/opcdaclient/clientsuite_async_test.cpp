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

// Client handles for Count and Level; the read completions are checked to list the items by these,
// in the order MakeGroup added them.
constexpr OPCHANDLE kCountClient = 1, kLevelClient = 2;

// The client's value of the Level item for a raw register value (raw 0..1000 is 0..100).
double AsLevel(float raw) { return raw / 10.0; }

// One group as the client holds it: the server handle (kept for RemoveGroup), the IOPCItemMgt it
// was added through, the same object as IOPCAsyncIO3, and the server handles of Count and Level in
// that order. Assigning {} releases both interface pointers, which the tests do before removing
// the group.
struct AsyncGroup {
  OPCHANDLE handle = 0;
  ComPtr<IOPCItemMgt> items;
  ComPtr<IOPCAsyncIO3> async;
  std::vector<OPCHANDLE> handles;  // Count, Level
};

// Adds an active group with a 50 ms rate and client handle 7, which every completion then carries
// as hGroup, and then Count and Level. Callers check async or items before use, because a failed
// step leaves them null.
AsyncGroup MakeGroup(IOPCServer* server, LPCWSTR name) {
  AsyncGroup group;
  DWORD revised = 0;
  EXPECT_EQ(server->AddGroup(name, TRUE, 50, 7, nullptr, nullptr, LOCALE_SYSTEM_DEFAULT,
                             &group.handle, &revised, IID_IOPCItemMgt,
                             reinterpret_cast<LPUNKNOWN*>(group.items.ReleaseAndGetAddressOf())),
            S_OK);
  // Without the group there is nothing to add items to, so async stays null and the caller's
  // ASSERT_TRUE stops the test.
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

  // A handle the group never issued fails per item. The call answers S_FALSE with cancel ID 0
  // because nothing was queued, and the errors array is still allocated and must be freed.
  OPCHANDLE invalid[] = {0xDEAD0001};
  EXPECT_EQ(group.async->Read(1, invalid, 2, &cancelId, &errors), S_FALSE);
  EXPECT_EQ(cancelId, 0u);
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);

  // Transaction 3 is the client's own ID and comes back in OnReadComplete. The server returns a
  // separate cancel ID, which must be non-zero.
  ASSERT_EQ(group.async->Read(2, group.handles.data(), 3, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  EXPECT_NE(cancelId, 0u);
  // WaitForKind waits for a completion of that kind, and with a count as in the later calls, for
  // that many. OfKind lists them in arrival order, so [0] is this read.
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead));
  Completion read = sink->OfKind(Completion::kRead)[0];
  EXPECT_EQ(read.transactionId, 3u);
  EXPECT_EQ(read.hGroup, 7u);
  ASSERT_EQ(read.clientHandles, (std::vector<OPCHANDLE>{kCountClient, kLevelClient}));
  // Count is the register's 2345. Level's raw 400 goes through the 0..1000 to 0..100 conversion:
  // 400 / 10 = 40.0.
  EXPECT_EQ(read.values[0], 2345);
  EXPECT_NEAR(read.values[1], 40.0, 1e-3);
  EXPECT_EQ(read.masterQuality, S_OK);
  // Once the read has completed, its cancel ID is no longer known, so Cancel2 fails.
  EXPECT_EQ(group.async->Cancel2(cancelId), E_FAIL);  // it has completed

  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = 1111;
  // A VT_I4 is written to the VT_I2 Count item with transaction 4. The register is checked right
  // after OnWriteComplete arrives, so the write has reached the station by then.
  ASSERT_EQ(group.async->Write(1, &group.handles[0], &value, 4, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitForKind(Completion::kWrite));
  EXPECT_EQ(sink->OfKind(Completion::kWrite)[0].transactionId, 4u);
  EXPECT_EQ(sink->OfKind(Completion::kWrite)[0].errors[0], S_OK);
  EXPECT_EQ(env.GetRegister(kCountRegister), 1111);

  // Only the value is set: the zero-initialised quality and timestamp flags stay FALSE. The copy
  // of a VT_I4 needs no clearing.
  OPCITEMVQT vqt{};
  vqt.vDataValue = value;
  vqt.vDataValue.lVal = 2222;
  ASSERT_EQ(group.async->WriteVQT(1, &group.handles[0], &vqt, 5, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitForKind(Completion::kWrite, 2));
  EXPECT_EQ(env.GetRegister(kCountRegister), 2222);

  // MaxAge 0 for both items forces a station read, so the 2222 just written comes back rather than
  // an older cached value.
  DWORD maxAge[] = {0, 0};
  ASSERT_EQ(group.async->ReadMaxAge(2, group.handles.data(), maxAge, 6, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead, 2));
  read = sink->OfKind(Completion::kRead)[1];
  EXPECT_EQ(read.transactionId, 6u);
  EXPECT_EQ(read.values[0], 2222);

  // Data source 3 is neither cache nor device and is refused at once. A device refresh with
  // transaction 8 arrives as OnDataChange, so the wait scans data-change completions for 8 among
  // the group's own updates.
  EXPECT_EQ(group.async->Refresh2(static_cast<OPCDATASOURCE>(3), 7, &cancelId), E_INVALIDARG);
  ASSERT_EQ(group.async->Refresh2(OPC_DS_DEVICE, 8, &cancelId), S_OK);
  ASSERT_TRUE(sink->completions.WaitFor([](const std::vector<Completion>& all) {
    return std::any_of(all.begin(), all.end(), [](const Completion& c) {
      return c.kind == Completion::kDataChange && c.transactionId == 8;
    });
  }));
  // The refresh covers both active items, so each data change carrying transaction 8 lists two
  // client handles.
  for (const Completion& c : sink->OfKind(Completion::kDataChange)) {
    if (c.transactionId == 8) {
      EXPECT_EQ(c.clientHandles.size(), 2u);
    }
  }
  // The group was added active in MakeGroup, and nothing here has changed that.
  BOOL enabled = FALSE;
  EXPECT_EQ(group.async->GetEnable(&enabled), S_OK);
  EXPECT_TRUE(enabled);
  // The handle is kept and the client's interfaces are released with group = {} before
  // RemoveGroup. SUCCEEDED also accepts OPC_S_INUSE while a worker still holds the group.
  const OPCHANDLE handle = group.handle;
  group = {};
  // A finished request lets go of its group on a worker thread, a moment after its call-back.
  EXPECT_TRUE(SUCCEEDED(server->RemoveGroup(handle, TRUE)));
}

TEST_P(ClientSuite, AReadCompletionMayCancelAndRemoveItsGroup) {
  AsyncGroup group = MakeGroup(server.Get(), u"Inside");
  ASSERT_TRUE(group.async);
  ComPtr<AsyncSink> sink;
  ASSERT_EQ(CreateComObject(&sink), S_OK);
  // These are shared with the callback, which runs on a delivery thread. other holds the second
  // request's cancel ID, cancelled and removed hold the answers, and done makes the callback act
  // once.
  std::atomic<DWORD> other{0};
  std::atomic<HRESULT> cancelled{E_UNEXPECTED};
  std::atomic<HRESULT> removed{E_UNEXPECTED};
  std::atomic<bool> done{false};
  IOPCServer* raw = server.Get();
  IOPCAsyncIO2* async = group.async.Get();
  const OPCHANDLE handle = group.handle;
  // Only the completion of transaction 1 acts: it cancels the other request and removes its own
  // group from inside OnReadComplete. The force flag is TRUE because the test still holds
  // group.items.
  sink->insideRead = [&, raw, async, handle](const Completion& completion) {
    if (completion.transactionId != 1 || done) return;
    cancelled = async->Cancel2(other.load());
    removed = raw->RemoveGroup(handle, TRUE);
    done = true;
  };
  ASSERT_NE(grouptest::Advise(group.items.Get(), sink.Get()), 0u);
  DWORD first = 0, second = 0;
  HRESULT* errors = nullptr;
  // Transaction 2 is sent first and its cancel ID is stored in other before transaction 1 goes
  // out. The callback for 1 can therefore never run before other is set.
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
  // The count is taken after the removal returned. The sleep gives late deliveries time to show,
  // and one is allowed for a callback already in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for wrong deliveries
  EXPECT_LE(sink->completions.Items().size(), count + 1);
  group = {};
}

}  // namespace

namespace {

using asynctest::Decode;
using asynctest::DecodedStream;
using asynctest::Stream;
using asynctest::StreamSink;

// OPC DA 1.0: the advise checks, a device read's stream and a data change's stream, decoded by
// the tests' own decoder, carry the station's values.
TEST_P(ClientSuite, OneDotZeroStreamsCarryTheStationsValues) {
  AsyncGroup group = MakeGroup(server.Get(), u"OneDotZero");
  ASSERT_TRUE(group.items);
  auto data = As<IDataObject>(group.items.Get());
  auto asyncIO = As<IOPCAsyncIO>(group.items.Get());
  ASSERT_TRUE(data && asyncIO);
  env.PutRegister(kCountRegister, 3579);
  ComPtr<StreamSink> changes, reads;
  ASSERT_EQ(CreateComObject(&changes), S_OK);
  ASSERT_EQ(CreateComObject(&reads), S_OK);
  // A format with index 0 is refused with DV_E_LINDEX and an IStream medium with DV_E_TYMED. The
  // data-only and data-with-time formats are each accepted on their own sink, so data changes and
  // read results arrive apart.
  FORMATETC badIndex = asynctest::Format(CF_OPCSTMFORMATDATA, TYMED_HGLOBAL, 0);
  FORMATETC stream = asynctest::Format(CF_OPCSTMFORMATDATA, TYMED_ISTREAM);
  FORMATETC plain = asynctest::Format(CF_OPCSTMFORMATDATA);
  FORMATETC timed = asynctest::Format(CF_OPCSTMFORMATDATATIME);
  DWORD changeConnection = 0, readConnection = 0;
  EXPECT_EQ(data->DAdvise(&badIndex, 0, changes.Get(), &changeConnection), DV_E_LINDEX);
  EXPECT_EQ(data->DAdvise(&stream, 0, changes.Get(), &changeConnection), DV_E_TYMED);
  ASSERT_EQ(data->DAdvise(&plain, 0, changes.Get(), &changeConnection), S_OK);
  ASSERT_EQ(data->DAdvise(&timed, 0, reads.Get(), &readConnection), S_OK);

  // The group is active at 50 ms, so data-change streams come without a request. The wait decodes
  // them until one carries Count's 3579.
  ASSERT_TRUE(changes->streams.WaitFor([](const std::vector<Stream>& streams) {
    for (const Stream& s : streams) {
      for (const auto& item : Decode(s).items) {
        if (item.hClient == kCountClient && item.number == 3579) return true;
      }
    }
    return false;
  }));
  // Data-change streams carry transaction 0 and the group's client handle 7.
  for (const Stream& s : changes->streams.Items()) {
    const DecodedStream decoded = Decode(s);
    EXPECT_EQ(decoded.transactionId, 0u);
    EXPECT_EQ(decoded.hClientGroup, 7u);
  }

  env.PutRegister(kCountRegister, 2468);
  DWORD transactionId = 0;
  HRESULT* errors = nullptr;
  // The 1.0 Read names the advise connection the result goes to. The device source makes the
  // station's 2468 the answer instead of the cached 3579, and the server-assigned transaction ID
  // picks that stream out of the reads sink.
  ASSERT_EQ(asyncIO->Read(readConnection, OPC_DS_DEVICE, 2, group.handles.data(), &transactionId,
                          &errors),
            S_OK);
  CoTaskMemFree(errors);
  ASSERT_NE(transactionId, 0u);
  ASSERT_TRUE(reads->streams.WaitFor([&](const std::vector<Stream>& streams) {
    for (const Stream& s : streams) {
      if (Decode(s).transactionId == transactionId) return true;
    }
    return false;
  }));
  for (const Stream& s : reads->streams.Items()) {
    const DecodedStream decoded = Decode(s);
    if (decoded.transactionId != transactionId) continue;
    ASSERT_EQ(decoded.itemCount, 2u);
    EXPECT_EQ(decoded.items[0].number, 2468);
    // Level is compared with whatever float the station now holds, converted by AsLevel; for
    // example, the fixture's raw 500 gives 50.
    EXPECT_NEAR(decoded.items[1].number, AsLevel(env.GetFloat(kLevelRegister)), 1e-3);
  }
  // Both connections are unadvised and the extra interfaces dropped before group = {}, so the test
  // holds no reference when the group is removed.
  EXPECT_EQ(data->DUnadvise(changeConnection), S_OK);
  EXPECT_EQ(data->DUnadvise(readConnection), S_OK);
  data.Reset();
  asyncIO.Reset();
  const OPCHANDLE handle = group.handle;
  group = {};
  // A finished request lets go of its group on a worker thread, a moment after its call-back.
  EXPECT_TRUE(SUCCEEDED(server->RemoveGroup(handle, TRUE)));
}

}  // namespace
