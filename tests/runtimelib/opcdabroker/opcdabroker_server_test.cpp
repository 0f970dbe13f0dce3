// The server object's interfaces through the broker, against the recording server in another
// process (testpeer.h): every argument reaches the object as the client passed it (the server
// records each call as text), and every result, record and out-pointer comes back as the object
// left it, NULL kept apart from empty, out-pointers NULL on failure.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/broker/broker.h"
#include "platform/com/taskmem.h"
#include "runtimelib/opcda.h"
#include "runtimelib/opcserver.h"
#include "tests/runtimelib/opcdabroker/peer_server.h"

namespace {

// A pointer value no call may leave behind.
template <class T>
T* Garbage() {
  // The address 1 is not NULL, so a test that finds NULL in the out-pointer afterwards knows the
  // call itself wrote it rather than leaving the caller's value in place.
  return reinterpret_cast<T*>(uintptr_t{0x1});
}

// The expected texts build riid with this helper, so they compare equal to the recording server's
// text only if both sides format an interface ID the same way.
std::string Guid(REFIID iid) { return GuidToString(iid); }

// Strings handed out in task memory, taken over and freed.
std::vector<std::u16string> TakeStrings(LPWSTR* strings, DWORD count) {
  // Copies each string and then frees it, and finally frees the array itself. This is the
  // ownership a caller takes over for a task-memory string array. count must match the array's
  // real length.
  std::vector<std::u16string> out;
  for (DWORD i = 0; i < count; ++i) {
    // A NULL entry becomes the text "(null)", so the expected vectors can tell a NULL string from
    // an empty one.
    out.push_back(strings[i] == nullptr ? u"(null)" : std::u16string(WideView(strings[i])));
    CoTaskMemFree(strings[i]);
  }
  CoTaskMemFree(strings);
  return out;
}

std::u16string TakeString(LPWSTR text) {
  // As TakeStrings for one string: NULL reads as "(null)" and an empty string stays empty.
  // CoTaskMemFree accepts NULL, so the string is freed in every case.
  std::u16string out = text == nullptr ? u"(null)" : std::u16string(WideView(text));
  CoTaskMemFree(text);
  return out;
}

// Each test gets a fresh peer process and a proxy to its recording server. Tests check arguments
// through LastCall() and check results through the out-values.
class OPCServerBrokerTest : public ::testing::Test {
 protected:
  // Runs once before any test in the suite, so the peer's interfaces are known to this process
  // before the first proxy is made.
  static void SetUpTestSuite() { RegisterTestPeerInterfaces(); }
  void SetUp() override {
    // ASSERT in SetUp stops the test before its body when the peer cannot start or hand out its
    // server.
    ASSERT_TRUE(m_Server.Start());
    ASSERT_EQ(m_Server.CreateServer(&m_OPC), S_OK);
  }
  void TearDown() override {
    // Releases the proxy while the peer still runs, before it is stopped.
    m_OPC = nullptr;
    // A test that has already stopped the peer itself is not stopped a second time. A clean stop
    // must exit with code 0.
    if (m_Server.Process().Pid() > 0) {
      EXPECT_EQ(m_Server.Stop(), 0);
    }
  }
  template <class I>
  ComPtr<I> As() {
    ComPtr<I> out;
    EXPECT_EQ(m_OPC.As(&out), S_OK);
    return out;
  }
  // The recording server's text of the most recent call it received. It stays unchanged when a
  // call never reaches the object.
  std::string LastCall() const { return m_Server.LastCall(); }

  PeerServer m_Server;
  ComPtr<IOPCServer> m_OPC;
};

// --- IOPCCommon ---

TEST_F(OPCServerBrokerTest, CommonCarriesLocalesErrorTextsAndClientNames) {
  auto common = As<IOPCCommon>();
  ASSERT_TRUE(common);

  // The object refuses this locale, yet the call is still recorded, so the failing HRESULT is the
  // object's own answer and came back unchanged.
  EXPECT_EQ(common->SetLocaleID(0x409), E_INVALIDARG);
  EXPECT_EQ(LastCall(), "SetLocaleID(lcid=0x409)");
  EXPECT_EQ(common->SetLocaleID(0), S_OK);
  // The value is pre-set to something other than 0, so reading 0 afterwards proves the out-value
  // was written.
  LCID lcid = 0xDEAD;
  EXPECT_EQ(common->GetLocaleID(&lcid), S_OK);
  EXPECT_EQ(lcid, 0u);
  // A NULL out-pointer reaches the object as NULL, which answers as it would in process.
  EXPECT_EQ(common->GetLocaleID(nullptr), E_INVALIDARG);
  EXPECT_EQ(LastCall(), "GetLocaleID(pdwLcid=NULL)");

  DWORD count = 0;
  LCID* lcids = nullptr;
  // Two locales come back in one task-memory array, which the caller frees.
  ASSERT_EQ(common->QueryAvailableLocaleIDs(&count, &lcids), S_OK);
  ASSERT_EQ(count, 2u);
  ASSERT_NE(lcids, nullptr);
  EXPECT_EQ(lcids[0], 0x800u);
  EXPECT_EQ(lcids[1], 0u);
  CoTaskMemFree(lcids);
  // The count pointer is NULL here, so the object fails. The array out-pointer, pre-set to
  // garbage, must come back NULL. The record shows NULL for the missing pointer and "out" for the
  // present one.
  lcids = Garbage<LCID>();
  EXPECT_EQ(common->QueryAvailableLocaleIDs(nullptr, &lcids), E_INVALIDARG);
  EXPECT_EQ(lcids, nullptr);
  EXPECT_EQ(LastCall(), "QueryAvailableLocaleIDs(pdwCount=NULL, pdwLcid=out)");

  LPWSTR text = nullptr;
  // The recording server answers with "Text of " and the code in hex.
  ASSERT_EQ(common->GetErrorString(OPC_E_UNKNOWNITEMID, &text), S_OK);
  EXPECT_EQ(TakeString(text), u"Text of 0xc0040007");
  // An unknown code fails with E_FAIL, and the string out-pointer is cleared.
  text = Garbage<OLECHAR>();
  EXPECT_EQ(common->GetErrorString(0x12345678, &text), E_FAIL);
  EXPECT_EQ(text, nullptr);

  struct NameCase {
    LPCWSTR name;
    const char* recorded;
  };
  // NULL, empty and non-ASCII names are each recorded differently. So NULL stays apart from empty
  // across the wire, and non-ASCII characters survive into the recorded text.
  for (const NameCase& c :
       {NameCase{nullptr, "SetClientName(name=NULL)"}, NameCase{u"", "SetClientName(name=\"\")"},
        NameCase{u"Klïent ☃", "SetClientName(name=\"Klïent ☃\")"}}) {
    EXPECT_EQ(common->SetClientName(c.name), S_OK);
    EXPECT_EQ(LastCall(), c.recorded);
  }
}

// --- IOPCServer ---

TEST_F(OPCServerBrokerTest, AddGroupCarriesEveryArgumentAndHandsOutTheInterfaceAskedFor) {
  // Time bias and deadband are passed by pointer, and the record shows the values they point at,
  // not merely that they were present.
  LONG bias = -60;
  FLOAT deadband = 12.5f;
  OPCHANDLE handle = 0;
  DWORD revised = 0;
  ComPtr<IOPCCommon> group;
  // OPC_S_UNSUPPORTEDRATE is a success code, so the out-values are filled: the object hands back
  // handle 0x107 and a revised rate of 50 for the requested rate of 0.
  EXPECT_EQ(
      m_OPC->AddGroup(u"Grüppe", TRUE, 0, 7, &bias, &deadband, 0x800, &handle, &revised,
                      IID_IOPCCommon, reinterpret_cast<IUnknown**>(group.ReleaseAndGetAddressOf())),
      OPC_S_UNSUPPORTEDRATE);
  // Every argument appears in call order. Present out-pointers read "out", and riid is the
  // interface the caller asked for.
  EXPECT_EQ(LastCall(),
            "AddGroup(name=\"Grüppe\", active=1, rate=0, client=7, timeBias=-60, deadband=12.5, "
            "lcid=0x800, phServerGroup=out, pRevisedUpdateRate=out, riid=" +
                Guid(IID_IOPCCommon) + ", ppUnk=out)");
  EXPECT_EQ(handle, 0x107u);
  EXPECT_EQ(revised, 50u);
  ASSERT_TRUE(group);
  // The object handed out (here the server itself) keeps its identity across the wire.
  EXPECT_TRUE(IsSameObject(group.Get(), m_OPC.Get()));
  // The handed-out pointer is a working proxy: a call through it reaches the same recording
  // server.
  EXPECT_EQ(group->SetClientName(u"via the group"), S_OK);

  // Optional pointers left out, a NULL name apart from an empty one.
  ComPtr<IUnknown> unknown;
  // The three optional pointers (time bias, deadband and revised rate) are NULL and are recorded
  // as NULL, while the object still succeeds.
  EXPECT_EQ(m_OPC->AddGroup(nullptr, FALSE, 100, 1, nullptr, nullptr, 0, &handle, nullptr,
                            IID_IUnknown, unknown.ReleaseAndGetAddressOf()),
            S_OK);
  EXPECT_EQ(LastCall(),
            "AddGroup(name=NULL, active=0, rate=100, client=1, timeBias=NULL, deadband=NULL, "
            "lcid=0x0, phServerGroup=out, pRevisedUpdateRate=NULL, riid=" +
                Guid(IID_IUnknown) + ", ppUnk=out)");
  EXPECT_TRUE(IsSameObject(unknown.Get(), m_OPC.Get()));
  EXPECT_EQ(m_OPC->AddGroup(u"", FALSE, 100, 1, nullptr, nullptr, 0, &handle, nullptr, IID_IUnknown,
                            unknown.ReleaseAndGetAddressOf()),
            S_OK);
  // An empty name stays an empty string in the record and does not become NULL.
  EXPECT_NE(LastCall().find("name=\"\","), std::string::npos) << LastCall();

  // A failure leaves every out-pointer as the object did: cleared.
  handle = 0xDEAD;
  revised = 0xBEEF;
  IUnknown* raw = Garbage<IUnknown>();
  // The duplicate-name failure must zero the handle and the revised rate and clear the interface
  // pointer, overwriting the non-zero values set just before.
  EXPECT_EQ(m_OPC->AddGroup(u"dup", TRUE, 100, 1, nullptr, nullptr, 0, &handle, &revised,
                            IID_IUnknown, &raw),
            OPC_E_DUPLICATENAME);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(revised, 0u);
  EXPECT_EQ(raw, nullptr);
  // A NULL ppUnk reaches the object as NULL, and the object answers E_INVALIDARG.
  EXPECT_EQ(m_OPC->AddGroup(u"G", TRUE, 100, 1, nullptr, nullptr, 0, &handle, &revised,
                            IID_IUnknown, nullptr),
            E_INVALIDARG);
  EXPECT_NE(LastCall().find("ppUnk=NULL"), std::string::npos) << LastCall();

  // An interface the object lacks is its own answer; one that cannot cross is refused before the
  // object is asked, so that it makes nothing it could not hand out.
  raw = Garbage<IUnknown>();
  // The object lacks IOPCItemMgt. Its E_NOINTERFACE comes back, and the record includes this IID,
  // so the object was asked.
  EXPECT_EQ(m_OPC->AddGroup(u"G", TRUE, 100, 1, nullptr, nullptr, 0, &handle, &revised,
                            IID_IOPCItemMgt, &raw),
            E_NOINTERFACE);
  EXPECT_EQ(raw, nullptr);
  // The record is saved so the next call can be shown never to reach the object.
  const std::string before = LastCall();
  EXPECT_NE(before.find(Guid(IID_IOPCItemMgt)), std::string::npos) << before;
  raw = Garbage<IUnknown>();
  EXPECT_EQ(m_OPC->AddGroup(u"Never", TRUE, 100, 1, nullptr, nullptr, 0, &handle, &revised,
                            IOPCTKServer::kIID, &raw),
            E_NOINTERFACE);
  EXPECT_EQ(raw, nullptr);
  // The record is still the one from the previous call, so the object was never called for
  // IOPCTKServer.
  EXPECT_EQ(LastCall(), before);
}

TEST_F(OPCServerBrokerTest, ServerStatusErrorTextsGroupsByNameAndRemoval) {
  OPCSERVERSTATUS* status = nullptr;
  // Every status field comes back as the object set it, including the reserved word and a
  // bandwidth of all ones. The times are compared as ticks through FileTimeToTicks.
  ASSERT_EQ(m_OPC->GetStatus(&status), S_OK);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(FileTimeToTicks(status->ftStartTime), 1111u);
  EXPECT_EQ(FileTimeToTicks(status->ftCurrentTime), 2222u);
  EXPECT_EQ(FileTimeToTicks(status->ftLastUpdateTime), 3333u);
  EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
  EXPECT_EQ(status->dwGroupCount, 4u);
  EXPECT_EQ(status->dwBandWidth, 0xFFFFFFFFu);
  EXPECT_EQ(status->wMajorVersion, 3);
  EXPECT_EQ(status->wMinorVersion, 20);
  EXPECT_EQ(status->wBuildNumber, 7);
  EXPECT_EQ(status->wReserved, 9);
  EXPECT_EQ(TakeString(status->szVendorInfo), u"Orvane ZudaraVid, Tëst");
  // The vendor string and the structure are separate task-memory blocks: TakeString freed the
  // string, and this frees the structure.
  CoTaskMemFree(status);
  // A NULL out-pointer reaches the object as NULL, as the recorded text shows.
  EXPECT_EQ(m_OPC->GetStatus(nullptr), E_INVALIDARG);
  EXPECT_EQ(LastCall(), "GetStatus(ppServerStatus=NULL)");

  LPWSTR text = nullptr;
  // The locale argument is carried to the object along with the error code. The result follows the
  // same "Text of" form as the IOPCCommon call.
  ASSERT_EQ(m_OPC->GetErrorString(OPC_S_INUSE, 0x407, &text), S_OK);
  EXPECT_EQ(TakeString(text), u"Text of 0x4000f");
  EXPECT_EQ(LastCall(), "GetErrorString(error=0x4000f, locale=0x407, ppString=out)");

  ComPtr<IOPCServer> found;
  ASSERT_EQ(m_OPC->GetGroupByName(u"Known", IID_IOPCServer,
                                  reinterpret_cast<IUnknown**>(found.ReleaseAndGetAddressOf())),
            S_OK);
  // Pointer equality, not just COM identity: the broker reuses the existing proxy for a remote
  // object it already knows.
  EXPECT_EQ(found.Get(), m_OPC.Get());  // the same remote object is the same proxy
  IUnknown* raw = Garbage<IUnknown>();
  // For an unknown name the object fails, and the pre-set pointer is cleared.
  EXPECT_EQ(m_OPC->GetGroupByName(u"Other", IID_IOPCServer, &raw), E_INVALIDARG);
  EXPECT_EQ(raw, nullptr);

  struct RemoveCase {
    OPCHANDLE handle;
    BOOL force;
    HRESULT expected;
  };
  // Without force, a group in use answers OPC_S_INUSE, which is a success code. With force it is
  // removed. Another handle is invalid. Each call's record shows the handle in hex and the BOOL as
  // 0 or 1.
  for (const RemoveCase& c : {RemoveCase{0x101, FALSE, OPC_S_INUSE}, RemoveCase{0x101, TRUE, S_OK},
                              RemoveCase{0x102, TRUE, OPC_E_INVALIDHANDLE}}) {
    EXPECT_EQ(m_OPC->RemoveGroup(c.handle, c.force), c.expected);
    EXPECT_EQ(LastCall(),
              "RemoveGroup(group=" + std::string(c.handle == 0x101 ? "0x101" : "0x102") +
                  ", force=" + std::to_string(c.force) + ")");
  }
}

TEST_F(OPCServerBrokerTest, GroupEnumeratorsOfStringsAndObjects) {
  ComPtr<IEnumString> names;
  ASSERT_EQ(
      m_OPC->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString,
                                   reinterpret_cast<IUnknown**>(names.ReleaseAndGetAddressOf())),
      S_OK);
  // Asking for five names when three exist gives S_FALSE with a count of 3. The count was pre-set
  // to 99 so that the write is proven.
  LPOLESTR strings[5] = {};
  ULONG fetched = 99;
  EXPECT_EQ(names->Next(5, strings, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  std::vector<std::u16string> got;
  for (ULONG i = 0; i < fetched; ++i) got.push_back(TakeString(strings[i]));
  EXPECT_EQ(got, (std::vector<std::u16string>{u"$Group_1", u"Zwei", u""}));
  // The fourth slot stays NULL, so no more than the fetched number of entries was written.
  EXPECT_EQ(strings[3], nullptr);
  // An exhausted enumerator gives S_FALSE and a count of 0.
  EXPECT_EQ(names->Next(1, strings, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  // Reset followed by Skip(1) leaves the enumerator at the second name, which the next fetch then
  // checks.
  EXPECT_EQ(names->Reset(), S_OK);
  EXPECT_EQ(names->Skip(1), S_OK);
  // One element without a count, as the enumerator rules allow.
  ASSERT_EQ(names->Next(1, strings, nullptr), S_OK);
  EXPECT_EQ(TakeString(strings[0]), u"Zwei");
  // Asking for more than one element without a count pointer is refused.
  EXPECT_EQ(names->Next(2, strings, nullptr), E_INVALIDARG);
  ComPtr<IEnumString> clone;
  // The clone starts where the original stood, after "Zwei", so its first element is the empty
  // name.
  ASSERT_EQ(names->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(clone->Next(1, strings, &fetched), S_OK);
  EXPECT_EQ(TakeString(strings[0]), u"");
  // Skipping past the end answers S_FALSE.
  EXPECT_EQ(names->Skip(5), S_FALSE);

  ComPtr<IEnumUnknown> objects;
  ASSERT_EQ(
      m_OPC->CreateGroupEnumerator(OPC_ENUM_PRIVATE, IID_IEnumUnknown,
                                   reinterpret_cast<IUnknown**>(objects.ReleaseAndGetAddressOf())),
      S_OK);
  IUnknown* elements[3] = {};
  // The private scope lists two objects, so asking for three gives S_FALSE and a count of 2.
  ASSERT_EQ(objects->Next(3, elements, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  ComPtr<IUnknown> first, second;
  // Attach takes over the references that Next handed out, so the ComPtrs release them.
  first.Attach(elements[0]);
  second.Attach(elements[1]);
  EXPECT_TRUE(IsSameObject(first.Get(), m_OPC.Get()));
  // The second object is a different remote object, and a call through it is still recorded by the
  // same peer.
  EXPECT_FALSE(IsSameObject(second.Get(), m_OPC.Get()));
  ComPtr<IOPCCommon> other;
  ASSERT_EQ(second.As(&other), S_OK);
  EXPECT_EQ(other->SetClientName(u"second"), S_OK);
  EXPECT_EQ(LastCall(), "SetClientName(name=\"second\")");

  IUnknown* raw = Garbage<IUnknown>();
  // For the public scope the object answers S_FALSE with no enumerator, and the pre-set pointer is
  // cleared. The record shows the scope as its numeric value.
  EXPECT_EQ(m_OPC->CreateGroupEnumerator(OPC_ENUM_PUBLIC, IID_IEnumString, &raw), S_FALSE);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(LastCall(),
            "CreateGroupEnumerator(scope=5, riid=" + Guid(IID_IEnumString) + ", ppUnk=out)");
}

TEST_F(OPCServerBrokerTest, PublicGroupsAreNotImplemented) {
  auto publicGroups = As<IOPCServerPublicGroups>();
  ASSERT_TRUE(publicGroups);
  IUnknown* raw = Garbage<IUnknown>();
  // Both methods answer E_NOTIMPL from the object itself: the record shows that RemovePublicGroup
  // reached it.
  EXPECT_EQ(publicGroups->GetPublicGroupByName(u"P", IID_IOPCItemMgt, &raw), E_NOTIMPL);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(publicGroups->RemovePublicGroup(3, TRUE), E_NOTIMPL);
  EXPECT_EQ(LastCall(), "RemovePublicGroup(group=0x3, force=1)");
}

// --- Browsing and properties ---

TEST_F(OPCServerBrokerTest, BrowseServerAddressSpace) {
  auto browse = As<IOPCBrowseServerAddressSpace>();
  ASSERT_TRUE(browse);
  OPCNAMESPACETYPE type = OPC_NS_FLAT;
  EXPECT_EQ(browse->QueryOrganization(&type), S_OK);
  EXPECT_EQ(type, OPC_NS_HIERARCHIAL);
  // A NULL out-pointer is refused.
  EXPECT_EQ(browse->QueryOrganization(nullptr), E_INVALIDARG);

  struct PositionCase {
    OPCBROWSEDIRECTION direction;
    LPCWSTR text;
    HRESULT expected;
    const char* recorded;
  };
  // Direction 7 lies outside the enumeration, yet it reaches the object unchanged, where the
  // object refuses it. NULL and empty text are recorded differently.
  for (const PositionCase& c :
       {PositionCase{OPC_BROWSE_DOWN, u"Plant", S_OK,
                     "ChangeBrowsePosition(direction=2, text=\"Plant\")"},
        PositionCase{OPC_BROWSE_TO, nullptr, S_OK, "ChangeBrowsePosition(direction=3, text=NULL)"},
        PositionCase{static_cast<OPCBROWSEDIRECTION>(7), u"", E_INVALIDARG,
                     "ChangeBrowsePosition(direction=7, text=\"\")"}}) {
    EXPECT_EQ(browse->ChangeBrowsePosition(c.direction, c.text), c.expected);
    EXPECT_EQ(LastCall(), c.recorded);
  }

  ComPtr<IEnumString> ids;
  // The type, filter, VARTYPE and rights reach the object, and the record shows VT_R8 as vt=0x5.
  ASSERT_EQ(
      browse->BrowseOPCItemIDs(OPC_LEAF, u"Pl*", VT_R8, OPC_READABLE, ids.ReleaseAndGetAddressOf()),
      S_OK);
  EXPECT_EQ(LastCall(),
            "BrowseOPCItemIDs(type=2, criteria=\"Pl*\", vt=0x5, rights=1, ppIEnumString=out)");
  LPOLESTR strings[3] = {};
  ULONG fetched = 0;
  // Exactly three IDs exist, so asking for three gives S_OK. The third ID checks that non-ASCII
  // text comes back intact.
  ASSERT_EQ(ids->Next(3, strings, &fetched), S_OK);
  std::vector<std::u16string> got;
  for (ULONG i = 0; i < fetched; ++i) got.push_back(TakeString(strings[i]));
  EXPECT_EQ(got, (std::vector<std::u16string>{u"Plant.Level", u"Plant.Count", u"Ünïcode ☃"}));

  LPWSTR itemID = nullptr;
  // GetItemID takes a non-const string, so a writable array is passed.
  OLECHAR level[] = u"Level";
  ASSERT_EQ(browse->GetItemID(level, &itemID), S_OK);
  EXPECT_EQ(TakeString(itemID), u"Root.Level");
  itemID = Garbage<OLECHAR>();
  // A NULL data ID fails, and the string out-pointer is cleared. The record still shows the call
  // with dataID=NULL.
  EXPECT_EQ(browse->GetItemID(nullptr, &itemID), E_INVALIDARG);
  EXPECT_EQ(itemID, nullptr);
  EXPECT_EQ(LastCall(), "GetItemID(dataID=NULL, szItemID=out)");

  ComPtr<IEnumString> paths;
  IEnumString* rawPaths = Garbage<IEnumString>();
  // The object's E_NOTIMPL comes back, and the pre-set enumerator pointer is cleared.
  EXPECT_EQ(browse->BrowseAccessPaths(u"Plant.Level", &rawPaths), E_NOTIMPL);
  EXPECT_EQ(rawPaths, nullptr);
}

TEST_F(OPCServerBrokerTest, ItemPropertiesWithPerItemErrors) {
  auto properties = As<IOPCItemProperties>();
  ASSERT_TRUE(properties);
  OLECHAR itemID[] = u"Plant.Level";
  DWORD count = 0;
  DWORD* ids = nullptr;
  LPWSTR* descriptions = nullptr;
  VARTYPE* types = nullptr;
  // Three properties come back, with IDs, descriptions and types in parallel task-memory arrays.
  // VT_VARIANT survives as a type code.
  ASSERT_EQ(properties->QueryAvailableProperties(itemID, &count, &ids, &descriptions, &types),
            S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::vector<DWORD>(ids, ids + 3), (std::vector<DWORD>{1, 2, 5007}));
  EXPECT_EQ(std::vector<VARTYPE>(types, types + 3),
            (std::vector<VARTYPE>{VT_I2, VT_VARIANT, VT_UI4}));
  // A NULL description stays apart from an empty one.
  EXPECT_EQ(TakeStrings(descriptions, 3),
            (std::vector<std::u16string>{u"Item Canonical DataType", u"", u"(null)"}));
  // TakeStrings freed only the descriptions. The ID and type arrays are separate blocks.
  CoTaskMemFree(ids);
  CoTaskMemFree(types);

  OLECHAR unknown[] = u"Unknown";
  // Every out-value is pre-set, and after OPC_E_UNKNOWNITEMID the count is 0 and all three arrays
  // are NULL.
  count = 9;
  ids = Garbage<DWORD>();
  descriptions = Garbage<LPWSTR>();
  types = Garbage<VARTYPE>();
  EXPECT_EQ(properties->QueryAvailableProperties(unknown, &count, &ids, &descriptions, &types),
            OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(descriptions, nullptr);
  EXPECT_EQ(types, nullptr);

  DWORD asked[] = {1, 2, 999};
  VARIANT* values = nullptr;
  HRESULT* errors = nullptr;
  // One invalid property ID among three makes the whole call S_FALSE, with per-entry errors. The
  // ID array reaches the object in order.
  ASSERT_EQ(properties->GetItemProperties(itemID, 3, asked, &values, &errors), S_FALSE);
  EXPECT_EQ(LastCall(),
            "GetItemProperties(itemID=\"Plant.Level\", count=3, ids=[1,2,999], ppvData=out, "
            "ppErrors=out)");
  EXPECT_EQ(values[0].vt, VT_I4);
  EXPECT_EQ(values[0].lVal, 10);
  ASSERT_EQ(values[1].vt, VT_BSTR);
  EXPECT_EQ(BStrView(values[1].bstrVal), u"zwei");
  // The failed entry's value comes back VT_EMPTY.
  EXPECT_EQ(values[2].vt, VT_EMPTY);
  EXPECT_EQ(std::vector<HRESULT>(errors, errors + 3),
            (std::vector<HRESULT>{S_OK, S_OK, OPC_E_INVALID_PID}));
  // Each VARIANT is cleared before the array is freed, because the BSTR in the second one is a
  // separate allocation.
  for (int i = 0; i < 3; ++i) (void)VariantClear(&values[i]);
  CoTaskMemFree(values);
  CoTaskMemFree(errors);

  // No properties asked: empty arrays come back, not NULL ones; a NULL ID array reaches the
  // object as NULL.
  ASSERT_EQ(properties->GetItemProperties(itemID, 0, nullptr, &values, &errors), S_OK);
  EXPECT_NE(values, nullptr);
  EXPECT_NE(errors, nullptr);
  CoTaskMemFree(values);
  CoTaskMemFree(errors);
  // The record shows ids=NULL, so the NULL array was not replaced by an empty one.
  EXPECT_EQ(
      LastCall(),
      "GetItemProperties(itemID=\"Plant.Level\", count=0, ids=NULL, ppvData=out, ppErrors=out)");
  values = Garbage<VARIANT>();
  errors = Garbage<HRESULT>();
  // A NULL error pointer makes the object fail, and the value array out-pointer is cleared.
  EXPECT_EQ(properties->GetItemProperties(itemID, 3, asked, &values, nullptr), E_INVALIDARG);
  EXPECT_EQ(values, nullptr);

  LPWSTR* newIDs = nullptr;
  // For the invalid property the looked-up ID is NULL, which TakeStrings reads as "(null)".
  ASSERT_EQ(properties->LookupItemIDs(itemID, 3, asked, &newIDs, &errors), S_FALSE);
  EXPECT_EQ(TakeStrings(newIDs, 3),
            (std::vector<std::u16string>{u"Plant.Level.p1", u"Plant.Level.p2", u"(null)"}));
  EXPECT_EQ(std::vector<HRESULT>(errors, errors + 3),
            (std::vector<HRESULT>{S_OK, S_OK, OPC_E_INVALID_PID}));
  CoTaskMemFree(errors);
}

// Frees one item's properties as a client does.
void FreeProperties(OPCITEMPROPERTIES& item) {
  // Frees each property's two strings and its VARIANT, then the array. With no properties the loop
  // does nothing, and CoTaskMemFree(NULL) is harmless.
  for (DWORD i = 0; i < item.dwNumProperties; ++i) {
    CoTaskMemFree(item.pItemProperties[i].szItemID);
    CoTaskMemFree(item.pItemProperties[i].szDescription);
    (void)VariantClear(&item.pItemProperties[i].vValue);
  }
  CoTaskMemFree(item.pItemProperties);
}

TEST_F(OPCServerBrokerTest, BrowseWithPropertiesAndContinuationPoints) {
  auto browse = As<IOPCBrowse>();
  ASSERT_TRUE(browse);

  LPWSTR items[] = {const_cast<LPWSTR>(u"Plant.Level"), const_cast<LPWSTR>(u"Unknown")};
  DWORD ids[] = {5, 999};
  OPCITEMPROPERTIES* properties = nullptr;
  // The item-level results differ: the unknown item gets OPC_E_UNKNOWNITEMID with no properties,
  // and the overall answer is S_FALSE.
  ASSERT_EQ(browse->GetProperties(2, items, TRUE, 2, ids, &properties), S_FALSE);
  EXPECT_EQ(LastCall(),
            "GetProperties(count=2, itemIDs=[\"Plant.Level\",\"Unknown\"], values=1, "
            "propertyCount=2, ids=[5,999], ppItemProperties=out)");
  ASSERT_NE(properties, nullptr);
  const OPCITEMPROPERTIES& level = properties[0];
  EXPECT_EQ(level.hrErrorID, S_FALSE);
  // Reserved fields cross the wire too, as 77 here and 3 on the property below.
  EXPECT_EQ(level.dwReserved, 77u);
  ASSERT_EQ(level.dwNumProperties, 2u);
  const OPCITEMPROPERTY& five = level.pItemProperties[0];
  EXPECT_EQ(five.vtDataType, VT_I4);
  EXPECT_EQ(five.dwPropertyID, 5u);
  EXPECT_EQ(WideView(five.szItemID), u"Plant.Level#5");
  EXPECT_EQ(WideView(five.szDescription), u"Property 5");
  EXPECT_EQ(five.vValue.vt, VT_I4);
  EXPECT_EQ(five.vValue.lVal, 5);
  EXPECT_EQ(five.hrErrorID, S_OK);
  EXPECT_EQ(five.dwReserved, 3u);
  const OPCITEMPROPERTY& bad = level.pItemProperties[1];
  // A failed property comes back with NULL strings, not empty ones.
  EXPECT_EQ(bad.hrErrorID, OPC_E_INVALID_PID);
  EXPECT_EQ(bad.szItemID, nullptr);
  EXPECT_EQ(bad.szDescription, nullptr);
  EXPECT_EQ(properties[1].hrErrorID, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(properties[1].dwNumProperties, 0u);
  EXPECT_EQ(properties[1].pItemProperties, nullptr);
  FreeProperties(properties[0]);
  FreeProperties(properties[1]);
  CoTaskMemFree(properties);

  // Page by page: the object replaces the caller's continuation point.
  LPWSTR continuation = nullptr;
  BOOL more = FALSE;
  DWORD count = 0;
  OPCBROWSEELEMENT* elements = nullptr;
  DWORD one[] = {5};
  // The first page: the continuation goes in as NULL and comes back as "page2", with more set.
  // Property values were asked for by ID but not returned, because values is FALSE.
  ASSERT_EQ(browse->Browse(const_cast<LPWSTR>(u"Plant"), &continuation, 10, OPC_BROWSE_FILTER_ALL,
                           const_cast<LPWSTR>(u"*"), nullptr, TRUE, FALSE, 1, one, &more, &count,
                           &elements),
            S_OK);
  EXPECT_EQ(LastCall(),
            "Browse(itemID=\"Plant\", continuation=NULL, max=10, filter=1, nameFilter=\"*\", "
            "vendorFilter=NULL, all=1, values=0, propertyCount=1, ids=[5], pbMoreElements=out, "
            "pdwCount=out, ppBrowseElements=out)");
  ASSERT_NE(continuation, nullptr);
  EXPECT_EQ(WideView(continuation), u"page2");
  EXPECT_TRUE(more);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(WideView(elements[0].szName), u"Level");
  EXPECT_EQ(WideView(elements[0].szItemID), u"Plant.Level");
  EXPECT_EQ(elements[0].dwFlagValue, OPC_BROWSE_ISITEM);
  ASSERT_EQ(elements[0].ItemProperties.dwNumProperties, 1u);
  // Values were not requested, so the property's value is VT_EMPTY.
  EXPECT_EQ(elements[0].ItemProperties.pItemProperties[0].vValue.vt, VT_EMPTY);
  EXPECT_EQ(WideView(elements[1].szName), u"Sub");
  EXPECT_EQ(elements[1].dwFlagValue, OPC_BROWSE_HASCHILDREN);
  EXPECT_EQ(elements[1].dwReserved, 5u);
  // An element without properties has a NULL property array, which FreeProperties accepts.
  EXPECT_EQ(elements[1].ItemProperties.pItemProperties, nullptr);
  // Each element's name, item ID and properties are separate allocations, freed before the element
  // array.
  for (DWORD i = 0; i < count; ++i) {
    CoTaskMemFree(elements[i].szName);
    CoTaskMemFree(elements[i].szItemID);
    FreeProperties(elements[i].ItemProperties);
  }
  CoTaskMemFree(elements);

  // "page2" is passed back in and appears in the record. The object frees it, so the client must
  // not free it as well.
  ASSERT_EQ(browse->Browse(const_cast<LPWSTR>(u"Plant"), &continuation, 10, OPC_BROWSE_FILTER_ALL,
                           nullptr, nullptr, FALSE, FALSE, 0, nullptr, &more, &count, &elements),
            S_OK);
  EXPECT_NE(LastCall().find("continuation=\"page2\""), std::string::npos) << LastCall();
  EXPECT_EQ(continuation, nullptr);  // the last page: the object freed it and left NULL
  EXPECT_FALSE(more);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(WideView(elements[0].szItemID), u"Plant.Flag");
  // This last element has no properties, so only its two strings and the array are freed.
  CoTaskMemFree(elements[0].szName);
  CoTaskMemFree(elements[0].szItemID);
  CoTaskMemFree(elements);

  // Every out-value is pre-set. After E_INVALIDARG, more is FALSE, the count is 0 and the array is
  // NULL.
  more = TRUE;
  count = 5;
  elements = Garbage<OPCBROWSEELEMENT>();
  EXPECT_EQ(browse->Browse(nullptr, nullptr, 0, OPC_BROWSE_FILTER_ALL, nullptr, nullptr, FALSE,
                           FALSE, 0, nullptr, &more, &count, &elements),
            E_INVALIDARG);
  EXPECT_FALSE(more);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(elements, nullptr);
}

// --- Reads and writes by item ID ---

TEST_F(OPCServerBrokerTest, ItemIOReadsAndWritesByItemID) {
  auto io = As<IOPCItemIO>();
  ASSERT_TRUE(io);
  // A valid, an empty and a NULL item ID: the record keeps all three apart.
  LPCWSTR ids[] = {u"Plant.A", u"", nullptr};
  DWORD maxAge[] = {100, 0, 5};
  VARIANT* values = nullptr;
  WORD* qualities = nullptr;
  FILETIME* times = nullptr;
  HRESULT* errors = nullptr;
  ASSERT_EQ(io->Read(3, ids, maxAge, &values, &qualities, &times, &errors), S_FALSE);
  EXPECT_EQ(LastCall(),
            "Read(count=3, itemIDs=[\"Plant.A\",\"\",NULL], maxAge=[100,0,5], ppvValues=out, "
            "ppwQualities=out, ppftTimeStamps=out, ppErrors=out)");
  EXPECT_EQ(values[0].vt, VT_R8);
  EXPECT_EQ(values[0].dblVal, 10.0);
  EXPECT_EQ(values[1].vt, VT_EMPTY);
  EXPECT_EQ(qualities[0], OPC_QUALITY_GOOD);
  EXPECT_EQ(qualities[1], 0);
  EXPECT_EQ(FileTimeToTicks(times[0]), 1000u);
  // The empty ID and the NULL ID both fail with OPC_E_INVALIDITEMID, and the whole call answers
  // S_FALSE.
  EXPECT_EQ(std::vector<HRESULT>(errors, errors + 3),
            (std::vector<HRESULT>{S_OK, OPC_E_INVALIDITEMID, OPC_E_INVALIDITEMID}));
  CoTaskMemFree(values);
  CoTaskMemFree(qualities);
  CoTaskMemFree(times);
  CoTaskMemFree(errors);

  values = Garbage<VARIANT>();
  qualities = Garbage<WORD>();
  times = Garbage<FILETIME>();
  // A NULL error pointer fails the call, and all three other arrays are cleared.
  EXPECT_EQ(io->Read(3, ids, maxAge, &values, &qualities, &times, nullptr), E_INVALIDARG);
  EXPECT_EQ(values, nullptr);
  EXPECT_EQ(qualities, nullptr);
  EXPECT_EQ(times, nullptr);

  OPCITEMVQT vqts[2] = {};
  vqts[0].vDataValue.vt = VT_I4;
  vqts[0].vDataValue.lVal = 42;
  // The first VQT sets the quality and time-stamp flags and both reserved fields. The second
  // leaves every flag at zero, so the record shows q0 and t0.
  vqts[0].bQualitySpecified = TRUE;
  vqts[0].wQuality = OPC_QUALITY_GOOD;
  vqts[0].bTimeStampSpecified = TRUE;
  vqts[0].ftTimeStamp = TicksToFileTime(123456789);
  vqts[0].wReserved = 1;
  vqts[0].dwReserved = 2;
  vqts[1].vDataValue.vt = VT_BSTR;
  vqts[1].vDataValue.bstrVal = SysAllocString(u"text");
  LPCWSTR writeIDs[] = {u"Plant.Count", u"ReadOnly"};
  ASSERT_EQ(io->WriteVQT(2, writeIDs, vqts, &errors), S_FALSE);
  // Each VQT is recorded with its variant type and value, each flag with its value, and the
  // reserved fields as r1/2.
  EXPECT_EQ(LastCall(),
            "WriteVQT(count=2, itemIDs=[\"Plant.Count\",\"ReadOnly\"], "
            "vqts=[{I4:42 q1:0xc0 t1:123456789 r1/2},{BSTR:\"text\" q0:0x0 t0:0 r0/0}], "
            "ppErrors=out)");
  EXPECT_EQ(errors[0], S_OK);
  // The read-only item fails on its own, with OPC_E_BADRIGHTS, while the other item succeeds.
  EXPECT_EQ(errors[1], OPC_E_BADRIGHTS);
  CoTaskMemFree(errors);
  (void)VariantClear(&vqts[1].vDataValue);

  // A value that cannot travel is refused before anything is sent.
  vqts[0].vDataValue.vt = VT_UNKNOWN;
  // The record is saved so that an unchanged record afterwards proves the refused write never
  // reached the object.
  const std::string before = LastCall();
  errors = Garbage<HRESULT>();
  EXPECT_EQ(io->WriteVQT(1, writeIDs, vqts, &errors), DISP_E_BADVARTYPE);
  // The error array out-pointer is cleared even though the refusal happens on this side of the
  // wire.
  EXPECT_EQ(errors, nullptr);
  EXPECT_EQ(LastCall(), before);
}

// --- IPersist, IPersistFile ---

TEST_F(OPCServerBrokerTest, PersistFileForwardsEveryCall) {
  auto file = As<IPersistFile>();
  ASSERT_TRUE(file);
  CLSID clsid{};
  EXPECT_EQ(file->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_RecordingServer);
  // IPersist, queried separately, reports the same class ID. A NULL pointer reaches the object,
  // which answers E_POINTER.
  auto persist = As<IPersist>();
  ASSERT_TRUE(persist);
  clsid = CLSID{};
  EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_RecordingServer);
  EXPECT_EQ(persist->GetClassID(nullptr), E_POINTER);

  EXPECT_EQ(file->IsDirty(), S_FALSE);
  LPOLESTR name = nullptr;
  // Before any Load, the object reports a default name as a success code.
  EXPECT_EQ(file->GetCurFile(&name), S_FALSE);  // a success code with its string
  EXPECT_EQ(TakeString(name), u"*.mdb");
  EXPECT_EQ(file->Load(u"/srv/plant.db", 0x10), S_OK);
  EXPECT_EQ(LastCall(), "Load(fileName=\"/srv/plant.db\", mode=0x10)");
  EXPECT_EQ(file->GetCurFile(&name), S_OK);
  // After Load, the name the object returns is the one just loaded.
  EXPECT_EQ(TakeString(name), u"/srv/plant.db");
  EXPECT_EQ(file->Load(nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(file->Save(u"x", TRUE), E_NOTIMPL);
  EXPECT_EQ(LastCall(), "Save(fileName=\"x\", remember=1)");
  // A NULL file name reaches the object and is recorded as NULL.
  EXPECT_EQ(file->SaveCompleted(nullptr), S_OK);
  EXPECT_EQ(LastCall(), "SaveCompleted(fileName=NULL)");
}

// --- The shutdown call-back ---

class ShutdownSink : public ComObject<IOPCShutdown> {
 public:
  // Called from inside the call-back: the server, which the sink calls back.
  ComPtr<IOPCServer> server;

  // Calls the server from inside the call-back, while the peer's Shutdown is still waiting for
  // this call-back to return. Any status returned is freed: first its string, then the structure.
  HRESULT ShutdownRequest(LPCWSTR szReason) override {
    HRESULT inner = S_OK;
    if (server) {
      OPCSERVERSTATUS* status = nullptr;
      inner = server->GetStatus(&status);
      if (status != nullptr) {
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
      }
    }
    // The same mutex guards the test's later reads of reasons and innerResult.
    std::lock_guard<std::mutex> lock(m_Lock);
    reasons.push_back(szReason == nullptr ? u"(null)" : std::u16string(WideView(szReason)));
    innerResult = inner;
    return S_OK;
  }
  std::mutex m_Lock;
  std::vector<std::u16string> reasons;  // under m_Lock
  HRESULT innerResult = E_FAIL;         // under m_Lock
};

TEST_F(OPCServerBrokerTest, ShutdownCallBackReachesTheClientWhichMayCallTheServerFromInside) {
  auto container = As<IConnectionPointContainer>();
  ASSERT_TRUE(container);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_IOPCShutdown, point.ReleaseAndGetAddressOf()), S_OK);
  IConnectionPoint* none = Garbage<IConnectionPoint>();
  // Only IOPCShutdown has a connection point. Asking for another interface gives
  // CONNECT_E_NOCONNECTION and clears the pre-set pointer.
  EXPECT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, &none), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(none, nullptr);
  IID iid{};
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IOPCShutdown);
  ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(point->GetConnectionPointContainer(back.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(IsSameObject(back.Get(), m_OPC.Get()));
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.ReleaseAndGetAddressOf()), S_OK);
  IConnectionPoint* listed[2] = {};
  ULONG fetched = 0;
  // One connection point exists. The enumerator's entry is the same proxy as the one found by
  // FindConnectionPoint.
  ASSERT_EQ(points->Next(2, listed, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(listed[0], point.Get());  // the same remote object, the same proxy
  // Next handed out a reference, which is released by hand because it is a raw pointer.
  listed[0]->Release();

  ComPtr<ShutdownSink> sink;
  ASSERT_EQ(CreateComObject(&sink), S_OK);
  sink->server = m_OPC;
  DWORD cookie = 0;
  // Advise must hand out a non-zero cookie.
  ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);

  // The advise as the server holds it: this process's own sink comes back as itself.
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.ReleaseAndGetAddressOf()), S_OK);
  CONNECTDATA data[2] = {};
  ASSERT_EQ(connections->Next(2, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  // The advise the server holds carries the same cookie, and its sink pointer is this process's
  // own sink object, not a proxy to a proxy.
  EXPECT_EQ(data[0].dwCookie, cookie);
  EXPECT_TRUE(IsSameObject(data[0].pUnk, sink->GetUnknown()));
  data[0].pUnk->Release();

  DWORD sinks = 0, failures = 0;
  // The peer calls every advised sink: exactly one is called, with no failures. By the time
  // Shutdown returns, the call-back has already run.
  ASSERT_EQ(m_Server.Monitor()->Shutdown(u"Service being stopped", &sinks, &failures), S_OK);
  EXPECT_EQ(sinks, 1u);
  EXPECT_EQ(failures, 0u);
  {
    std::lock_guard<std::mutex> lock(sink->m_Lock);
    EXPECT_EQ(sink->reasons, (std::vector<std::u16string>{u"Service being stopped"}));
    // S_OK here shows that the nested GetStatus call from inside the call-back succeeded.
    EXPECT_EQ(sink->innerResult, S_OK);
  }

  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  // Once the connection is gone, a second Unadvise with the same cookie fails.
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  // After Unadvise, a further shutdown reaches no sink.
  ASSERT_EQ(m_Server.Monitor()->Shutdown(u"again", &sinks, &failures), S_OK);
  EXPECT_EQ(sinks, 0u);
  // Drops the sink's reference to the server before the fixture releases its own.
  sink->server = nullptr;
}

// --- The connection itself ---

TEST_F(OPCServerBrokerTest, CallsAfterTheServerWentFailAndClearTheirOutPointers) {
  auto common = As<IOPCCommon>();
  ASSERT_TRUE(common);
  // Stops the peer first, so the calls below go to a server that is no longer there.
  ASSERT_EQ(m_Server.Stop(), 0);
  OPCHANDLE handle = 0;
  IUnknown* raw = Garbage<IUnknown>();
  // Each call fails with RPC_E_DISCONNECTED and still clears its pre-set out-pointers.
  EXPECT_EQ(m_OPC->AddGroup(u"G", TRUE, 100, 1, nullptr, nullptr, 0, &handle, nullptr, IID_IUnknown,
                            &raw),
            RPC_E_DISCONNECTED);
  EXPECT_EQ(raw, nullptr);
  LPWSTR text = Garbage<OLECHAR>();
  EXPECT_EQ(common->GetErrorString(E_FAIL, &text), RPC_E_DISCONNECTED);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
