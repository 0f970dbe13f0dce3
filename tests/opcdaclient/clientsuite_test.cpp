// What an OPC DA client sees of the server through its interfaces alone (see clientsuite.h):
// groups and their names, items good and bad, values from the station through OnDataChange and
// the station's silence, the deadband of a scaled item, cache and device reads, writes reaching
// the station, group removal while held, item reads and writes without groups, both browse
// interfaces, item properties, error texts, locales, status, background polling, call-backs that
// remove or deactivate their group, the shutdown call-back, and clients that change groups and
// items while their subscriptions deliver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "tests/opcdaclient/clientsuite.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace clientsuite;
using grouptest::AddItems;
using grouptest::AddResult;
using grouptest::As;
using grouptest::AsDouble;
using grouptest::Callback;
using grouptest::ItemDef;
using grouptest::Record;
using grouptest::TestSink;

// Client handles the Subscribed group gives its items; OnDataChange records are looked up by them.
constexpr OPCHANDLE kCountClient = 1, kLevelClient = 2, kCoilClient = 3;

// A record matches only when it holds a value within 1e-3 of the expected one. An empty VARIANT
// never matches.
bool Near(const Record& record, double value) {
  return record.value.Type() != VT_EMPTY && std::fabs(AsDouble(record.value.Get()) - value) < 1e-3;
}

// Holds one AddGroup's results: the returned hr, the server handle, the revised rate, and the
// IOPCItemMgt, which the duplicate case expects to be null on refusal.
struct Group {
  HRESULT hr = E_FAIL;
  OPCHANDLE handle = 0;
  DWORD revised = 0;
  ComPtr<IOPCItemMgt> items;
};

// The client handle defaults to 9, which the OnDataChange checks expect as hGroup. The deadband
// pointer is passed through unchanged.
Group AddGroup(IOPCServer* server, LPCWSTR name, BOOL active, DWORD rate, FLOAT* deadband = nullptr,
               OPCHANDLE clientHandle = 9) {
  Group group;
  group.hr = server->AddGroup(name, active, rate, clientHandle, nullptr, deadband,
                              LOCALE_SYSTEM_DEFAULT, &group.handle, &group.revised,
                              IID_IOPCItemMgt,
                              reinterpret_cast<LPUNKNOWN*>(group.items.ReleaseAndGetAddressOf()));
  return group;
}

// The name the server chose is read back through IOPCGroupStateMgt, because AddGroup does not
// return it.
WString GroupName(IOPCItemMgt* group) {
  grouptest::GroupState state;
  EXPECT_EQ(grouptest::GetState(As<IOPCGroupStateMgt>(group).Get(), &state), S_OK);
  return state.name;
}

// --- Groups ---

TEST_P(ClientSuite, AddGroupNamesDuplicatesDeadbandAndRate) {
  // On a fresh server object, a null name and an empty name get $Group_1 and $Group_2 in order of
  // creation.
  const Group first = AddGroup(server.Get(), nullptr, TRUE, 200);
  const Group second = AddGroup(server.Get(), u"", TRUE, 200);
  ASSERT_EQ(first.hr, S_OK);
  ASSERT_EQ(second.hr, S_OK);
  EXPECT_EQ(GroupName(first.items.Get()), u"$Group_1");
  EXPECT_EQ(GroupName(second.items.Get()), u"$Group_2");
  EXPECT_NE(first.handle, second.handle);

  // A refused add leaves no object and handle 0. A deadband of 101 % lies outside 0..100 and is
  // invalid.
  Group duplicate = AddGroup(server.Get(), u"$Group_1", TRUE, 200);
  EXPECT_EQ(duplicate.hr, OPC_E_DUPLICATENAME);
  EXPECT_FALSE(duplicate.items);
  EXPECT_EQ(duplicate.handle, 0u);
  FLOAT tooMuch = 101.0f;
  EXPECT_EQ(AddGroup(server.Get(), u"Deadband", TRUE, 200, &tooMuch).hr, E_INVALIDARG);

  // Rate 0 is revised to the hive's DefaultUpdateRate of 100 ms and answered with the success code
  // OPC_S_UNSUPPORTEDRATE.
  const Group defaultRate = AddGroup(server.Get(), u"Default", TRUE, 0);
  EXPECT_EQ(defaultRate.hr, OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(defaultRate.revised, kDefaultUpdateRate);

  // The groups as the server lists and finds them.
  ComPtr<IUnknown> enumerator;
  // With no public groups, the public enumerator is S_FALSE with no object. Scope 7 is no
  // OPCENUMSCOPE value, and IOPCServer is no enumerator interface.
  EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_PUBLIC, IID_IEnumUnknown,
                                          enumerator.ReleaseAndGetAddressOf()),
            S_FALSE);
  EXPECT_FALSE(enumerator);
  EXPECT_EQ(server->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(7), IID_IEnumUnknown,
                                          enumerator.ReleaseAndGetAddressOf()),
            E_INVALIDARG);
  EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IOPCServer,
                                          enumerator.ReleaseAndGetAddressOf()),
            E_NOINTERFACE);
  // The private groups are the two generated ones and Default, because the refused adds made none.
  // Asking for 4 gives S_FALSE with 3 fetched, and each fetched pointer must be released.
  ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_PRIVATE, IID_IEnumUnknown,
                                          enumerator.ReleaseAndGetAddressOf()),
            S_OK);
  IUnknown* listed[4] = {};
  ULONG fetched = 0;
  EXPECT_EQ(As<IEnumUnknown>(enumerator.Get())->Next(4, listed, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 3u);
  for (ULONG i = 0; i < fetched; ++i) listed[i]->Release();
  // GetGroupByName returns the same object as the add did. An unknown name is E_INVALIDARG rather
  // than an OPC-specific code.
  ComPtr<IUnknown> found;
  ASSERT_EQ(server->GetGroupByName(u"Default", IID_IOPCItemMgt, found.ReleaseAndGetAddressOf()),
            S_OK);
  EXPECT_TRUE(IsSameObject(found.Get(), defaultRate.items.Get()));
  EXPECT_EQ(server->GetGroupByName(u"Missing", IID_IOPCItemMgt, found.ReleaseAndGetAddressOf()),
            E_INVALIDARG);
}

// The client still holds the group: OPC_S_INUSE, and the group answers E_FAIL from then on.
TEST_P(ClientSuite, RemoveGroupWhileHeld) {
  // Removing without force while the client holds the group answers OPC_S_INUSE. After that,
  // AddItems on it fails with E_FAIL, the handle is invalid, and the name is no longer found.
  Group group = AddGroup(server.Get(), u"Held", TRUE, 200);
  ASSERT_EQ(group.hr, S_OK);
  ASSERT_EQ(AddItems(group.items.Get(), {{kCount, 1}}).hr, S_OK);
  EXPECT_EQ(server->RemoveGroup(group.handle, FALSE), OPC_S_INUSE);
  EXPECT_EQ(AddItems(group.items.Get(), {{kCount, 2}}).hr, E_FAIL);
  EXPECT_EQ(server->RemoveGroup(group.handle, FALSE), OPC_E_INVALIDHANDLE);
  ComPtr<IUnknown> found;
  EXPECT_EQ(server->GetGroupByName(u"Held", IID_IOPCItemMgt, found.ReleaseAndGetAddressOf()),
            E_INVALIDARG);
  // A group the client no longer holds goes with S_OK.
  Group released = AddGroup(server.Get(), u"Released", TRUE, 200);
  ASSERT_EQ(released.hr, S_OK);
  // Dropping the only client reference before RemoveGroup is what makes this removal plain S_OK.
  released.items.Reset();
  EXPECT_EQ(server->RemoveGroup(released.handle, FALSE), S_OK);
}

// --- Items ---

TEST_P(ClientSuite, AddItemsGoodUnknownMalformedAndUnsupportedType) {
  // The group is inactive, so only the add results matter here.
  Group group = AddGroup(server.Get(), u"Items", FALSE, 200);
  ASSERT_EQ(group.hr, S_OK);
  // Six cases: a good item, an unknown leaf, an empty segment between dots, Level asked as VT_I8
  // (refused), Level as VT_R4 (accepted), and the coil.
  const AddResult added = AddItems(group.items.Get(), {{kCount, 1},
                                                       {u"Line.Meter.Nothing", 2},
                                                       {u"Line..Meter", 3},
                                                       {kLevel, 4, TRUE, VT_I8},
                                                       {kLevel, 5, TRUE, VT_R4},
                                                       {kCoil, 6}});
  // Any per-item failure makes the call S_FALSE, and the errors array keeps the request order.
  ASSERT_EQ(added.hr, S_FALSE);
  EXPECT_EQ(added.errors, (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID,
                                                OPC_E_BADTYPE, S_OK, S_OK}));
  // Count is VT_I2 from its 16-bit register, while Level reports VT_R8 because its conversion
  // scales it. A refused item gets server handle 0, and Count and Level get distinct handles.
  EXPECT_EQ(added.results[0].vtCanonicalDataType, VT_I2);
  EXPECT_EQ(added.results[0].dwAccessRights, static_cast<DWORD>(OPC_READABLE | OPC_WRITEABLE));
  EXPECT_EQ(added.results[4].vtCanonicalDataType, VT_R8) << "scaled by its conversion";
  EXPECT_EQ(added.results[5].vtCanonicalDataType, VT_BOOL);
  EXPECT_EQ(added.results[1].hServer, 0u);
  EXPECT_NE(added.results[0].hServer, added.results[4].hServer);
}

// --- Values ---

class Subscribed {
 public:
  // Order matters here: sink, group, advise, then items, so the first OnDataChange with the
  // initial values reaches the sink. EXPECT is used in the constructor; a failure then also shows
  // as a failed wait in the test.
  Subscribed(IOPCServer* server, DWORD rate, FLOAT deadband) {
    EXPECT_EQ(CreateComObject(&sink), S_OK);
    group = AddGroup(server, u"Subscribed", TRUE, rate, &deadband);
    EXPECT_EQ(group.hr, S_OK);
    if (FAILED(group.hr)) return;
    EXPECT_NE(grouptest::Advise(group.items.Get(), sink.Get()), 0u);
    const AddResult added = AddItems(
        group.items.Get(), {{kCount, kCountClient}, {kLevel, kLevelClient}, {kCoil, kCoilClient}});
    EXPECT_EQ(added.hr, S_OK);
    handles = added.Handles();
  }
  ComPtr<TestSink> sink;
  Group group;
  std::vector<OPCHANDLE> handles;
};

TEST_P(ClientSuite, TheStationsValuesArriveAndASilentStationIsACommFailure) {
  // Values are set before subscribing, so the first update must carry Count 7 and Level 50, which
  // is raw 500 / 10.
  env.PutRegister(kCountRegister, 7);
  env.PutFloat(kLevelRegister, 500.0f);
  Subscribed client(server.Get(), 50, 0.0f);
  TestSink& sink = *client.sink;
  ASSERT_GE(sink.WaitForRecord(kCountClient, [](const Record& r) { return Near(r, 7); }), 0);
  ASSERT_GE(sink.WaitForRecord(kLevelClient, [](const Record& r) { return Near(r, 50); }), 0);
  ASSERT_GE(sink.WaitForRecord(kCoilClient, [](const Record& r) { return r.value.Type() == VT_BOOL; }),
            0);
  // Every callback so far is a subscription update: transaction 0, hGroup 9, and good quality for
  // each record.
  for (const Callback& callback : sink.Callbacks()) {
    EXPECT_EQ(callback.transactionId, 0u);
    EXPECT_EQ(callback.hGroup, 9u);
    for (const Record& record : callback.records) EXPECT_EQ(record.quality, OPC_QUALITY_GOOD);
  }
  env.PutRegister(kCountRegister, 1234);
  ASSERT_GE(sink.WaitForRecord(kCountClient, [](const Record& r) { return Near(r, 1234); }), 0);

  // Passing before as the start index skips older records, so a good one cannot satisfy the wait.
  // With the station silent, reads time out and Count turns COMM_FAILURE, making the callback's
  // master quality S_FALSE.
  const size_t before = sink.Count();
  env.Bus().SetBehaviour(1, {.silent = true});
  const long silent = sink.WaitForRecord(
      kCountClient, [](const Record& r) { return r.quality == OPC_QUALITY_COMM_FAILURE; }, before);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(sink.Callbacks()[silent].masterQuality, S_FALSE);
  // Once the station answers again, a good 1234 must come in a later callback than the failure,
  // hence silent + 1.
  env.Bus().SetBehaviour(1, {});
  ASSERT_GE(sink.WaitForRecord(
                kCountClient,
                [](const Record& r) { return r.quality == OPC_QUALITY_GOOD && Near(r, 1234); },
                silent + 1),
            0);
}

// A register scaled to 0..100 with a 10 % deadband: 50 -> 60 is not reported, 50 -> 60.01 is;
// a change of quality is reported whatever the value.
TEST_P(ClientSuite, TheDeadbandOfAScaledItem) {
  // A 10 % deadband of the 0..100 range is 10. From 50, only a change of more than 10 is reported,
  // so 60 is held back and 60.01 passes.
  env.PutFloat(kLevelRegister, 500.0f);
  Subscribed client(server.Get(), 20, 10.0f);
  TestSink& sink = *client.sink;
  ASSERT_GE(sink.WaitForRecord(kLevelClient, [](const Record& r) { return Near(r, 50); }), 0);
  // The station's 600 is polled (the station logs a read after the change) and not reported.
  env.PutFloat(kLevelRegister, 600.0f);
  env.ClearRequests();
  ASSERT_TRUE(WaitUntil([&] { return env.ReadsOf(kLevelRegister) >= 3; }));
  env.PutFloat(kLevelRegister, 600.1f);
  const long moved = sink.WaitForRecord(kLevelClient, [](const Record& r) { return Near(r, 60.01); });
  ASSERT_GE(moved, 0);
  // Exactly two Level values must have reached the client, 50 and 60.01; a third would be the
  // held-back 60.
  std::vector<double> received;
  for (const Callback& callback : sink.Callbacks()) {
    if (const Record* record = callback.Find(kLevelClient)) {
      received.push_back(AsDouble(record->value.Get()));
    }
  }
  ASSERT_EQ(received.size(), 2u) << "60 was reported";
  // A change of quality passes the deadband whatever the value, so COMM_FAILURE arrives after the
  // 60.01 record.
  env.Bus().SetBehaviour(1, {.silent = true});
  ASSERT_GE(sink.WaitForRecord(
                kLevelClient, [](const Record& r) { return r.quality == OPC_QUALITY_COMM_FAILURE; },
                moved + 1),
            0);
}

// An inactive group's cache reads answer OUT_OF_SERVICE (0x1C) with the cached value.
TEST_P(ClientSuite, CacheReadsOfAnInactiveGroup) {
  // The cache read is retried until the active group has polled 321 in. Only then is the group
  // made inactive, so the cached value is known.
  env.PutRegister(kCountRegister, 321);
  Group group = AddGroup(server.Get(), u"Cache", TRUE, 50);
  ASSERT_EQ(group.hr, S_OK);
  const AddResult added = AddItems(group.items.Get(), {{kCount, 1}});
  ASSERT_EQ(added.hr, S_OK);
  const auto sync = As<IOPCSyncIO>(group.items.Get());
  ASSERT_TRUE(WaitUntil([&] {
    const grouptest::ReadResult read = grouptest::Read(sync.Get(), OPC_DS_CACHE, added.Handles());
    return read.hr == S_OK && read.entries[0].quality == OPC_QUALITY_GOOD &&
           AsDouble(read.entries[0].value.Get()) == 321.0;
  }));
  DWORD revised = 0;
  BOOL inactive = FALSE;
  // SetState changes only the active flag, and the revised-rate output is still required.
  ASSERT_EQ(As<IOPCGroupStateMgt>(group.items.Get())
                ->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr),
            S_OK);
  const grouptest::ReadResult read = grouptest::Read(sync.Get(), OPC_DS_CACHE, added.Handles());
  ASSERT_EQ(read.hr, S_OK);
  // For an inactive group, the cache read returns the last value with quality OUT_OF_SERVICE.
  EXPECT_EQ(read.entries[0].quality, OPC_QUALITY_OUT_OF_SERVICE);
  EXPECT_EQ(AsDouble(read.entries[0].value.Get()), 321.0);
}

// MaxAge 0 reads the station whatever the cache holds; INFINITE reads the cache once it holds
// data. The group polls too slowly to read the station again meanwhile, so only the reads reach
// it, and two items of one tag cost one read.
TEST_P(ClientSuite, ReadMaxAgeZeroAndInfinite) {
  env.PutRegister(kSpeedRegister, 1500);
  // A 600000 ms rate means the group polls at the start and not again during the test. The cache
  // wait makes sure that first poll is done before requests are cleared.
  Group group = AddGroup(server.Get(), u"MaxAge", TRUE, 600000);
  ASSERT_EQ(group.hr, S_OK);
  // The same Speed item is added twice, once in its canonical type and once requested as VT_R8.
  const AddResult added = AddItems(group.items.Get(), {{kSpeed, 1}, {kSpeed, 2, TRUE, VT_R8}});
  ASSERT_EQ(added.hr, S_OK);
  const auto sync = As<IOPCSyncIO2>(group.items.Get());
  ASSERT_TRUE(WaitUntil([&] {
    const grouptest::ReadResult read = grouptest::Read(sync.Get(), OPC_DS_CACHE, added.Handles());
    return read.hr == S_OK && read.entries[1].quality == OPC_QUALITY_GOOD;
  }));
  // The register changes after the cache is filled. INFINITE answers 1500 from the cache without a
  // station read, while MaxAge 0 reads 1600 with one request for both items.
  env.ClearRequests();
  env.PutRegister(kSpeedRegister, 1600);
  grouptest::ReadResult read =
      grouptest::ReadMaxAge(sync.Get(), added.Handles(), {INFINITE, INFINITE});
  ASSERT_EQ(read.hr, S_OK);
  EXPECT_EQ(AsDouble(read.entries[0].value.Get()), 1500.0) << "from the cache";
  EXPECT_EQ(env.ReadsOf(kSpeedRegister), 0u);

  read = grouptest::ReadMaxAge(sync.Get(), added.Handles(), {0, 0});
  ASSERT_EQ(read.hr, S_OK);
  EXPECT_EQ(AsDouble(read.entries[0].value.Get()), 1600.0);
  // The second item arrives converted to its requested VT_R8, although both come from the same
  // register.
  EXPECT_EQ(read.entries[1].value.Type(), VT_R8);
  EXPECT_EQ(AsDouble(read.entries[1].value.Get()), 1600.0);
  EXPECT_EQ(env.ReadsOf(kSpeedRegister), 1u);
}

TEST_P(ClientSuite, WriteAndWriteVQTReachTheStation) {
  // The group is inactive at 1000 ms; the synchronous writes still go to the station.
  Group group = AddGroup(server.Get(), u"Writes", FALSE, 1000);
  ASSERT_EQ(group.hr, S_OK);
  const AddResult added = AddItems(group.items.Get(), {{kCount, 1}, {kLevel, 2}, {kCoil, 3}});
  ASSERT_EQ(added.hr, S_OK);
  const auto sync = As<IOPCSyncIO2>(group.items.Get());
  VARIANT on;
  VariantInit(&on);
  on.vt = VT_BOOL;
  on.boolVal = VARIANT_TRUE;
  const std::vector<OPCHANDLE> handles = added.Handles();
  // Count gets a VT_I4 42 against its canonical VT_I2, and the coil gets VARIANT_TRUE.
  EXPECT_EQ(grouptest::Write(sync.Get(), {handles[0], handles[2]}, {enginetest::I4(42), on}).hr,
            S_OK);
  // The value 25.0 is in engineering units; the Percent conversion turns it back into raw 250.0 in
  // the register pair. The timestamp is sent as specified.
  OPCITEMVQT level{};
  level.vDataValue = grouptest::R8(25.0);
  level.bTimeStampSpecified = TRUE;
  level.ftTimeStamp = FileTimeNow();
  EXPECT_EQ(grouptest::WriteVQT(sync.Get(), {handles[1]}, {level}).hr, S_OK);
  // The checks run right after the synchronous calls return, so the writes have reached the
  // station by then.
  EXPECT_EQ(env.GetRegister(kCountRegister), 42);
  EXPECT_FLOAT_EQ(env.GetFloat(kLevelRegister), 250.0f) << "written in the station's units";
  EXPECT_TRUE(env.GetCoil(0));
}

// --- Without groups ---

TEST_P(ClientSuite, ItemIOReadsAndWritesWithoutGroups) {
  env.PutRegister(kCountRegister, 77);
  // IOPCItemIO reads and writes by item ID, without any group of the client's.
  const auto io = As<IOPCItemIO>(server.Get());
  ASSERT_TRUE(io);
  // The four IDs are good, empty, unknown, and good Level. MaxAge 0 reads the station, so Count's
  // 77 is current, and the failing items make the call S_FALSE.
  LPCWSTR ids[] = {kCount, u"", u"Line.Meter.Nothing", kLevel};
  DWORD maxAges[] = {0, 0, 0, 0};
  VARIANT* values = nullptr;
  WORD* qualities = nullptr;
  FILETIME* stamps = nullptr;
  HRESULT* errors = nullptr;
  ASSERT_EQ(io->Read(4, ids, maxAges, &values, &qualities, &stamps, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(AsDouble(values[0]), 77.0);
  EXPECT_EQ(qualities[0], OPC_QUALITY_GOOD);
  EXPECT_EQ(errors[1], OPC_E_INVALIDITEMID);
  EXPECT_EQ(errors[2], OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(errors[3], S_OK);
  // Every element is cleared before the arrays are freed, including those of failed items.
  for (int i = 0; i < 4; ++i) (void)VariantClear(&values[i]);
  CoTaskMemFree(values);
  CoTaskMemFree(qualities);
  CoTaskMemFree(stamps);
  CoTaskMemFree(errors);

  OPCITEMVQT vqt[2] = {};
  vqt[0].vDataValue = enginetest::I4(99);
  vqt[1].vDataValue = enginetest::I4(1);
  // Line.Meter names a branch, not an item, so writing it fails while the Count write succeeds.
  LPCWSTR written[] = {kCount, u"Line.Meter"};
  ASSERT_EQ(io->WriteVQT(2, written, vqt, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_UNKNOWNITEMID) << "a branch";
  CoTaskMemFree(errors);
  EXPECT_EQ(env.GetRegister(kCountRegister), 99);
  // The temporary groups are gone.
  ComPtr<IUnknown> groups;
  // With no groups at all, even the all-groups name enumerator is S_FALSE.
  EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString,
                                          groups.ReleaseAndGetAddressOf()),
            S_FALSE);
}

// --- Browsing and properties ---

std::vector<WString> Strings(IEnumString* enumerator) {
  // Collects strings until Next stops returning S_OK, freeing each one after the copy. A null
  // enumerator gives an empty list.
  std::vector<WString> strings;
  LPOLESTR text = nullptr;
  while (enumerator != nullptr && enumerator->Next(1, &text, nullptr) == S_OK) {
    strings.emplace_back(WideView(text));
    CoTaskMemFree(text);
  }
  return strings;
}

TEST_P(ClientSuite, BrowseServerAddressSpace) {
  const auto browse = As<IOPCBrowseServerAddressSpace>(server.Get());
  ASSERT_TRUE(browse);
  // Starting from the other value proves that the call wrote the result.
  OPCNAMESPACETYPE organization = OPC_NS_FLAT;
  ASSERT_EQ(browse->QueryOrganization(&organization), S_OK);
  EXPECT_EQ(organization, OPC_NS_HIERARCHIAL);
  EXPECT_EQ(browse->QueryOrganization(nullptr), E_INVALIDARG);

  // At the root, the only branch is the port, Line.
  ComPtr<IEnumString> names;
  ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_BRANCH, u"", VT_EMPTY, 0, names.ReleaseAndGetAddressOf()),
            S_OK);
  EXPECT_EQ(Strings(names.Get()), std::vector<WString>{u"Line"});
  // Moving down by short names reaches the device Meter. An unknown child fails and leaves the
  // position at Meter, as the leaf listing next shows.
  ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Line"), S_OK);
  ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Meter"), S_OK);
  EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Nowhere"), E_INVALIDARG);
  // The device's four leaves come in this order; the folder Block is a branch and is not listed.
  ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, names.ReleaseAndGetAddressOf()),
            S_OK);
  EXPECT_EQ(Strings(names.Get()),
            (std::vector<WString>{u"Coil", u"Count", u"Level", u"Polled"}));
  // The C* pattern with the OPC_WRITEABLE access filter keeps both C leaves.
  ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_LEAF, u"C*", VT_EMPTY, OPC_WRITEABLE,
                                     names.ReleaseAndGetAddressOf()),
            S_OK);
  EXPECT_EQ(Strings(names.Get()), (std::vector<WString>{u"Coil", u"Count"}));
  LPWSTR itemID = nullptr;
  // GetItemID joins the short name to the current position Line.Meter. A name that is not there is
  // E_INVALIDARG.
  ASSERT_EQ(browse->GetItemID(const_cast<LPWSTR>(u"Level"), &itemID), S_OK);
  EXPECT_EQ(WideView(itemID), kLevel);
  CoTaskMemFree(itemID);
  EXPECT_EQ(browse->GetItemID(const_cast<LPWSTR>(u"Nothing"), &itemID), E_INVALIDARG);

  // Up from Meter goes to Line, and TO takes a full path. An unknown path, a null path and
  // direction 4 are refused, and an empty path goes back to the root.
  ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""), S_OK);
  ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"Line.Meter.Block"), S_OK);
  ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, names.ReleaseAndGetAddressOf()),
            S_OK);
  EXPECT_EQ(Strings(names.Get()), std::vector<WString>{u"Speed"});
  EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"Line.Nowhere"), E_INVALIDARG);
  EXPECT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_TO, nullptr), E_INVALIDARG);
  EXPECT_EQ(browse->ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(4), u""), E_INVALIDARG);
  ASSERT_EQ(browse->ChangeBrowsePosition(OPC_BROWSE_TO, u""), S_OK);
  // Flat: the item IDs of every leaf below (the port's settings are leaves too).
  ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_FLAT, u"Line.Meter.*", VT_EMPTY, 0,
                                     names.ReleaseAndGetAddressOf()),
            S_OK);
  // The flat listing matches full IDs, so the pattern excludes leaves outside Line.Meter. Sorting
  // puts Line.Meter.Block.Speed first.
  std::vector<WString> flat = Strings(names.Get());
  std::sort(flat.begin(), flat.end());
  EXPECT_EQ(flat, (std::vector<WString>{kSpeed, kCoil, kCount, kLevel, kPolled}));
  EXPECT_EQ(browse->BrowseAccessPaths(kCount, names.ReleaseAndGetAddressOf()), S_FALSE);
}

TEST_P(ClientSuite, BrowseAndItsContinuationPoints) {
  const auto browse = As<IOPCBrowse>(server.Get());
  ASSERT_TRUE(browse);
  // A null point asks for the first page. The server returns a point to continue from, and null
  // once nothing remains.
  LPWSTR point = nullptr;
  BOOL more = FALSE;
  DWORD count = 0;
  OPCBROWSEELEMENT* elements = nullptr;
  std::vector<WString> names;
  // Two elements a call, until the listing is complete.
  for (int call = 0; call < 10; ++call) {
    // Each call asks for at most 2 elements, so the 5 take three calls. Block, a folder, lacks
    // OPC_BROWSE_ISITEM while the leaves have it, and the client frees every name, item ID and
    // array.
    ASSERT_EQ(browse->Browse(const_cast<LPWSTR>(u"Line.Meter"), &point, 2, OPC_BROWSE_FILTER_ALL,
                             const_cast<LPWSTR>(u""), const_cast<LPWSTR>(u""), FALSE, FALSE, 0,
                             nullptr, &more, &count, &elements),
              S_OK);
    for (DWORD i = 0; i < count; ++i) {
      names.emplace_back(WideView(elements[i].szName));
      if (WideView(elements[i].szName) == u"Block") {
        EXPECT_EQ(elements[i].dwFlagValue & OPC_BROWSE_ISITEM, 0u);
      } else {
        EXPECT_NE(elements[i].dwFlagValue & OPC_BROWSE_ISITEM, 0u);
      }
      CoTaskMemFree(elements[i].szName);
      CoTaskMemFree(elements[i].szItemID);
    }
    CoTaskMemFree(elements);
    // While more is set a continuation point must come back, and the next call passes it back
    // unchanged.
    if (!more) break;
    ASSERT_NE(point, nullptr);
  }
  EXPECT_EQ(point, nullptr);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<WString>{u"Block", u"Coil", u"Count", u"Level", u"Polled"}));

  // Items with two properties and their values.
  DWORD ids[] = {1, 5006};
  // One unlimited page (count 0) of items matching Polled, with the values of properties 1 and
  // 5006. point is null again after the loop ended.
  ASSERT_EQ(browse->Browse(const_cast<LPWSTR>(u"Line.Meter"), &point, 0, OPC_BROWSE_FILTER_ITEMS,
                           const_cast<LPWSTR>(u"Polled"), const_cast<LPWSTR>(u""), FALSE, TRUE, 2,
                           ids, &more, &count, &elements),
            S_OK);
  ASSERT_EQ(count, 1u);
  const OPCITEMPROPERTIES& properties = elements[0].ItemProperties;
  ASSERT_EQ(properties.dwNumProperties, 2u);
  // Property 1 carries Polled's canonical type VT_I2 in iVal. Property 5006 is TRUE for Polled,
  // the item whose row sets ItemFlag -1.
  EXPECT_EQ(properties.pItemProperties[0].vValue.iVal, VT_I2);
  EXPECT_EQ(properties.pItemProperties[1].vValue.vt, VT_BOOL);
  EXPECT_EQ(properties.pItemProperties[1].vValue.boolVal, VARIANT_TRUE);
  // The client owns each property's strings and value, and frees them before the arrays.
  for (DWORD i = 0; i < properties.dwNumProperties; ++i) {
    CoTaskMemFree(properties.pItemProperties[i].szItemID);
    CoTaskMemFree(properties.pItemProperties[i].szDescription);
    (void)VariantClear(&properties.pItemProperties[i].vValue);
  }
  CoTaskMemFree(properties.pItemProperties);
  CoTaskMemFree(elements[0].szName);
  CoTaskMemFree(elements[0].szItemID);
  CoTaskMemFree(elements);
  // An unknown branch fails the whole browse with OPC_E_UNKNOWNITEMID.
  EXPECT_EQ(browse->Browse(const_cast<LPWSTR>(u"Line.Nowhere"), &point, 0, OPC_BROWSE_FILTER_ALL,
                           nullptr, nullptr, FALSE, FALSE, 0, nullptr, &more, &count, &elements),
            OPC_E_UNKNOWNITEMID);
}

TEST_P(ClientSuite, ItemPropertiesAndEUInformation) {
  const auto properties = As<IOPCItemProperties>(server.Get());
  ASSERT_TRUE(properties);
  DWORD count = 0;
  DWORD* ids = nullptr;
  LPWSTR* descriptions = nullptr;
  VARTYPE* types = nullptr;
  // The test only requires that Level offers 1, 2, 7, 8 and 5006, in any order.
  ASSERT_EQ(properties->QueryAvailableProperties(const_cast<LPWSTR>(kLevel), &count, &ids,
                                                 &descriptions, &types),
            S_OK);
  std::vector<DWORD> available(ids, ids + count);
  for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
  CoTaskMemFree(ids);
  CoTaskMemFree(descriptions);
  CoTaskMemFree(types);
  for (DWORD id : {1u, 2u, 7u, 8u, 5006u}) {
    EXPECT_NE(std::find(available.begin(), available.end(), id), available.end()) << id;
  }
  // A null count pointer is refused.
  EXPECT_EQ(properties->QueryAvailableProperties(const_cast<LPWSTR>(kLevel), nullptr, &ids,
                                                 &descriptions, &types),
            E_INVALIDARG);

  // The scaled item is analog with its EU range; the others have no EU type.
  DWORD wanted[] = {7, 8, 5006};
  VARIANT* values = nullptr;
  HRESULT* errors = nullptr;
  // Level is OPC_ANALOG, and its EU range is 0..100 from its conversion as a VT_R8 array. Property
  // 5006 is FALSE because Level's row sets no ItemFlag.
  ASSERT_EQ(properties->GetItemProperties(const_cast<LPWSTR>(kLevel), 3, wanted, &values, &errors),
            S_OK);
  EXPECT_EQ(values[0].lVal, OPC_ANALOG);
  ASSERT_EQ(values[1].vt, VT_ARRAY | VT_R8);
  EXPECT_EQ(static_cast<double*>(values[1].parray->pvData)[0], 0.0);
  EXPECT_EQ(static_cast<double*>(values[1].parray->pvData)[1], 100.0);
  EXPECT_EQ(values[2].boolVal, VARIANT_FALSE);
  for (int i = 0; i < 3; ++i) (void)VariantClear(&values[i]);
  CoTaskMemFree(values);
  CoTaskMemFree(errors);
  // Count has no conversion, so properties 7 and 8 are OPC_E_INVALID_PID and the call is S_FALSE.
  // The outputs are still allocated and must be cleared.
  ASSERT_EQ(properties->GetItemProperties(const_cast<LPWSTR>(kCount), 3, wanted, &values, &errors),
            S_FALSE);
  EXPECT_EQ(errors[0], OPC_E_INVALID_PID);
  EXPECT_EQ(errors[1], OPC_E_INVALID_PID);
  EXPECT_EQ(errors[2], S_OK);
  for (int i = 0; i < 3; ++i) (void)VariantClear(&values[i]);
  CoTaskMemFree(values);
  CoTaskMemFree(errors);
  // Unknown and malformed IDs fail the whole call rather than per property.
  EXPECT_EQ(properties->GetItemProperties(const_cast<LPWSTR>(u"Line.Meter.Nothing"), 3, wanted,
                                          &values, &errors),
            OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(properties->GetItemProperties(const_cast<LPWSTR>(u"Line..Meter"), 3, wanted, &values,
                                          &errors),
            OPC_E_INVALIDITEMID);

  // For Count, properties 1 and 101 have no item IDs of their own, while 5006 names an item below
  // Count.
  DWORD lookup[] = {1, 101, 5006};
  LPWSTR* itemIDs = nullptr;
  ASSERT_EQ(properties->LookupItemIDs(const_cast<LPWSTR>(kCount), 3, lookup, &itemIDs, &errors),
            S_FALSE);
  EXPECT_EQ(errors[0], OPC_E_INVALID_PID);
  EXPECT_EQ(errors[1], OPC_E_INVALID_PID);
  EXPECT_EQ(errors[2], S_OK);
  EXPECT_EQ(WideView(itemIDs[2]), u"Line.Meter.Count.BackgroundPoll");
  for (int i = 0; i < 3; ++i) CoTaskMemFree(itemIDs[i]);
  CoTaskMemFree(itemIDs);
  CoTaskMemFree(errors);
}

// --- Common: error texts, locales, status ---

TEST_P(ClientSuite, ErrorStringsLocalesAndStatus) {
  // OPC codes get the server's own texts through both GetErrorString calls. A system code still
  // gets a non-empty text, and a code without a text is E_FAIL.
  const auto common = As<IOPCCommon>(server.Get());
  ASSERT_TRUE(common);
  LPWSTR text = nullptr;
  ASSERT_EQ(common->GetErrorString(OPC_E_INVALID_PID, &text), S_OK);
  EXPECT_EQ(WideView(text), u"The server does not recognize the passed property ID.");
  CoTaskMemFree(text);
  ASSERT_EQ(server->GetErrorString(OPC_S_UNSUPPORTEDRATE, LOCALE_NEUTRAL, &text), S_OK);
  EXPECT_EQ(WideView(text),
            u"The server does not support the requested data rate but will use the closest "
            u"available rate.");
  CoTaskMemFree(text);
  ASSERT_EQ(server->GetErrorString(E_INVALIDARG, LOCALE_SYSTEM_DEFAULT, &text), S_OK);
  EXPECT_FALSE(WideView(text).empty());
  CoTaskMemFree(text);
  EXPECT_EQ(common->GetErrorString(MakeHResult(0x8004ABCD), &text), E_FAIL);

  // 0x0409 is not among the available locales, which are exactly the system default and neutral.
  EXPECT_EQ(common->SetLocaleID(0x0409), E_INVALIDARG);
  EXPECT_EQ(common->SetLocaleID(LOCALE_NEUTRAL), S_OK);
  LCID lcid = 1;
  ASSERT_EQ(common->GetLocaleID(&lcid), S_OK);
  EXPECT_EQ(lcid, LOCALE_NEUTRAL);
  DWORD count = 0;
  LCID* locales = nullptr;
  ASSERT_EQ(common->QueryAvailableLocaleIDs(&count, &locales), S_OK);
  EXPECT_EQ(std::vector<LCID>(locales, locales + count),
            (std::vector<LCID>{LOCALE_SYSTEM_DEFAULT, LOCALE_NEUTRAL}));
  CoTaskMemFree(locales);
  EXPECT_EQ(common->QueryAvailableLocaleIDs(nullptr, &locales), E_INVALIDARG);
  EXPECT_EQ(common->SetClientName(u"Suite"), S_OK);

  // The group count covers this server object's one group; version, vendor text and times come
  // from the running server.
  Group group = AddGroup(server.Get(), u"Status", TRUE, 200);
  ASSERT_EQ(group.hr, S_OK);
  OPCSERVERSTATUS* status = nullptr;
  ASSERT_EQ(server->GetStatus(&status), S_OK);
  EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
  EXPECT_EQ(status->dwGroupCount, 1u);
  EXPECT_EQ(status->wMajorVersion, 3);
  EXPECT_EQ(status->wMinorVersion, 20);
  EXPECT_EQ(WideView(status->szVendorInfo), u"Orvane ZudaraVid DA and ZudaraVid AE, Debug");
  EXPECT_LE(FileTimeToTicks(status->ftStartTime), FileTimeToTicks(status->ftCurrentTime));
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);
  EXPECT_EQ(server->GetStatus(nullptr), E_INVALIDARG);
  // Public groups are not served.
  EXPECT_EQ(As<IOPCServerPublicGroups>(server.Get())->RemovePublicGroup(group.handle, FALSE),
            E_NOTIMPL);
}

// --- Background polling ---

// The item whose configuration asks for background polling is read from the station at the
// background rate while no client has a group.
TEST_P(ClientSuite, BackgroundPollingKeepsTagsFreshWithoutGroups) {
  // No group exists. With background polling on at 50 ms, five reads of the Polled register
  // arrive, while Count, which is not flagged, is never read.
  env.ClearRequests();
  ASSERT_TRUE(WaitUntil([&] { return env.ReadsOf(kPolledRegister) >= 5; }));
  OPCSERVERSTATUS* status = nullptr;
  ASSERT_EQ(server->GetStatus(&status), S_OK);
  EXPECT_EQ(status->dwGroupCount, 0u);
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);
  EXPECT_EQ(env.ReadsOf(kCountRegister), 0u) << "only the polled item's register is read";
  // A client reading from the cache finds the station's latest value.
  env.PutRegister(kPolledRegister, 4321);
  // MaxAge INFINITE reads only the cache, so the loop retries until a background poll has brought
  // 4321 in.
  const auto io = As<IOPCItemIO>(server.Get());
  ASSERT_TRUE(WaitUntil([&] {
    LPCWSTR ids[] = {kPolled};
    DWORD maxAge[] = {INFINITE};
    VARIANT* values = nullptr;
    WORD* qualities = nullptr;
    FILETIME* stamps = nullptr;
    HRESULT* errors = nullptr;
    if (io->Read(1, ids, maxAge, &values, &qualities, &stamps, &errors) != S_OK) return false;
    const bool fresh = AsDouble(values[0]) == 4321.0;
    (void)VariantClear(&values[0]);
    CoTaskMemFree(values);
    CoTaskMemFree(qualities);
    CoTaskMemFree(stamps);
    CoTaskMemFree(errors);
    return fresh;
  }));
}

// --- Call-backs that re-enter ---

// A call-back that removes its own group, and one that deactivates it, get their answers; once
// the removal returned, nothing more is delivered.
TEST_P(ClientSuite, ACallbackMayRemoveOrDeactivateItsGroup) {
  // Runs once removing the group and once deactivating it, from inside OnDataChange.
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "remove" : "deactivate");
    ComPtr<TestSink> sink;
    ASSERT_EQ(CreateComObject(&sink), S_OK);
    Group group = AddGroup(server.Get(), remove ? u"Removed" : u"Deactivated", TRUE, 20);
    ASSERT_EQ(group.hr, S_OK);
    std::atomic<HRESULT> answer{E_UNEXPECTED};
    std::atomic<bool> done{false};
    std::atomic<size_t> countWhenDone{0};
    const OPCHANDLE handle = group.handle;
    IOPCServer* raw = server.Get();
    // The reference is detached for the callback's use and released by hand at the end of the
    // round.
    IOPCGroupStateMgt* state = As<IOPCGroupStateMgt>(group.items.Get()).Detach();
    // Runs inside OnDataChange on a delivery thread; done makes it act once. countWhenDone is the
    // zero-based index plus 1, the number of callbacks including this one.
    sink->inside = [&, handle, raw, state](const Callback&, size_t index) {
      if (done) return;
      HRESULT hr = S_OK;
      if (remove) {
        hr = raw->RemoveGroup(handle, TRUE);
      } else {
        DWORD revised = 0;
        BOOL inactive = FALSE;
        hr = state->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr);
      }
      countWhenDone = index + 1;
      answer = hr;
      done = true;
    };
    ASSERT_NE(grouptest::Advise(group.items.Get(), sink.Get()), 0u);
    ASSERT_EQ(AddItems(group.items.Get(), {{kCount, 1}}).hr, S_OK);
    // Items are added after the advise, so the first update triggers the callback.
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    EXPECT_EQ(answer.load(), S_OK);
    // Changes keep coming from the station; none reaches the client any more.
    for (uint16_t v = 0; v < 5; ++v) env.PutRegister(kCountRegister, 500 + v);
    env.ClearRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for wrong deliveries
    // Five new Count values would be reported by a live 20 ms group, but the count must still
    // equal the one when the callback acted.
    EXPECT_EQ(sink->Count(), countWhenDone.load());
    state->Release();
    group.items.Reset();
    // Only the deactivated group still exists; with no references held, it removes with S_OK.
    if (!remove) {
      EXPECT_EQ(server->RemoveGroup(handle, FALSE), S_OK);
    }
  }
}

// --- Shutdown ---

class ShutdownSink : public ComObject<IOPCShutdown> {
 public:
  // inside runs within the notification so the test can call the server from there. calls counts
  // deliveries, so the test can wait for exactly one.
  std::function<void()> inside;
  std::atomic<int> calls{0};
  WString reason;
  HRESULT ShutdownRequest(LPCWSTR szReason) override {
    reason = WideView(szReason);
    ++calls;
    if (inside) inside();
    return S_OK;
  }
};

// The process's stop request reaches the client's IOPCShutdown; a client that calls the server
// from inside gets its answer.
TEST_P(ClientSuite, TheShutdownRequestReachesTheClient) {
  ComPtr<ShutdownSink> sink;
  ASSERT_EQ(CreateComObject(&sink), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(As<IConnectionPointContainer>(server.Get())
                ->FindConnectionPoint(IID_IOPCShutdown, point.ReleaseAndGetAddressOf()),
            S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
  // Inside the shutdown call the client adds and removes a group, and the add must still succeed.
  HRESULT inside = E_UNEXPECTED;
  sink->inside = [&] {
    Group group = AddGroup(server.Get(), u"Inside", TRUE, 200);
    inside = group.hr;
    if (SUCCEEDED(group.hr)) {
      group.items.Reset();
      (void)server->RemoveGroup(group.handle, FALSE);
    }
  };
  // The reason text must reach the sink unchanged, in exactly one call.
  ASSERT_EQ(GetParam()->RequestShutdown(u"Service being stopped"), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return sink->calls.load() == 1; }));
  EXPECT_EQ(sink->reason, u"Service being stopped");
  EXPECT_EQ(inside, S_OK);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

// --- Concurrency ---

// Clients add and remove groups and items while their subscriptions deliver (run under
// ThreadSanitizer too).
TEST_P(ClientSuite, ClientsChangeGroupsAndItemsWhileSubscriptionsDeliver) {
  // Three clients each run up to 8 rounds: add a group, advise, add four items, wait for an
  // update, remove and re-add an item, then remove the group. failures counts every refused step.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      // Client 0 shares the fixture's server through a copied reference, and the others make their
      // own server objects.
      ComPtr<IOPCServer> own = c == 0 ? server : NewServer();
      if (!own) {
        ++failures;
        return;
      }
      for (int round = 0; round < 8 && !stop; ++round) {
        ComPtr<TestSink> sink;
        (void)CreateComObject(&sink);
        Group group = AddGroup(own.Get(), nullptr, TRUE, 10);
        if (FAILED(group.hr)) {
          ++failures;
          continue;
        }
        (void)grouptest::Advise(group.items.Get(), sink.Get());
        const AddResult added =
            AddItems(group.items.Get(), {{kCount, 1}, {kLevel, 2}, {kSpeed, 3}, {kCoil, 4}});
        if (added.hr != S_OK) ++failures;
        (void)sink->WaitFor([](const std::vector<Callback>& received) { return !received.empty(); },
                            std::chrono::seconds(10));
        (void)grouptest::RemoveItems(group.items.Get(), {added.Handles()[0]});
        (void)AddItems(group.items.Get(), {{kCount, 5}});
        // The interface is released before the unforced removal; FAILED treats OPC_S_INUSE as
        // success.
        group.items.Reset();
        if (FAILED(own->RemoveGroup(group.handle, FALSE))) ++failures;
      }
    });
  }
  // The main thread changes Count every 5 ms up to 200 times, stopping early on a failure. stop
  // then ends the rounds, and the clients are joined before the check.
  for (uint16_t v = 0; v < 200 && failures == 0; ++v) {
    env.PutRegister(kCountRegister, v);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
