// The group's interfaces through the broker, against real COPCGroups in another process (a group
// host over the group tests' engine, testpeer.h): the group's answers, its per-item errors and
// records, and its out-pointers arrive as an in-process client gets them. The calls are made
// with the group tests' own client helpers, which know nothing of the broker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/com/taskmem.h"
#include "runtimelib/opcda.h"
#include "tests/runtimelib/opcdabroker/peer_server.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace grouptest;

// Read-write access rights as the group reports them; Plant.Flag reports only OPC_READABLE, and an
// item that fails to add or validate reports 0.
constexpr DWORD RW = OPC_READABLE | OPC_WRITEABLE;

// Returns the non-null pointer value 1, which is never dereferenced; out-pointers are preset to it
// so that a null after a failing call proves the call cleared them rather than leaving them
// untouched.
template <class T>
T* Garbage() {
  return reinterpret_cast<T*>(uintptr_t{0x1});
}

// Each test gets its own peer server process, a group host made in it, and one active group
// "Group" at 100 ms with client handle 1; m_Handle keeps the server handle that RemoveGroup takes.
class OPCGroupBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterTestPeerInterfaces(); }
  void SetUp() override {
    ASSERT_TRUE(m_Server.Start());
    ASSERT_EQ(m_Server.CreateServer(&m_Host, CLSID_GroupHost), S_OK);
    m_Group = AddGroup(u"Group", TRUE, 100, 1, &m_Handle);
    ASSERT_TRUE(m_Group);
  }
  // The group and host references are dropped first so the server process no longer has them held
  // when it stops; Stop must answer 0.
  void TearDown() override {
    m_Group = nullptr;
    m_Host = nullptr;
    EXPECT_EQ(m_Server.Stop(), 0);
  }

  // Passes deadband 0 and locale 0x800, which GetState is later checked against; a failing HRESULT
  // is only a non-fatal expectation, so callers test the returned pointer, which is then empty.
  ComPtr<IOPCItemMgt> AddGroup(LPCWSTR name, BOOL active, DWORD rate, OPCHANDLE client,
                               OPCHANDLE* handle = nullptr) {
    ComPtr<IOPCItemMgt> group;
    OPCHANDLE serverGroup = 0;
    DWORD revised = 0;
    FLOAT deadband = 0.0f;
    // The reinterpret_cast lets AddGroup write the IOPCItemMgt pointer straight into the ComPtr it
    // was released from.
    const HRESULT hr = m_Host->AddGroup(
        name, active, rate, client, nullptr, &deadband, 0x800, &serverGroup, &revised,
        IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(group.ReleaseAndGetAddressOf()));
    EXPECT_TRUE(SUCCEEDED(hr)) << HResultToString(hr);
    if (handle != nullptr) *handle = serverGroup;
    return group;
  }

  PeerServer m_Server;
  ComPtr<IOPCServer> m_Host;
  ComPtr<IOPCItemMgt> m_Group;
  OPCHANDLE m_Handle = 0;
};

// Frees what an attributes enumerator hands out: each record's two strings, blob and EU variant,
// then the array; count must be the number Next reported as fetched.
void FreeAttributes(OPCITEMATTRIBUTES* records, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    CoTaskMemFree(records[i].szItemID);
    CoTaskMemFree(records[i].szAccessPath);
    CoTaskMemFree(records[i].pBlob);
    (void)VariantClear(&records[i].vEUInfo);
  }
  CoTaskMemFree(records);
}

// --- IOPCItemMgt ---

TEST_F(OPCGroupBrokerTest, AddAndValidateItemsAnswerPerItem) {
  // One row per item: the ID, the type asked for, the per-item error expected, and the canonical
  // type and rights expected, which are VT_EMPTY and 0 for a failed item.
  struct Case {
    const char16_t* itemID;
    VARTYPE requested;
    HRESULT error;
    VARTYPE canonical;
    DWORD rights;
  };
  const std::vector<Case> cases = {
      {u"Plant.Count", VT_EMPTY, S_OK, VT_I4, RW},
      {u"Plant.Level", VT_R4, S_OK, VT_R8, RW},
      {u"Plant.Flag", VT_EMPTY, S_OK, VT_BOOL, OPC_READABLE},
      {u"Plant.Missing", VT_EMPTY, OPC_E_UNKNOWNITEMID, VT_EMPTY, 0},
      {u"Plant..Count", VT_EMPTY, OPC_E_INVALIDITEMID, VT_EMPTY, 0},
      {u"Plant.Count", VT_I8, OPC_E_BADTYPE, VT_EMPTY, 0},
  };
  std::vector<ItemDef> items;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Client handles are 10 + index, so 10 through 15; every item is asked for active.
    items.emplace_back(cases[i].itemID, static_cast<OPCHANDLE>(10 + i), TRUE, cases[i].requested);
  }
  // The same six items go through ValidateItems and then AddItems; because some succeed and some
  // fail, both calls answer S_FALSE.
  for (bool validate : {true, false}) {
    SCOPED_TRACE(validate ? "ValidateItems" : "AddItems");
    const AddResult result = grouptest::AddItems(m_Group.Get(), items, validate);
    EXPECT_EQ(result.hr, S_FALSE);
    ASSERT_EQ(result.results.size(), cases.size());
    ASSERT_EQ(result.errors.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(WideToUtf8(cases[i].itemID));
      EXPECT_EQ(result.errors[i], cases[i].error);
      EXPECT_EQ(result.results[i].vtCanonicalDataType, cases[i].canonical);
      EXPECT_EQ(result.results[i].dwAccessRights, cases[i].rights);
      EXPECT_EQ(result.results[i].dwBlobSize, 0u);
      EXPECT_EQ(result.results[i].pBlob, nullptr);
      // Only an added item has a handle.
      EXPECT_EQ(result.results[i].hServer != 0, !validate && SUCCEEDED(cases[i].error));
    }
  }

  // Common checks, answered by the group, out-pointers cleared.
  OPCITEMRESULT* results = Garbage<OPCITEMRESULT>();
  HRESULT* errors = Garbage<HRESULT>();
  // A zero count, null definitions or a null results pointer are each refused with E_INVALIDARG,
  // and every out-pointer passed comes back null.
  EXPECT_EQ(m_Group->AddItems(0, nullptr, &results, &errors), E_INVALIDARG);
  EXPECT_EQ(results, nullptr);
  EXPECT_EQ(errors, nullptr);
  EXPECT_EQ(m_Group->AddItems(1, nullptr, &results, &errors), E_INVALIDARG);
  OPCITEMDEF definition{};
  definition.szItemID = const_cast<LPWSTR>(u"Plant.Count");
  EXPECT_EQ(m_Group->AddItems(1, &definition, nullptr, &errors), E_INVALIDARG);
  EXPECT_EQ(errors, nullptr);

  // A blob travels with its item definition; the group hands none back.
  BYTE blob[] = {1, 2, 3};
  definition.pBlob = blob;
  definition.dwBlobSize = sizeof blob;
  // A single valid item validates with S_OK; the caller owns both returned arrays and frees them
  // with CoTaskMemFree.
  ASSERT_EQ(m_Group->ValidateItems(1, &definition, TRUE, &results, &errors), S_OK);
  EXPECT_EQ(results[0].pBlob, nullptr);
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
}

TEST_F(OPCGroupBrokerTest, ItemChangesAnswerPerHandle) {
  // Plant.Flag is added inactive, so the SetActiveState below is what makes records[2].bActive
  // read TRUE later.
  const AddResult added = grouptest::AddItems(
      m_Group.Get(), {{u"Plant.Count", 1}, {u"Plant.Level", 2}, {u"Plant.Flag", 3, FALSE}});
  ASSERT_EQ(added.hr, S_OK);
  const std::vector<OPCHANDLE> handles = added.Handles();
  // A handle 1000 past the first is taken to name no item, giving the per-handle
  // OPC_E_INVALIDHANDLE cases.
  const OPCHANDLE unknown = handles[0] + 1000;

  EXPECT_EQ(SetActiveState(m_Group.Get(), {handles[2], unknown}, TRUE).errors,
            (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
  OPCHANDLE targets[] = {handles[0], unknown};
  OPCHANDLE clients[] = {41, 42};
  HRESULT* errors = nullptr;
  // One good and one unknown handle make the call answer S_FALSE with an error per handle; the
  // client handle 41 shows up again in the enumerator.
  ASSERT_EQ(m_Group->SetClientHandles(2, targets, clients, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);
  // VT_R8 is accepted for Plant.Count, VT_I8 is refused for Plant.Level with OPC_E_BADTYPE.
  VARTYPE types[] = {VT_R8, VT_I8};
  OPCHANDLE typed[] = {handles[0], handles[1]};
  ASSERT_EQ(m_Group->SetDatatypes(2, typed, types, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_BADTYPE);
  CoTaskMemFree(errors);
  errors = Garbage<HRESULT>();
  // A null type array and a zero count are both refused with E_INVALIDARG, with the errors pointer
  // cleared.
  EXPECT_EQ(m_Group->SetDatatypes(2, typed, nullptr, &errors), E_INVALIDARG);
  EXPECT_EQ(errors, nullptr);
  errors = Garbage<HRESULT>();
  EXPECT_EQ(m_Group->SetClientHandles(0, targets, clients, &errors), E_INVALIDARG);
  EXPECT_EQ(errors, nullptr);

  // The enumerator shows what the changes did, with each item's attributes.
  ComPtr<IUnknown> unknownEnum;
  ASSERT_EQ(
      m_Group->CreateEnumerator(IID_IEnumOPCItemAttributes, unknownEnum.ReleaseAndGetAddressOf()),
      S_OK);
  ComPtr<IEnumOPCItemAttributes> enumerator;
  ASSERT_EQ(unknownEnum.As(&enumerator), S_OK);
  OPCITEMATTRIBUTES* records = nullptr;
  ULONG fetched = 0;
  // Asking for 5 of the group's 3 items fetches 3 and answers S_FALSE; records come back in the
  // order the items were added.
  ASSERT_EQ(enumerator->Next(5, &records, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(WideView(records[0].szItemID), u"Plant.Count");
  EXPECT_EQ(WideView(records[0].szAccessPath), u"");
  // An empty access path arrives as an allocated empty string, not null.
  EXPECT_NE(records[0].szAccessPath, nullptr);
  EXPECT_EQ(records[0].hClient, 41u);
  EXPECT_EQ(records[0].hServer, handles[0]);
  // The requested type now reads VT_R8 from SetDatatypes while the canonical type stays VT_I4.
  EXPECT_EQ(records[0].vtRequestedDataType, VT_R8);
  EXPECT_EQ(records[0].vtCanonicalDataType, VT_I4);
  EXPECT_EQ(records[0].dwAccessRights, RW);
  // Plant.Level is analog, and its EU info is an array of doubles whose first two elements are 0
  // and 100.
  EXPECT_EQ(records[1].dwEUType, OPC_ANALOG);
  ASSERT_EQ(records[1].vEUInfo.vt, VT_ARRAY | VT_R8);
  EXPECT_EQ(BorrowArrayElement(records[1].vEUInfo.parray, 0).dblVal, 0.0);
  EXPECT_EQ(BorrowArrayElement(records[1].vEUInfo.parray, 1).dblVal, 100.0);
  EXPECT_EQ(records[2].bActive, TRUE);
  EXPECT_EQ(records[2].dwEUType, OPC_NOENUM);
  FreeAttributes(records, fetched);
  // Once exhausted, Next answers S_FALSE with a null array and 0 fetched.
  records = Garbage<OPCITEMATTRIBUTES>();
  EXPECT_EQ(enumerator->Next(1, &records, &fetched), S_FALSE);
  EXPECT_EQ(records, nullptr);
  EXPECT_EQ(fetched, 0u);
  // Reset and Skip(2) leave the enumerator at the third item; the clone starts from that position,
  // so its first Next yields handles[2].
  EXPECT_EQ(enumerator->Reset(), S_OK);
  EXPECT_EQ(enumerator->Skip(2), S_OK);
  ComPtr<IEnumOPCItemAttributes> clone;
  ASSERT_EQ(enumerator->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
  // The fetched-count pointer may be null when one element is asked for.
  ASSERT_EQ(clone->Next(1, &records, nullptr), S_OK);
  EXPECT_EQ(records[0].hServer, handles[2]);
  FreeAttributes(records, 1);
  IUnknown* raw = Garbage<IUnknown>();
  // Asked for IEnumString, CreateEnumerator answers E_INVALIDARG and clears its out-pointer.
  EXPECT_EQ(m_Group->CreateEnumerator(IID_IEnumString, &raw), E_INVALIDARG);
  EXPECT_EQ(raw, nullptr);

  // Removal also answers per handle: the known one goes, the unknown one reports
  // OPC_E_INVALIDHANDLE.
  EXPECT_EQ(grouptest::RemoveItems(m_Group.Get(), {handles[1], unknown}).errors,
            (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
  EXPECT_EQ(grouptest::RemoveItems(m_Group.Get(), {handles[0], handles[2]}).hr, S_OK);
  // An empty group has no enumerator.
  raw = Garbage<IUnknown>();
  EXPECT_EQ(m_Group->CreateEnumerator(IID_IEnumOPCItemAttributes, &raw), S_FALSE);
  EXPECT_EQ(raw, nullptr);
}

// --- IOPCGroupStateMgt, IOPCGroupStateMgt2 ---

TEST_F(OPCGroupBrokerTest, GroupStateRevisionsNamesClonesAndKeepAlive) {
  ComPtr<IOPCGroupStateMgt2> state;
  ASSERT_EQ(m_Group.As(&state), S_OK);
  GroupState got;
  // GetState answers what AddGroup set: rate 100, active, name "Group", locale 0x800, client
  // handle 1, and the server handle.
  ASSERT_EQ(GetState(state.Get(), &got), S_OK);
  EXPECT_EQ(got.updateRate, 100u);
  EXPECT_TRUE(got.active);
  EXPECT_EQ(got.name, u"Group");
  EXPECT_EQ(got.lcid, 0x800u);
  EXPECT_EQ(got.hClientGroup, 1u);
  EXPECT_EQ(got.hServerGroup, m_Handle);
  // A call asking only for the name, with the other out-pointers null, is refused with
  // E_INVALIDARG and the name is cleared.
  LPWSTR name = Garbage<OLECHAR>();
  EXPECT_EQ(state->GetState(nullptr, nullptr, &name, nullptr, nullptr, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(name, nullptr);

  struct RateCase {
    DWORD requested;
    HRESULT expected;
    DWORD revised;
  };
  // Rate 0 is revised to the default rate and rate 1 to the minimum rate, both with
  // OPC_S_UNSUPPORTEDRATE; 250 is kept and answers S_OK.
  for (const RateCase& c :
       {RateCase{0, OPC_S_UNSUPPORTEDRATE, kDefaultDefaultUpdateRate},
        RateCase{1, OPC_S_UNSUPPORTEDRATE, kDefaultMinUpdateRate}, RateCase{250, S_OK, 250}}) {
    DWORD requested = c.requested, revised = 0;
    EXPECT_EQ(state->SetState(&requested, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
              c.expected);
    EXPECT_EQ(revised, c.revised);
  }
  DWORD revised = 0;
  FLOAT tooHigh = 100.1f, full = 100.0f;
  LONG bias = 90;
  BOOL inactive = FALSE;
  OPCHANDLE client = 77;
  // A deadband of 100.1 is out of range; a valid deadband of 100 is still refused when the
  // revised-rate pointer is null.
  EXPECT_EQ(state->SetState(nullptr, &revised, nullptr, nullptr, &tooHigh, nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(state->SetState(nullptr, nullptr, nullptr, nullptr, &full, nullptr, nullptr),
            E_INVALIDARG);  // pRevisedUpdateRate NULL
  // Deactivates the group and sets bias 90, deadband 100 and client handle 77; the revised rate
  // still reads 250 from the last loop case.
  ASSERT_EQ(state->SetState(nullptr, &revised, &inactive, &bias, &full, nullptr, &client), S_OK);
  EXPECT_EQ(revised, 250u);
  ASSERT_EQ(GetState(state.Get(), &got), S_OK);
  EXPECT_FALSE(got.active);
  EXPECT_EQ(got.timeBias, 90);
  EXPECT_EQ(got.percentDeadband, 100.0f);
  EXPECT_EQ(got.hClientGroup, 77u);

  EXPECT_EQ(state->SetName(u"Renamed"), S_OK);
  // A null name is refused; the name of another group in the same host is refused with
  // OPC_E_DUPLICATENAME.
  EXPECT_EQ(state->SetName(nullptr), E_INVALIDARG);
  ASSERT_TRUE(AddGroup(u"Taken", FALSE, 100, 2));
  EXPECT_EQ(state->SetName(u"Taken"), OPC_E_DUPLICATENAME);
  // The base interface, asked for on its own, reaches the same group.
  ComPtr<IOPCGroupStateMgt> base;
  ASSERT_EQ(m_Group.As(&base), S_OK);
  ASSERT_EQ(GetState(base.Get(), &got), S_OK);
  EXPECT_EQ(got.name, u"Renamed");

  // The clone's enumerator answering S_OK rather than the empty-group S_FALSE shows the clone
  // copied this item.
  ASSERT_EQ(grouptest::AddItems(m_Group.Get(), {{u"Plant.Count", 5}}).hr, S_OK);
  ComPtr<IOPCItemMgt> clone;
  ASSERT_EQ(state->CloneGroup(u"Clone", IID_IOPCItemMgt,
                              reinterpret_cast<IUnknown**>(clone.ReleaseAndGetAddressOf())),
            S_OK);
  ASSERT_TRUE(clone);
  EXPECT_FALSE(IsSameObject(clone.Get(), m_Group.Get()));
  ComPtr<IUnknown> items;
  EXPECT_EQ(clone->CreateEnumerator(IID_IEnumOPCItemAttributes, items.ReleaseAndGetAddressOf()),
            S_OK);
  IUnknown* raw = Garbage<IUnknown>();
  // A second clone under the name just taken fails with OPC_E_DUPLICATENAME and a null
  // out-pointer.
  EXPECT_EQ(state->CloneGroup(u"Clone", IID_IOPCItemMgt, &raw), OPC_E_DUPLICATENAME);
  EXPECT_EQ(raw, nullptr);

  DWORD keepAlive = 0;
  // A 1 ms keep-alive is revised to 2 with OPC_S_UNSUPPORTEDRATE, and GetKeepAlive returns the
  // revised value; 0 is accepted as is.
  EXPECT_EQ(state->SetKeepAlive(1, &keepAlive), OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(keepAlive, 2u);
  keepAlive = 0;
  EXPECT_EQ(state->GetKeepAlive(&keepAlive), S_OK);
  EXPECT_EQ(keepAlive, 2u);
  EXPECT_EQ(state->SetKeepAlive(0, &keepAlive), S_OK);
  EXPECT_EQ(keepAlive, 0u);
}

// The group starts private; MoveToPublic succeeds once, a second call answers E_FAIL, and after
// that AddItems answers OPC_E_PUBLIC with no per-item results.
TEST_F(OPCGroupBrokerTest, APublicGroupRefusesItemChanges) {
  ComPtr<IOPCPublicGroupStateMgt> publicState;
  ASSERT_EQ(m_Group.As(&publicState), S_OK);
  BOOL isPublic = TRUE;
  EXPECT_EQ(publicState->GetState(&isPublic), S_OK);
  EXPECT_FALSE(isPublic);
  // A null out-pointer is refused with E_INVALIDARG.
  EXPECT_EQ(publicState->GetState(nullptr), E_INVALIDARG);
  EXPECT_EQ(publicState->MoveToPublic(), S_OK);
  EXPECT_EQ(publicState->GetState(&isPublic), S_OK);
  EXPECT_TRUE(isPublic);
  EXPECT_EQ(publicState->MoveToPublic(), E_FAIL);
  const AddResult added = grouptest::AddItems(m_Group.Get(), {{u"Plant.Count", 1}});
  EXPECT_EQ(added.hr, OPC_E_PUBLIC);
  EXPECT_TRUE(added.results.empty());
}

// --- IOPCSyncIO, IOPCSyncIO2 ---

TEST_F(OPCGroupBrokerTest, SynchronousReadsAndWrites) {
  const AddResult added = grouptest::AddItems(
      m_Group.Get(),
      {{u"Plant.Count", 1}, {u"Plant.Flag", 2}, {u"Plant.Setpoint", 3}, {u"Plant.Level", 4}});
  ASSERT_EQ(added.hr, S_OK);
  std::vector<OPCHANDLE> handles = added.Handles();
  const OPCHANDLE unknown = handles[0] + 1000;
  ComPtr<IOPCSyncIO2> io;
  ASSERT_EQ(m_Group.As(&io), S_OK);

  // A device read of two known handles and one unknown answers S_FALSE; Plant.Count reads 7 and
  // Plant.Flag reads VT_BOOL true.
  ReadResult read = grouptest::Read(io.Get(), OPC_DS_DEVICE, {handles[0], handles[1], unknown});
  ASSERT_EQ(read.hr, S_FALSE);
  ASSERT_EQ(read.entries.size(), 3u);
  EXPECT_EQ(read.entries[0].hClient, 1u);
  EXPECT_EQ(read.entries[0].value.Get().vt, VT_I4);
  EXPECT_EQ(read.entries[0].value.Get().lVal, 7);
  EXPECT_EQ(read.entries[0].quality, OPC_QUALITY_GOOD);
  EXPECT_NE(FileTimeToTicks(read.entries[0].timeStamp), 0u);
  EXPECT_EQ(read.entries[1].value.Get().vt, VT_BOOL);
  EXPECT_EQ(read.entries[1].value.Get().boolVal, VARIANT_TRUE);
  EXPECT_EQ(read.entries[2].error, OPC_E_INVALIDHANDLE);
  OPCITEMSTATE* states = Garbage<OPCITEMSTATE>();
  HRESULT* errors = Garbage<HRESULT>();
  // A data source other than OPC_DS_CACHE or OPC_DS_DEVICE is refused with E_INVALIDARG, clearing
  // both out-pointers.
  EXPECT_EQ(io->Read(static_cast<OPCDATASOURCE>(3), 1, handles.data(), &states, &errors),
            E_INVALIDARG);
  EXPECT_EQ(states, nullptr);
  EXPECT_EQ(errors, nullptr);

  // Writing 9 to Plant.Count succeeds; Plant.Flag is readable only, so its write answers
  // OPC_E_BADRIGHTS.
  EXPECT_EQ(grouptest::Write(io.Get(), {handles[0], handles[1]}, {enginetest::I4(9), R8(1)}).errors,
            (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS}));
  // A VQT entry holding only a value is written to Plant.Setpoint with S_OK.
  OPCITEMVQT vqt{};
  vqt.vDataValue = enginetest::I4(11);
  EXPECT_EQ(grouptest::WriteVQT(io.Get(), {handles[2]}, {vqt}).hr, S_OK);
  // MaxAge 0 reads the device, which now holds what was written.
  read = grouptest::ReadMaxAge(io.Get(), {handles[0], unknown}, {0, 0});
  // Plant.Count now reads 9; the unknown handle's entry carries its error and an empty value.
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].value.Get().lVal, 9);
  EXPECT_EQ(read.entries[1].error, OPC_E_INVALIDHANDLE);
  EXPECT_EQ(read.entries[1].value.Get().vt, VT_EMPTY);
  // MaxAge INFINITE reads Plant.Level as VT_R8.
  read = grouptest::ReadMaxAge(io.Get(), {handles[3]}, {INFINITE});
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(read.entries[0].value.Get().vt, VT_R8);

  // A cache read of an inactive group answers OUT_OF_SERVICE with the cached value.
  ComPtr<IOPCGroupStateMgt> state;
  ASSERT_EQ(m_Group.As(&state), S_OK);
  BOOL inactive = FALSE;
  DWORD revised = 0;
  ASSERT_EQ(state->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr),
            S_OK);
  // With the group inactive, the cache read still returns 9 but with OUT_OF_SERVICE quality.
  read = grouptest::Read(io.Get(), OPC_DS_CACHE, {handles[0]});
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(read.entries[0].quality, OPC_QUALITY_OUT_OF_SERVICE);
  EXPECT_EQ(read.entries[0].value.Get().lVal, 9);
}

// --- IOPCItemDeadbandMgt ---

TEST_F(OPCGroupBrokerTest, ItemDeadbands) {
  const AddResult added =
      grouptest::AddItems(m_Group.Get(), {{u"Plant.Level", 1}, {u"Plant.Count", 2}});
  ASSERT_EQ(added.hr, S_OK);
  ComPtr<IOPCItemDeadbandMgt> deadbands;
  ASSERT_EQ(m_Group.As(&deadbands), S_OK);
  OPCHANDLE handles[] = {added.results[0].hServer, added.results[1].hServer};
  // 10 is accepted for the first item; the second pair is refused with E_INVALIDARG, so the call
  // answers S_FALSE.
  FLOAT values[] = {10.0f, 100.1f};
  HRESULT* errors = nullptr;
  ASSERT_EQ(deadbands->SetItemDeadband(2, handles, values, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], E_INVALIDARG);
  CoTaskMemFree(errors);
  FLOAT* got = nullptr;
  // GetItemDeadband returns 10 for the first item and OPC_E_DEADBANDNOTSET for the second, whose
  // set was refused.
  ASSERT_EQ(deadbands->GetItemDeadband(2, handles, &got, &errors), S_FALSE);
  EXPECT_EQ(got[0], 10.0f);
  EXPECT_EQ(errors[1], OPC_E_DEADBANDNOTSET);
  CoTaskMemFree(got);
  CoTaskMemFree(errors);
  // Clears only the first item's deadband.
  ASSERT_EQ(deadbands->ClearItemDeadband(1, handles, &errors), S_OK);
  CoTaskMemFree(errors);
  got = Garbage<FLOAT>();
  errors = Garbage<HRESULT>();
  // A null errors pointer is refused with E_INVALIDARG and the values pointer is cleared.
  EXPECT_EQ(deadbands->GetItemDeadband(1, handles, &got, nullptr), E_INVALIDARG);
  EXPECT_EQ(got, nullptr);
}

// --- A removed group ---

TEST_F(OPCGroupBrokerTest, ARemovedGroupStillHeldAnswersFailAndClearsItsOutPointers) {
  const AddResult added = grouptest::AddItems(m_Group.Get(), {{u"Plant.Count", 1}});
  ASSERT_EQ(added.hr, S_OK);
  // Removing a group the client still holds answers OPC_S_INUSE, yet the server's group count
  // drops to 0 at once.
  EXPECT_EQ(m_Host->RemoveGroup(m_Handle, FALSE), OPC_S_INUSE);
  EXPECT_EQ(m_Server.Counts().groups, 0u);
  OPCITEMRESULT* results = Garbage<OPCITEMRESULT>();
  HRESULT* errors = Garbage<HRESULT>();
  OPCITEMDEF definition{};
  definition.szItemID = const_cast<LPWSTR>(u"Plant.Count");
  // Calls through the still-held reference answer E_FAIL and clear their out-pointers.
  EXPECT_EQ(m_Group->AddItems(1, &definition, &results, &errors), E_FAIL);
  EXPECT_EQ(results, nullptr);
  EXPECT_EQ(errors, nullptr);
  ComPtr<IOPCSyncIO> io;
  ASSERT_EQ(m_Group.As(&io), S_OK);
  EXPECT_EQ(grouptest::Read(io.Get(), OPC_DS_CACHE, {added.results[0].hServer}).hr, E_FAIL);
  // After removal the server handle is no longer known, so a second RemoveGroup answers
  // OPC_E_INVALIDHANDLE.
  EXPECT_EQ(m_Host->RemoveGroup(m_Handle, FALSE), OPC_E_INVALIDHANDLE);
}

}  // namespace
