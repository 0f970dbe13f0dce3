// The DA server object over the engine's test tree: how it names, keeps and lets go of its
// groups (the name counter, a failed interface query, renames, the group owner outliving the
// server), its traces and call counters, the shutdown call-back with sinks that fail or call back,
// the texts of a code shared by the two kinds of server, and the module lock that only client
// servers take. What a client sees of the server through the interfaces alone is the client
// suite's (tests/opcdaclient).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/trace/trace.h"
#include "runtimelib/opcdaserver.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace grouptest;

// A server over the group tests' engine, with the plant's items.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.AddPlant());
    ASSERT_EQ(CreateComObject(&server), S_OK);
    ASSERT_EQ(server->Initialize(engine.scanner.Get(), engine.server->settings), S_OK);
  }

  HRESULT AddGroup(LPCWSTR name, ComPtr<IOPCItemMgt>* group, OPCHANDLE* handle = nullptr,
                   REFIID riid = IID_IOPCItemMgt) {
    OPCHANDLE h = 0;
    DWORD revised = 0;
    const HRESULT hr =
        server->AddGroup(name, TRUE, 100, 7, nullptr, nullptr, 0, &h, &revised, riid,
                         reinterpret_cast<LPUNKNOWN*>(group->ReleaseAndGetAddressOf()));
    if (handle != nullptr) *handle = h;
    return hr;
  }
  std::vector<WString> Names() {
    ComPtr<IUnknown> unknown;
    std::vector<WString> names;
    if (server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString,
                                      unknown.ReleaseAndGetAddressOf()) != S_OK) {
      return names;
    }
    const auto enumerator = As<IEnumString>(unknown.Get());
    LPOLESTR name = nullptr;
    while (enumerator->Next(1, &name, nullptr) == S_OK) {
      names.emplace_back(WideView(name));
      CoTaskMemFree(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  GroupEngine engine;
  ComPtr<COPCInternalServer> server;
};

// The counter of generated names moves on by one per generated name, whatever name it found
// free: "$Group_2" taken by the client makes the second generated name "$Group_3".
TEST_F(ServerTest, GeneratedNamesSkipTakenNamesAndTheCounterMovesByOne) {
  TraceCapture capture;
  ComPtr<IOPCItemMgt> taken, first, second, third;
  ASSERT_EQ(AddGroup(u"$Group_2", &taken), S_OK);
  ASSERT_EQ(AddGroup(nullptr, &first), S_OK);
  ASSERT_EQ(AddGroup(u"", &second), S_OK);
  ASSERT_EQ(AddGroup(nullptr, &third), S_OK);
  const std::vector<WString> expected = {u"$Group_1", u"$Group_2", u"$Group_3", u"$Group_4"};
  EXPECT_EQ(Names(), expected);
  EXPECT_TRUE(capture.Contains("Generated group name \"$Group_1\""));
  EXPECT_TRUE(capture.Contains("Generated group name \"$Group_3\""));
  EXPECT_TRUE(capture.Contains("IOPCServer::AddGroup -> 0x00000000"));

  server->SetShortGroupNames(true);
  ComPtr<IOPCItemMgt> shortName;
  ASSERT_EQ(AddGroup(nullptr, &shortName), S_OK);
  GroupState state;
  ASSERT_EQ(GetState(As<IOPCGroupStateMgt>(shortName.Get()).Get(), &state), S_OK);
  EXPECT_EQ(state.name, u"$$4");
}

// A group whose interface the client cannot have is not kept, and its name is free again.
TEST_F(ServerTest, AFailedInterfaceQueryLeavesNoGroup) {
  ComPtr<IOPCItemMgt> group;
  OPCHANDLE handle = 99;
  EXPECT_EQ(AddGroup(u"Refused", &group, &handle, IID_IOPCShutdown), E_NOINTERFACE);
  EXPECT_EQ(handle, 0u);
  EXPECT_FALSE(group);
  EXPECT_EQ(server->GroupCount(), 0u);
  ASSERT_EQ(AddGroup(u"Refused", &group), S_OK);
  EXPECT_EQ(server->GroupCount(), 1u);
}

// A NULL out-pointer is refused before anything is made; the revised rate may be left out.
TEST_F(ServerTest, AddGroupArgumentChecks) {
  ComPtr<IUnknown> unknown;
  OPCHANDLE handle = 0;
  FLOAT deadband = -0.5f;
  EXPECT_EQ(server->AddGroup(u"A", TRUE, 100, 0, nullptr, nullptr, 0, nullptr, nullptr,
                             IID_IOPCItemMgt, unknown.ReleaseAndGetAddressOf()),
            E_INVALIDARG);
  EXPECT_EQ(server->AddGroup(u"A", TRUE, 100, 0, nullptr, nullptr, 0, &handle, nullptr,
                             IID_IOPCItemMgt, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(server->AddGroup(u"A", TRUE, 100, 0, nullptr, &deadband, 0, &handle, nullptr,
                             IID_IOPCItemMgt, unknown.ReleaseAndGetAddressOf()),
            E_INVALIDARG);
  EXPECT_EQ(server->GroupCount(), 0u);
  // Without a time bias the group takes the local zone's.
  ASSERT_EQ(server->AddGroup(u"A", TRUE, 100, 0, nullptr, nullptr, 0, &handle, nullptr,
                             IID_IOPCGroupStateMgt, unknown.ReleaseAndGetAddressOf()),
            S_OK);
  GroupState state;
  ASSERT_EQ(GetState(As<IOPCGroupStateMgt>(unknown.Get()).Get(), &state), S_OK);
  EXPECT_EQ(state.timeBias, CurrentTimeZoneBias());
}

// SetName renames the group in the server's map: the new name finds it, the old one is free,
// and a name another group has is refused.
TEST_F(ServerTest, RenamesFollowTheServersMap) {
  ComPtr<IOPCItemMgt> a, b;
  ASSERT_EQ(AddGroup(u"A", &a), S_OK);
  ASSERT_EQ(AddGroup(u"B", &b), S_OK);
  const auto state = As<IOPCGroupStateMgt>(a.Get());
  EXPECT_EQ(state->SetName(u"B"), OPC_E_DUPLICATENAME);
  EXPECT_EQ(state->SetName(u"A"), S_OK);
  ASSERT_EQ(state->SetName(u"C"), S_OK);
  ComPtr<IUnknown> found;
  EXPECT_EQ(server->GetGroupByName(u"A", IID_IOPCItemMgt, found.ReleaseAndGetAddressOf()),
            E_INVALIDARG);
  ASSERT_EQ(server->GetGroupByName(u"C", IID_IOPCItemMgt, found.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(IsSameObject(found.Get(), a.Get()));
  ComPtr<IOPCItemMgt> again;
  EXPECT_EQ(AddGroup(u"A", &again), S_OK);
}

// The client lets go of the server while it still holds a group: the server goes (its groups
// do not keep it), the group is deleted with it, and what the group asks of its owner answers
// E_FAIL instead of reaching a server that is gone.
TEST_F(ServerTest, AServerReleasedBeforeItsGroupsDeletesThem) {
  ComPtr<IOPCItemMgt> group;
  ASSERT_EQ(AddGroup(u"Kept", &group), S_OK);
  ASSERT_EQ(AddItems(group.Get(), {{u"Plant.Count", 1}}).hr, S_OK);
  ASSERT_NE(engine.Tag(u"Plant.Count"), nullptr);
  server.Reset();  // the last reference
  EXPECT_EQ(AddItems(group.Get(), {{u"Plant.Count", 2}}).hr, E_FAIL);
  ComPtr<IUnknown> clone;
  EXPECT_EQ(As<IOPCGroupStateMgt>(group.Get())
                ->CloneGroup(u"Copy", IID_IOPCItemMgt, clone.ReleaseAndGetAddressOf()),
            E_FAIL);
}

// A clone is made by the server: it has a generated name and is removed with the server.
TEST_F(ServerTest, ClonesAreTheServersGroups) {
  ComPtr<IOPCItemMgt> group;
  ASSERT_EQ(AddGroup(u"Original", &group), S_OK);
  ASSERT_EQ(AddItems(group.Get(), {{u"Plant.Count", 1}, {u"Plant.Level", 2}}).hr, S_OK);
  ComPtr<IUnknown> clone;
  ASSERT_EQ(As<IOPCGroupStateMgt>(group.Get())
                ->CloneGroup(nullptr, IID_IOPCItemMgt, clone.ReleaseAndGetAddressOf()),
            S_OK);
  EXPECT_EQ(Names(), (std::vector<WString>{u"$Group_1", u"Original"}));
  server->RemoveAllGroups();
  EXPECT_EQ(As<IOPCItemMgt>(clone.Get())->CreateEnumerator(IID_IEnumOPCItemAttributes, nullptr),
            E_FAIL);
}

// Every call counts on its process counter; the group's calls count through the server.
TEST_F(ServerTest, CallsAreCounted) {
  ProcessCounterRef addGroup("OPCServer_IOPCServer_AddGroup");
  ProcessCounterRef getLocale("OPCServer_IOPCCommon_GetLocaleID");
  ProcessCounterRef addItems("OPCGroup_IOPCItemMgt_AddItems");
  const LONGLONG before[] = {addGroup.Value(), getLocale.Value(), addItems.Value()};
  ComPtr<IOPCItemMgt> group;
  ASSERT_EQ(AddGroup(u"Counted", &group), S_OK);
  LCID lcid = 0;
  ASSERT_EQ(server->GetLocaleID(&lcid), S_OK);
  ASSERT_EQ(AddItems(group.Get(), {{u"Plant.Count", 1}}).hr, S_OK);
  EXPECT_EQ(addGroup.Value() - before[0], 1);
  EXPECT_EQ(getLocale.Value() - before[1], 1);
  EXPECT_EQ(addItems.Value() - before[2], 1);
}

// An internal server keeps no lock on the process; the module lock count is the client servers'.
TEST_F(ServerTest, InternalServersTakeNoModuleLock) {
  const LONG before = GetModuleLockCount();
  ComPtr<COPCInternalServer> another;
  ASSERT_EQ(CreateComObject(&another), S_OK);
  ASSERT_EQ(another->Initialize(engine.scanner.Get(), engine.server->settings), S_OK);
  EXPECT_EQ(GetModuleLockCount(), before);
}

// --- Shutdown ---

class ShutdownSink : public ComObject<IOPCShutdown> {
 public:
  std::function<HRESULT(LPCWSTR)> inside;
  std::vector<WString> reasons;
  HRESULT ShutdownRequest(LPCWSTR szReason) override {
    reasons.emplace_back(WideView(szReason));
    return inside ? inside(szReason) : S_OK;
  }
};

DWORD AdviseShutdown(IUnknown* server, IUnknown* sink) {
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  if (FAILED(As<IConnectionPointContainer>(server)->FindConnectionPoint(
          IID_IOPCShutdown, point.ReleaseAndGetAddressOf())) ||
      FAILED(point->Advise(sink, &cookie))) {
    return 0;
  }
  return cookie;
}

// Every advised sink hears the reason; one that fails does not keep the others from it, and one
// that calls the server back from inside (here: removes its group, unadvises itself, asks the
// status of its groups) gets its answers.
TEST_F(ServerTest, ShutdownRequestReachesEverySinkAndSinksMayCallBack) {
  EXPECT_EQ(server->ShutdownRequest(u"Service being stopped"), S_FALSE);
  ComPtr<IOPCItemMgt> group;
  OPCHANDLE handle = 0;
  ASSERT_EQ(AddGroup(u"Held", &group, &handle), S_OK);
  ComPtr<ShutdownSink> failing, calling, last;
  ASSERT_EQ(CreateComObject(&failing), S_OK);
  ASSERT_EQ(CreateComObject(&calling), S_OK);
  ASSERT_EQ(CreateComObject(&last), S_OK);
  failing->inside = [](LPCWSTR) { return E_FAIL; };
  DWORD callingCookie = 0;
  std::vector<HRESULT> answers;
  calling->inside = [&](LPCWSTR) {
    group.Reset();
    answers.push_back(server->RemoveGroup(handle, FALSE));
    ComPtr<IConnectionPoint> point;
    (void)server->FindConnectionPoint(IID_IOPCShutdown, point.ReleaseAndGetAddressOf());
    answers.push_back(point->Unadvise(callingCookie));
    ComPtr<IUnknown> none;
    answers.push_back(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown,
                                                    none.ReleaseAndGetAddressOf()));
    return S_OK;
  };
  ASSERT_NE(AdviseShutdown(server->GetUnknown(), failing.Get()), 0u);
  callingCookie = AdviseShutdown(server->GetUnknown(), calling.Get());
  ASSERT_NE(callingCookie, 0u);
  ASSERT_NE(AdviseShutdown(server->GetUnknown(), last.Get()), 0u);

  EXPECT_EQ(server->ShutdownRequest(u"Service being shutdown"), S_OK);
  for (ShutdownSink* sink : {failing.Get(), calling.Get(), last.Get()}) {
    ASSERT_EQ(sink->reasons.size(), 1u);
    EXPECT_EQ(sink->reasons[0], u"Service being shutdown");
  }
  EXPECT_EQ(answers, (std::vector<HRESULT>{S_OK, S_OK, S_FALSE}));
  EXPECT_EQ(server->ShutdownRequest(u"again"), S_OK);
  EXPECT_EQ(calling->reasons.size(), 1u) << "unadvised from inside its call";
  EXPECT_EQ(last->reasons.size(), 2u);
}

// --- Error texts ---

// The event server's view of the common part.
class EventCommon : public ComObject<COPCCommon> {
 public:
  EventCommon() { SetServerKind(OPCTK_SERVER_KIND_AE); }
};

TEST(OPCCommonTest, ASharedCodeHasTheTextOfEachKindOfServer) {
  struct Case {
    HRESULT code;
    DWORD kind;
    HRESULT result;
    const char16_t* text;
  };
  const Case cases[] = {
      {OPC_E_INVALID_PID, OPCTK_SERVER_KIND_DA, S_OK,
       u"The server does not recognize the passed property ID."},
      {OPC_E_INVALIDBRANCHNAME, OPCTK_SERVER_KIND_AE, S_OK,
       u"The string was not recognized as an area name."},
      {OPC_S_INUSE, OPCTK_SERVER_KIND_AE, S_OK,
       u"The operation cannot be completed because the object still has references that exist."},
      {OPC_S_ALREADYACKED, OPCTK_SERVER_KIND_DA, S_OK,
       u"The condition has already been acknowleged."},
      {E_INVALIDARG, OPCTK_SERVER_KIND_AE, S_OK, u"The parameter is incorrect."},
      {MakeHResult(0x8004ABCD), OPCTK_SERVER_KIND_DA, E_FAIL, nullptr},
  };
  ComPtr<EventCommon> events;
  ASSERT_EQ(CreateComObject(&events), S_OK);
  for (const Case& c : cases) {
    WString text;
    EXPECT_EQ(OPCErrorText(c.code, c.kind, &text), c.result) << std::hex << c.code;
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text);
    }
    if (c.kind != OPCTK_SERVER_KIND_AE) continue;
    LPWSTR fromInterface = nullptr;
    ASSERT_EQ(events->GetErrorString(c.code, &fromInterface), c.result);
    EXPECT_EQ(WideView(fromInterface), c.text);
    CoTaskMemFree(fromInterface);
  }
}

}  // namespace
