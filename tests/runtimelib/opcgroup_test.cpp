// A client's view of a group: item management, the common checks, group state, keep-alive,
// names, clones, public groups and item deadbands, through the OPC interfaces, over a real
// scanner and memory address space whose data items read a test device.
#include "runtimelib/opcgroup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "platform/trace/trace.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace grouptest;
using enginetest::I4;

constexpr DWORD RW = OPC_READABLE | OPC_WRITEABLE;

// A name that cannot clash with anything a test adds.
WString Name(const char* text) { return WString(text, text + std::char_traits<char>::length(text)); }

// Each test starts from a plant in the engine and one active group "G" at 1000 ms, client handle
// 55 and deadband 0. groupHandle receives its server handle. The 55 returns later as hGroup in
// keep-alive callbacks and as a clone's hClientGroup.
class GroupTest : public ::testing::Test {
 protected:
  // A fatal assertion here stops the test body, so every test can use group and the plant's tags
  // without checking for null.
  void SetUp() override {
    ASSERT_TRUE(engine.AddPlant());
    group = engine.AddGroup(u"G", TRUE, 1000, 55, 0.0f, &groupHandle);
    ASSERT_TRUE(group);
  }

  // Returns -1 when engine.Tag finds no tag, so a missing tag is told apart from a tag with no
  // users.
  LONG UsageOf(const WString& itemID) {
    const ComPtr<IOPCTKTag> tag = engine.Tag(itemID);
    LONG count = -1;
    if (tag) (void)tag->GetUsageCount(&count);
    return count;
  }
  // The server handles the group's enumerator lists, in order.
  std::vector<OPCHANDLE> Enumerated(IOPCItemMgt* target) {
    // CreateEnumerator answers S_FALSE with no object for an empty group, so any result but S_OK
    // gives an empty list rather than a null enumerator.
    ComPtr<IUnknown> unknown;
    std::vector<OPCHANDLE> handles;
    if (target->CreateEnumerator(IID_IEnumOPCItemAttributes, unknown.ReleaseAndGetAddressOf()) !=
        S_OK) {
      return handles;
    }
    const auto enumerator = As<IEnumOPCItemAttributes>(unknown.Get());
    OPCITEMATTRIBUTES* records = nullptr;
    ULONG fetched = 0;
    // Fetches one record at a time until Next stops returning S_OK. The records come back in
    // callee-allocated memory, so each one's strings, its EU variant and the array itself are
    // freed here.
    while (enumerator->Next(1, &records, &fetched) == S_OK) {
      handles.push_back(records[0].hServer);
      CoTaskMemFree(records[0].szAccessPath);
      CoTaskMemFree(records[0].szItemID);
      (void)VariantClear(&records[0].vEUInfo);
      CoTaskMemFree(records);
    }
    return handles;
  }

  // Owns the plant, the server and the scanner that the group's items read through.
  GroupEngine engine;
  // The first group made in SetUp; tests reach its other interfaces through As<>.
  ComPtr<IOPCItemMgt> group;
  OPCHANDLE groupHandle = 0;
};

// Each definition of a batch is answered on its own; the batch says S_FALSE when one failed, and
// ValidateItems answers the same without keeping anything.
TEST_F(GroupTest, AddItemsAndValidateItemsAnswerEachDefinitionOnItsOwn) {
  // One row per item definition: what is asked for, the error expected for it, and the canonical
  // type and rights reported when it resolves.
  struct Case {
    const char* itemID;
    VARTYPE requested;
    const char* accessPath;
    HRESULT error;
    VARTYPE canonical;
    DWORD rights;
  };
  const Case cases[] = {
      {"Plant.Count", VT_EMPTY, "", S_OK, VT_I4, RW},
      {"plant.COUNT", VT_R8, "", S_OK, VT_I4, RW},  // names compare without case
      {"Plant.Level", VT_R4, "", S_OK, VT_R8, RW},
      {"Plant.Flag", VT_BSTR, "", S_OK, VT_BOOL, OPC_READABLE},
      {"Plant.Count.ItemID", VT_EMPTY, "", S_OK, VT_BSTR, OPC_READABLE},  // a property's item
      {"Plant.Nothing", VT_EMPTY, "", OPC_E_UNKNOWNITEMID, 0, 0},
      {"Plant", VT_EMPTY, "", OPC_E_UNKNOWNITEMID, 0, 0},  // a branch
      {"Plant..Count", VT_EMPTY, "", OPC_E_INVALIDITEMID, 0, 0},
      {"", VT_EMPTY, "", OPC_E_INVALIDITEMID, 0, 0},
      {"Plant.Count", VT_I8, "", OPC_E_BADTYPE, 0, 0},
      {"Plant.Count", VT_UI8, "", OPC_E_BADTYPE, 0, 0},
      {"Plant.Count", VT_VECTOR | VT_I4, "", OPC_E_BADTYPE, 0, 0},
      {"Plant.Count", VT_DISPATCH, "", OPC_E_BADTYPE, 0, 0},  // listed, but no value becomes one
      {"Plant.Count", VT_EMPTY, "Elsewhere", OPC_E_UNKNOWNPATH, 0, 0},
  };
  // Client handles are 100 plus the row index, so a failed row can be traced by its handle.
  std::vector<ItemDef> definitions;
  for (size_t i = 0; i < std::size(cases); ++i) {
    definitions.push_back({Name(cases[i].itemID), static_cast<OPCHANDLE>(100 + i), TRUE,
                           cases[i].requested, Name(cases[i].accessPath)});
  }
  // Validation runs first, on an empty group, so it must leave no item and a usage of 0. Reversing
  // the order would let the added items show up in the validation pass.
  for (const bool validate : {true, false}) {
    SCOPED_TRACE(validate ? "ValidateItems" : "AddItems");
    const AddResult added = AddItems(group.Get(), definitions, validate);
    // S_FALSE rather than an error, because the table mixes successes with failures.
    ASSERT_EQ(added.hr, S_FALSE);
    ASSERT_EQ(added.errors.size(), std::size(cases));
    std::set<OPCHANDLE> handles;
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].itemID);
      const Case& c = cases[i];
      EXPECT_EQ(added.errors[i], c.error);
      const OPCITEMRESULT& result = added.results[i];
      EXPECT_EQ(result.vtCanonicalDataType, c.canonical);
      EXPECT_EQ(result.dwAccessRights, c.rights);
      EXPECT_EQ(result.wReserved, 0);
      EXPECT_EQ(result.dwBlobSize, 0u);
      EXPECT_EQ(result.pBlob, nullptr);
      // No server handle is given when nothing is kept: for every row under validation, and for
      // failed rows under AddItems.
      if (validate || FAILED(c.error)) {
        EXPECT_EQ(result.hServer, 0u);
      } else {
        EXPECT_NE(result.hServer, 0u);
        EXPECT_TRUE(handles.insert(result.hServer).second) << "a handle given twice";
      }
    }
    // Validation keeps nothing: no item, and no usage of the tags it resolved.
    EXPECT_EQ(Enumerated(group.Get()).size(), handles.size());
    EXPECT_EQ(UsageOf(u"Plant.Count"), validate ? 0 : 3);  // two values and one property item
  }
  // With 14 rows, the counters show one call of each method. The requested count matches a single
  // pass of 14, 5 rows are added and 14 - 5 = 9 fail.
  EXPECT_EQ(engine.server->Calls("OPCGroup_IOPCItemMgt_AddItems"), 1);
  EXPECT_EQ(engine.server->Calls("OPCGroup_IOPCItemMgt_ValidateItems"), 1);
  EXPECT_EQ(engine.server->itemsRequested, std::size(cases));
  EXPECT_EQ(engine.server->itemsAdded, 5u);
  EXPECT_EQ(engine.server->itemsFailed, std::size(cases) - 5);
}

// Every method clears its out-pointers and checks in one order: deleted group, public group for
// methods that change the items, count 0, each NULL pointer; each failure traced.
TEST_F(GroupTest, CommonChecksComeInTheirOrderWithTheirTraces) {
  // One item with client handle 1 gives the per-item methods a handle that is valid, so each case
  // fails only on the check it targets.
  const AddResult added = AddItems(group.Get(), {{u"Plant.Count", 1}});
  ASSERT_EQ(added.hr, S_OK);
  OPCHANDLE handle = added.results[0].hServer;
  const auto sync = As<IOPCSyncIO2>(group.Get());
  const auto state = As<IOPCGroupStateMgt2>(group.Get());
  const auto deadbands = As<IOPCItemDeadbandMgt>(group.Get());
  ASSERT_TRUE(sync && state && deadbands);

  // One entry point per case. The call is wrapped so the loop can reset the shared out-pointers
  // and capture traces around it.
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
    const char* trace;          // null: not checked
    bool clearsErrors = false;  // the call is given &errors, which it clears first
  };
  HRESULT* errors = reinterpret_cast<HRESULT*>(0x1);  // out-pointers are cleared first
  OPCITEMRESULT* results = reinterpret_cast<OPCITEMRESULT*>(0x1);
  // Read's states stay null here, since every case either fails before allocating or is not a
  // Read.
  OPCITEMSTATE* states = nullptr;
  OPCITEMDEF definition{};
  // An I4 value for Write to be handed. It never reaches the item, because each Write case fails
  // on a NULL argument first.
  VARIANT value = I4(1);
  VARTYPE type = VT_I4;
  const std::vector<Case> cases = {
      {"AddItems count 0", [&] { return group->AddItems(0, &definition, &results, &errors); },
       E_INVALIDARG, "COPCGroup::AddOrValidateItems: dwNumItems = 0", true},
      {"AddItems array NULL", [&] { return group->AddItems(1, nullptr, &results, &errors); },
       E_INVALIDARG, "COPCGroup::AddOrValidateItems: pItemArray = NULL", true},
      {"ValidateItems count 0",
       [&] { return group->ValidateItems(0, &definition, FALSE, &results, &errors); },
       E_INVALIDARG, "COPCGroup::AddOrValidateItems: dwNumItems = 0", true},
      {"RemoveItems NULL", [&] { return group->RemoveItems(1, nullptr, &errors); }, E_INVALIDARG,
       "COPCGroup::_RemoveItems: phServer = NULL", true},
      {"SetActiveState errors NULL", [&] { return group->SetActiveState(1, &handle, TRUE, nullptr); },
       E_INVALIDARG, nullptr},
      {"SetClientHandles NULL",
       [&] { return group->SetClientHandles(1, &handle, nullptr, &errors); }, E_INVALIDARG,
       "COPCGroup::_SetClientHandles: phClient = NULL", true},
      {"SetDatatypes NULL", [&] { return group->SetDatatypes(1, &handle, nullptr, &errors); },
       E_INVALIDARG, "COPCGroup::_SetDataTypes: pRequestedDataTypes = NULL", true},
      {"SetDatatypes count 0", [&] { return group->SetDatatypes(0, &handle, &type, &errors); },
       E_INVALIDARG, nullptr, true},
      {"Read source 3",
       [&] { return sync->Read(static_cast<OPCDATASOURCE>(3), 1, &handle, &states, &errors); },
       E_INVALIDARG, "COPCGroup::_Read: invalid dwSource (3)", true},
      {"Read count 0", [&] { return sync->Read(OPC_DS_CACHE, 0, &handle, &states, &errors); },
       E_INVALIDARG, "COPCGroup::_Read: dwCount = 0", true},
      {"Write errors NULL", [&] { return sync->Write(1, &handle, &value, nullptr); },
       E_INVALIDARG, "COPCGroup::_Write: unexpected NULL argument"},
      {"Write values NULL", [&] { return sync->Write(1, &handle, nullptr, &errors); },
       E_INVALIDARG, "COPCGroup::_Write: pItemValues = NULL", true},
      {"WriteVQT NULL", [&] { return sync->WriteVQT(1, &handle, nullptr, &errors); },
       E_INVALIDARG, nullptr, true},
      {"ReadMaxAge ages NULL",
       [&] {
         // Real out-pointers for the values, qualities and times, so the only NULL left is the
         // max-age array.
         VARIANT* v = nullptr;
         WORD* q = nullptr;
         FILETIME* t = nullptr;
         return sync->ReadMaxAge(1, &handle, nullptr, &v, &q, &t, &errors);
       },
       E_INVALIDARG, nullptr, true},
      {"SetItemDeadband count 0",
       [&] {
         FLOAT percent = 1.0f;
         return deadbands->SetItemDeadband(0, &handle, &percent, &errors);
       },
       E_INVALIDARG, nullptr, true},
      {"GetState NULL",
       [&] { return state->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
       E_INVALIDARG, "COPCGroup::_GetState: NULL argument"},
      {"SetState revised NULL",
       [&] { return state->SetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
       E_INVALIDARG, "COPCGroup::_SetState: pRevisedUpdateRate = NULL"},
      {"SetName NULL", [&] { return state->SetName(nullptr); }, E_INVALIDARG,
       "COPCGroup::_SetState: invalid szName"},
      {"SetName empty", [&] { return state->SetName(u""); }, E_INVALIDARG,
       "COPCGroup::_SetState: invalid szName"},
      {"SetKeepAlive NULL", [&] { return state->SetKeepAlive(100, nullptr); }, E_INVALIDARG,
       nullptr},
      {"Public GetState NULL",
       [&] { return As<IOPCPublicGroupStateMgt>(group.Get())->GetState(nullptr); }, E_INVALIDARG,
       "COPCGroup::_GetState: NULL argument (pPublic)"},
      {"CreateEnumerator riid",
       [&] {
         ComPtr<IUnknown> unknown;
         return group->CreateEnumerator(IID_IOPCItemMgt, unknown.ReleaseAndGetAddressOf());
       },
       E_INVALIDARG, "COPCGroup::_CreateEnumerator: invalid riid"},
  };
  // Traces are captured per case, so a message is checked against the call that made it alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace(5);
    // Restores the non-null markers, because an earlier case may have cleared them. Without this,
    // a call that failed to clear its errors pointer would go unseen.
    errors = reinterpret_cast<HRESULT*>(0x1);
    results = reinterpret_cast<OPCITEMRESULT*>(0x1);
    EXPECT_EQ(c.call(), c.expected);
    // Only calls handed &errors can clear it. The Write and SetActiveState cases pass NULL for
    // errors instead.
    if (c.clearsErrors) {
      EXPECT_EQ(errors, nullptr);
    }
    if (c.trace != nullptr) {
      EXPECT_TRUE(trace.Contains(c.trace)) << c.trace;
    }
  }

  // A public group refuses membership changes before it looks at the arguments, and allocates
  // nothing; other methods still work.
  ASSERT_EQ(As<IOPCPublicGroupStateMgt>(group.Get())->MoveToPublic(), S_OK);
  // Results was cleared by the cases above. It is set again so the public refusal can be seen
  // clearing it too.
  results = reinterpret_cast<OPCITEMRESULT*>(0x1);
  // A count of 0 and a NULL array would give E_INVALIDARG if checked first, so OPC_E_PUBLIC shows
  // the public check comes before the argument checks.
  EXPECT_EQ(group->AddItems(0, nullptr, &results, &errors), OPC_E_PUBLIC);
  EXPECT_EQ(results, nullptr);
  EXPECT_EQ(group->ValidateItems(0, nullptr, FALSE, &results, &errors), OPC_E_PUBLIC);
  EXPECT_EQ(group->RemoveItems(1, &handle, &errors), OPC_E_PUBLIC);
  // Changing an item's active state is not a membership change, so a public group still accepts
  // it.
  const ItemErrors deactivated = SetActiveState(group.Get(), {handle}, FALSE);
  EXPECT_EQ(deactivated.hr, S_OK);

  // A deleted group refuses everything first.
  ASSERT_EQ(engine.server->RemoveGroup(groupHandle, TRUE), S_OK);
  // Each of these calls carries an argument that would fail on its own (count 0, source 3, NULL
  // arrays). E_FAIL shows the deleted-group check wins over all of them.
  EXPECT_EQ(group->AddItems(0, nullptr, &results, &errors), E_FAIL);
  EXPECT_EQ(group->SetActiveState(0, nullptr, TRUE, &errors), E_FAIL);
  EXPECT_EQ(sync->Read(static_cast<OPCDATASOURCE>(3), 0, nullptr, &states, &errors), E_FAIL);
  // A real revised pointer makes SetState's failure come from deletion, not from a NULL argument.
  DWORD revised = 0;
  EXPECT_EQ(state->SetState(nullptr, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(state->SetKeepAlive(0, &revised), E_FAIL);
  EXPECT_EQ(As<IOPCPublicGroupStateMgt>(group.Get())->MoveToPublic(), E_FAIL);
  ComPtr<IConnectionPoint> point;
  EXPECT_EQ(As<IConnectionPointContainer>(group.Get())
                ->FindConnectionPoint(IID_IOPCDataCallback, point.ReleaseAndGetAddressOf()),
            E_FAIL);
}

// A handle is valid only in the group whose item it names; each per-item method answers
// OPC_E_INVALIDHANDLE for another group's, and the batch S_FALSE.
TEST_F(GroupTest, AHandleOfAnotherGroupIsInvalid) {
  // A second group with its own item, so a valid server handle exists that belongs elsewhere.
  const ComPtr<IOPCItemMgt> other = engine.AddGroup(u"Other", TRUE, 1000);
  ASSERT_TRUE(other);
  const AddResult mine = AddItems(group.Get(), {{u"Plant.Count", 1}});
  const AddResult theirs = AddItems(other.Get(), {{u"Plant.Count", 2}});
  ASSERT_EQ(mine.hr, S_OK);
  ASSERT_EQ(theirs.hr, S_OK);
  // Batch of three: this group's own handle, the other group's handle, and 0, which the handle
  // table never gives out.
  std::vector<OPCHANDLE> handles = {mine.results[0].hServer, theirs.results[0].hServer, 0};
  const auto sync = As<IOPCSyncIO2>(group.Get());
  const auto deadbands = As<IOPCItemDeadbandMgt>(group.Get());
  HRESULT* errors = nullptr;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  };
  // Each array has three entries to match the three handles. Only the first entry is ever applied.
  OPCHANDLE clients[] = {7, 8, 9};
  VARTYPE types[] = {VT_R8, VT_R8, VT_R8};
  FLOAT percents[] = {1.0f, 1.0f, 1.0f};
  VARIANT values[] = {I4(1), I4(2), I4(3)};
  OPCITEMSTATE* states = nullptr;
  // RemoveItems is last, so every earlier call still finds this group's own item. After it runs,
  // the group is empty.
  const Case cases[] = {
      {"SetActiveState", [&] { return group->SetActiveState(3, handles.data(), TRUE, &errors); }},
      {"SetClientHandles", [&] { return group->SetClientHandles(3, handles.data(), clients, &errors); }},
      {"SetDatatypes", [&] { return group->SetDatatypes(3, handles.data(), types, &errors); }},
      {"SetItemDeadband", [&] { return deadbands->SetItemDeadband(3, handles.data(), percents, &errors); }},
      {"Read cache", [&] { return sync->Read(OPC_DS_CACHE, 3, handles.data(), &states, &errors); }},
      {"Write", [&] { return sync->Write(3, handles.data(), values, &errors); }},
      {"RemoveItems", [&] { return group->RemoveItems(3, handles.data(), &errors); }},
  };
  // Every method answers S_FALSE, with S_OK for the first handle and OPC_E_INVALIDHANDLE for the
  // other two. The errors array is freed after each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), S_FALSE);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(errors[2], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
    errors = nullptr;
    // Only the cache Read fills states. All three entries are cleared, because the array covers
    // every handle asked for.
    if (states != nullptr) {
      for (int i = 0; i < 3; ++i) (void)VariantClear(&states[i].vDataValue);
      CoTaskMemFree(states);
      states = nullptr;
    }
  }
  // The other group's item is untouched.
  EXPECT_EQ(Enumerated(other.Get()), std::vector<OPCHANDLE>{theirs.results[0].hServer});
  EXPECT_TRUE(Enumerated(group.Get()).empty());
}

// Removing items gives their tags back and frees their handles; an unknown handle fails alone.
TEST_F(GroupTest, RemoveItemsFreesHandlesAndTags) {
  // Plant.Count is added twice, the second time inactive, to check usage counting and polling per
  // item rather than per tag.
  const AddResult added =
      AddItems(group.Get(), {{u"Plant.Count", 1}, {u"Plant.Count", 2, FALSE}, {u"Plant.Level", 3}});
  ASSERT_EQ(added.hr, S_OK);
  // Two items share the Plant.Count tag, so it has two users.
  EXPECT_EQ(UsageOf(u"Plant.Count"), 2);
  DWORD rate = 0;
  // The tag's minimum rate comes from its active items only. The one active item brings the
  // group's 1000 ms.
  ASSERT_EQ(engine.Tag(u"Plant.Count")->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, 1000u);  // the active one polls it

  // 12345 names no item. It fails alone, between two removals that succeed.
  const ItemErrors removed =
      RemoveItems(group.Get(), {added.results[0].hServer, 12345, added.results[1].hServer});
  EXPECT_EQ(removed.hr, S_FALSE);
  EXPECT_EQ(removed.errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK}));
  // With both of its items gone, the tag has no users and a minimum rate of INFINITE, so nothing
  // polls it.
  EXPECT_EQ(UsageOf(u"Plant.Count"), 0);
  ASSERT_EQ(engine.Tag(u"Plant.Count")->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, INFINITE);
  EXPECT_EQ(Enumerated(group.Get()), std::vector<OPCHANDLE>{added.results[2].hServer});
  // Removal also drops the handle from the shared handle table, not just from the group's own
  // list.
  IOPCTKItem* none = nullptr;
  EXPECT_EQ(COPCItemHandleTable::Instance().Lookup(added.results[0].hServer, &none),
            OPC_E_INVALIDHANDLE);
  // Gone means gone: a second removal fails.
  EXPECT_EQ(RemoveItems(group.Get(), {added.results[0].hServer}).errors,
            std::vector<HRESULT>{OPC_E_INVALIDHANDLE});
}

// Activating and deactivating items moves their tags in and out of polling; items already in the
// requested state succeed untouched.
TEST_F(GroupTest, SetActiveStateMovesTagsInAndOutOfPolling) {
  // Plant.Count starts inactive and Plant.Level active, so one activation call covers both a
  // change and an item already in that state.
  const AddResult added = AddItems(group.Get(), {{u"Plant.Count", 1, FALSE}, {u"Plant.Level", 2}});
  ASSERT_EQ(added.hr, S_OK);
  // Reads the tag's current minimum rate. INFINITE means no active item polls it.
  auto rateOf = [&](const WString& itemID) {
    DWORD rate = 0;
    (void)engine.Tag(itemID)->GetTagRateMinimum(&rate);
    return rate;
  };
  EXPECT_EQ(rateOf(u"Plant.Count"), INFINITE);
  // Plant.Level is already active and still answers S_OK.
  EXPECT_EQ(SetActiveState(group.Get(), added.Handles(), TRUE).errors,
            (std::vector<HRESULT>{S_OK, S_OK}));
  EXPECT_EQ(rateOf(u"Plant.Count"), 1000u);
  // Deactivating Plant.Level takes its tag out of polling, while Plant.Count keeps the group's
  // 1000 ms.
  EXPECT_EQ(SetActiveState(group.Get(), {added.results[1].hServer}, FALSE).hr, S_OK);
  EXPECT_EQ(rateOf(u"Plant.Level"), INFINITE);
  EXPECT_EQ(rateOf(u"Plant.Count"), 1000u);
}

// Handles come in sequence from the last one given and wrap around, skipping 0. A removed handle
// is gone for Remove and for Lookup alike.
TEST(ItemHandleTableTest, HandlesFollowTheLastOneAndWrapPastZero) {
  ComPtr<enginetest::TestItem> a, b, c;
  ASSERT_EQ(CreateComObject(&a, nullptr, 0, 1), S_OK);
  ASSERT_EQ(CreateComObject(&b, nullptr, 0, 2), S_OK);
  ASSERT_EQ(CreateComObject(&c, nullptr, 0, 3), S_OK);
  // Seeded so the first Add gives 0xFFFFFFFF and the second must wrap. It gets 1 rather than 0.
  COPCItemHandleTable table(0xFFFFFFFE);
  OPCHANDLE ha = 0, hb = 0, hc = 0;
  ASSERT_EQ(table.Add(a.Get(), &ha), S_OK);
  ASSERT_EQ(table.Add(b.Get(), &hb), S_OK);
  EXPECT_EQ(ha, 0xFFFFFFFFu);
  EXPECT_EQ(hb, 1u);  // 0 is never a handle
  ASSERT_EQ(table.Remove(ha), S_OK);
  // A second Remove of the same handle answers S_FALSE, not an error.
  EXPECT_EQ(table.Remove(ha), S_FALSE);
  ComPtr<IOPCTKItem> found;
  EXPECT_EQ(table.Lookup(ha, found.ReleaseAndGetAddressOf()), OPC_E_INVALIDHANDLE);
  ASSERT_EQ(table.Lookup(hb, found.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(found.Get(), static_cast<IOPCTKItem*>(b.Get()));
  // The next handle follows the last one given, not the lowest free one.
  ASSERT_EQ(table.Remove(hb), S_OK);
  // After handle 1 is removed, the next handle is 2 rather than the freed 1, because counting goes
  // on from the last one given.
  ASSERT_EQ(table.Add(c.Get(), &hc), S_OK);
  EXPECT_EQ(hc, 2u);
}

// The enumerator lists the items the group held when it was made, with their attributes.
TEST_F(GroupTest, TheItemEnumeratorDescribesEachItem) {
  ComPtr<IUnknown> unknown;
  // An empty group gives S_FALSE and no enumerator object.
  EXPECT_EQ(group->CreateEnumerator(IID_IEnumOPCItemAttributes, unknown.ReleaseAndGetAddressOf()),
            S_FALSE);
  EXPECT_FALSE(unknown);
  // Client handles 11 and 12. The lowercase "plant.level" checks that the item ID is reported as
  // the client gave it.
  const AddResult added = AddItems(
      group.Get(), {{u"plant.level", 11, TRUE, VT_R4}, {u"Plant.Count", 12, FALSE, VT_BSTR}});
  ASSERT_EQ(added.hr, S_OK);
  ASSERT_EQ(group->CreateEnumerator(IID_IEnumOPCItemAttributes, unknown.ReleaseAndGetAddressOf()),
            S_OK);
  const auto enumerator = As<IEnumOPCItemAttributes>(unknown.Get());
  ASSERT_TRUE(enumerator);
  // Items removed after the snapshot stay listed.
  ASSERT_EQ(RemoveItems(group.Get(), {added.results[1].hServer}).hr, S_OK);

  OPCITEMATTRIBUTES* records = nullptr;
  ULONG fetched = 0;
  // Five records are asked for and two exist, so Next gives both and answers S_FALSE.
  ASSERT_EQ(enumerator->Next(5, &records, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(WideView(records[0].szItemID), u"plant.level");  // as the client gave it
  EXPECT_EQ(WideView(records[0].szAccessPath), u"");
  EXPECT_EQ(records[0].bActive, TRUE);
  EXPECT_EQ(records[0].hClient, 11u);
  EXPECT_EQ(records[0].hServer, added.results[0].hServer);
  EXPECT_EQ(records[0].dwAccessRights, RW);
  EXPECT_EQ(records[0].vtRequestedDataType, VT_R4);
  EXPECT_EQ(records[0].vtCanonicalDataType, VT_R8);
  // Plant.Level is analog, with its EU range as a two-element array of doubles: low 0, high 100.
  EXPECT_EQ(records[0].dwEUType, OPC_ANALOG);
  ASSERT_EQ(records[0].vEUInfo.vt, VT_ARRAY | VT_R8);
  EXPECT_EQ(BorrowArrayElement(records[0].vEUInfo.parray, 0).dblVal, 0.0);
  EXPECT_EQ(BorrowArrayElement(records[0].vEUInfo.parray, 1).dblVal, 100.0);
  EXPECT_EQ(records[1].bActive, FALSE);
  EXPECT_EQ(records[1].hClient, 12u);
  // Plant.Count has no EU information, so its variant is empty.
  EXPECT_EQ(records[1].dwEUType, OPC_NOENUM);
  EXPECT_EQ(records[1].vEUInfo.vt, VT_EMPTY);
  // The caller owns each record's strings, its EU variant and the array, as in Enumerated.
  for (ULONG i = 0; i < fetched; ++i) {
    CoTaskMemFree(records[i].szItemID);
    CoTaskMemFree(records[i].szAccessPath);
    (void)VariantClear(&records[i].vEUInfo);
  }
  CoTaskMemFree(records);

  // At the end: nothing, and no array.
  EXPECT_EQ(enumerator->Next(1, &records, &fetched), S_FALSE);
  EXPECT_EQ(records, nullptr);
  EXPECT_EQ(fetched, 0u);
  // Reset, Skip and Clone keep to the snapshot and the position.
  EXPECT_EQ(enumerator->Reset(), S_OK);
  EXPECT_EQ(enumerator->Skip(1), S_OK);
  ComPtr<IEnumOPCItemAttributes> clone;
  ASSERT_EQ(enumerator->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(enumerator->Skip(2), S_FALSE);
  ASSERT_EQ(clone->Next(1, &records, &fetched), S_OK);
  EXPECT_EQ(records[0].hClient, 12u);
  CoTaskMemFree(records[0].szItemID);
  CoTaskMemFree(records[0].szAccessPath);
  (void)VariantClear(&records[0].vEUInfo);
  CoTaskMemFree(records);
}

// SetState revises the update rate as AddGroup does, checks the deadband before it changes
// anything, and leaves the parts given as NULL as they were.
TEST_F(GroupTest, SetStateRevisesTheRateAndChecksTheDeadbandFirst) {
  // Rows trace the revision. With the engine's settings, 0 becomes 50, 1 is raised to 2, and both
  // report OPC_S_UNSUPPORTEDRATE. A rate of 2 or 250 is kept as asked.
  const auto state = As<IOPCGroupStateMgt>(group.Get());
  struct RateCase {
    DWORD requested;
    DWORD revised;
    HRESULT result;
  };
  for (const RateCase& c : {RateCase{0, 50, OPC_S_UNSUPPORTEDRATE}, RateCase{1, 2, OPC_S_UNSUPPORTEDRATE},
                            RateCase{2, 2, S_OK}, RateCase{250, 250, S_OK}}) {
    SCOPED_TRACE(c.requested);
    DWORD requested = c.requested;
    DWORD revised = 0;
    EXPECT_EQ(state->SetState(&requested, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
              c.result);
    EXPECT_EQ(revised, c.revised);
    // GetState confirms the revised rate, not the requested one, is what the group keeps.
    GroupState now;
    ASSERT_EQ(GetState(state.Get(), &now), S_OK);
    EXPECT_EQ(now.updateRate, c.revised);
  }

  // Every part at once, then deadbands out of range (NaN too) change nothing.
  DWORD requested = 500, revised = 0;
  BOOL active = FALSE;
  LONG bias = -60;
  FLOAT deadband = 100.0f;
  LCID lcid = 0x12345678;  // stored as given
  OPCHANDLE client = 99;
  ASSERT_EQ(state->SetState(&requested, &revised, &active, &bias, &deadband, &lcid, &client), S_OK);
  // Each bad deadband comes with a new rate (20) and active TRUE. The state read afterwards still
  // shows 500 and FALSE, so the deadband is checked before anything is applied.
  for (FLOAT bad : {100.1f, -0.1f, std::numeric_limits<FLOAT>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    DWORD other = 20;
    BOOL on = TRUE;
    EXPECT_EQ(state->SetState(&other, &revised, &on, nullptr, &bad, nullptr, nullptr), E_INVALIDARG);
  }
  GroupState now;
  ASSERT_EQ(GetState(state.Get(), &now), S_OK);
  EXPECT_EQ(now.updateRate, 500u);
  EXPECT_EQ(now.active, FALSE);
  EXPECT_EQ(now.name, u"G");
  EXPECT_EQ(now.timeBias, -60);
  EXPECT_EQ(now.percentDeadband, 100.0f);
  EXPECT_EQ(now.lcid, 0x12345678u);
  EXPECT_EQ(now.hClientGroup, 99u);
  EXPECT_EQ(now.hServerGroup, groupHandle);

  // NULL parts stay: only the time bias changes here.
  LONG otherBias = 30;
  // The rate pointer is NULL, yet revised still receives the current rate of 500.
  ASSERT_EQ(state->SetState(nullptr, &revised, nullptr, &otherBias, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(revised, 500u);
  ASSERT_EQ(GetState(state.Get(), &now), S_OK);
  EXPECT_EQ(now.timeBias, 30);
  EXPECT_EQ(now.updateRate, 500u);
  EXPECT_EQ(now.hClientGroup, 99u);
  // Nine calls in all: 4 from the rate rows, 1 full set, 3 bad deadbands and 1 bias change.
  EXPECT_EQ(engine.server->Calls("OPCGroup_IOPCGroupStateMgt_SetState"), 9);
}

// AddGroup revises a requested rate as SetState does. With the starting settings 0 becomes 50.
// After the default is set to 300 and the minimum to 100, 0 becomes 300 and 99 is raised to 100,
// each with OPC_S_UNSUPPORTEDRATE.
TEST_F(GroupTest, AddGroupRevisesTheRateToo) {
  OPCHANDLE handle = 0;
  DWORD revised = 0;
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(engine.server->AddGroup(u"", TRUE, 0, 1, nullptr, nullptr, 0, &handle, &revised,
                                    IID_IOPCGroupStateMgt2, unknown.ReleaseAndGetAddressOf()),
            OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(revised, 50u);
  engine.server->settings.defaultUpdateRate = 300;
  engine.server->settings.minUpdateRate = 100;
  EXPECT_EQ(engine.server->AddGroup(u"", TRUE, 0, 1, nullptr, nullptr, 0, &handle, &revised,
                                    IID_IOPCGroupStateMgt2, unknown.ReleaseAndGetAddressOf()),
            OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(revised, 300u);
  EXPECT_EQ(engine.server->AddGroup(u"", TRUE, 99, 1, nullptr, nullptr, 0, &handle, &revised,
                                    IID_IOPCGroupStateMgt2, unknown.ReleaseAndGetAddressOf()),
            OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(revised, 100u);
}

TEST_F(GroupTest, KeepAliveRevision) {
  const auto state = As<IOPCGroupStateMgt2>(group.Get());
  struct Case {
    DWORD requested;
    DWORD revised;
    HRESULT result;
  };
  // A rate of 1 is raised to 2 and reported as unsupported. A rate of 0 is kept as 0. The rows for
  // 1000 and 0 repeat, showing that setting the same value again still succeeds.
  const Case cases[] = {{1, 2, OPC_S_UNSUPPORTEDRATE}, {2, 2, S_OK},     {0, 0, S_OK},
                        {1000, 1000, S_OK},             {1000, 1000, S_OK}, {0, 0, S_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Starting from 12345 shows that the call always writes revised, and GetKeepAlive always
    // writes now.
    DWORD revised = 12345;
    EXPECT_EQ(state->SetKeepAlive(c.requested, &revised), c.result);
    EXPECT_EQ(revised, c.revised);
    DWORD now = 12345;
    EXPECT_EQ(state->GetKeepAlive(&now), S_OK);
    EXPECT_EQ(now, c.revised);
  }
}

// A keep-alive is an empty data change when nothing else was sent for the keep-alive time.
TEST_F(GroupTest, AKeepAliveIsAnEmptyDataChange) {
  ComPtr<TestSink> sink;
  ASSERT_EQ(CreateComObject(&sink), S_OK);
  // Advise returns a nonzero cookie once the sink is connected.
  ASSERT_NE(Advise(group.Get(), sink.Get()), 0u);
  DWORD revised = 0;
  // The group has no items, so every callback that follows can only be a keep-alive. At 30 ms, two
  // arrive quickly.
  ASSERT_EQ(As<IOPCGroupStateMgt2>(group.Get())->SetKeepAlive(30, &revised), S_OK);
  ASSERT_TRUE(sink->WaitFor([](const std::vector<Callback>& callbacks) { return callbacks.size() >= 2; }));
  for (const Callback& callback : sink->Callbacks()) {
    // A keep-alive has transaction 0, the group's client handle 55 from SetUp, and no item
    // records.
    EXPECT_EQ(callback.transactionId, 0u);
    EXPECT_EQ(callback.hGroup, 55u);
    EXPECT_TRUE(callback.records.empty());
  }
}

TEST_F(GroupTest, SetNameGoesThroughTheServer) {
  const auto state = As<IOPCGroupStateMgt>(group.Get());
  // A second group takes the name "Taken", so renaming to it is refused by the server.
  ASSERT_TRUE(engine.AddGroup(u"Taken", FALSE, 1000));
  EXPECT_EQ(state->SetName(u"Taken"), OPC_E_DUPLICATENAME);
  GroupState now;
  ASSERT_EQ(GetState(state.Get(), &now), S_OK);
  EXPECT_EQ(now.name, u"G");
  // Renaming a group to its current name is not a clash.
  EXPECT_EQ(state->SetName(u"G"), S_OK);  // its own name
  EXPECT_EQ(state->SetName(u"Renamed"), S_OK);
  ASSERT_EQ(GetState(state.Get(), &now), S_OK);
  EXPECT_EQ(now.name, u"Renamed");
  // The server's list holds the new name and no trace of the old one.
  EXPECT_EQ(engine.server->GroupNames(), (std::vector<WString>{u"Renamed", u"Taken"}));
}

// A clone is an inactive private copy with the same state and items; a failure leaves no group.
TEST_F(GroupTest, CloneGroupCopiesStateAndItems) {
  // The source group gets a non-default rate, bias, deadband and locale, plus two items (21 active
  // as R4, 22 inactive as BSTR), and is made public. This shows what the clone copies and what it
  // resets.
  const auto state = As<IOPCGroupStateMgt>(group.Get());
  DWORD rate = 250, revised = 0;
  LONG bias = 120;
  FLOAT deadband = 5.0f;
  LCID lcid = 0x0407;
  ASSERT_EQ(state->SetState(&rate, &revised, nullptr, &bias, &deadband, &lcid, nullptr), S_OK);
  const AddResult added = AddItems(
      group.Get(), {{u"Plant.Level", 21, TRUE, VT_R4}, {u"Plant.Count", 22, FALSE, VT_BSTR}});
  ASSERT_EQ(added.hr, S_OK);
  ASSERT_EQ(As<IOPCPublicGroupStateMgt>(group.Get())->MoveToPublic(), S_OK);

  ComPtr<IUnknown> unknown;
  // An interface the group does not have fails the clone. The group count stays at 1, so no
  // half-made group remains.
  EXPECT_EQ(state->CloneGroup(u"Copy", IID_IEnumString, unknown.ReleaseAndGetAddressOf()),
            E_NOINTERFACE);
  EXPECT_EQ(engine.server->GroupCount(), 1u);
  EXPECT_EQ(state->CloneGroup(u"G", IID_IOPCGroupStateMgt, unknown.ReleaseAndGetAddressOf()),
            OPC_E_DUPLICATENAME);

  // With no name given, the server makes one up: "$Group_1" here.
  ASSERT_EQ(state->CloneGroup(nullptr, IID_IOPCGroupStateMgt, unknown.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(engine.server->GroupCount(), 2u);
  GroupState copy;
  ASSERT_EQ(GetState(As<IOPCGroupStateMgt>(unknown.Get()).Get(), &copy), S_OK);
  EXPECT_EQ(copy.name, u"$Group_1");
  EXPECT_EQ(copy.updateRate, 250u);
  // The clone is inactive even though the source is active, and private even though the source is
  // public.
  EXPECT_EQ(copy.active, FALSE);
  EXPECT_EQ(copy.timeBias, 120);
  EXPECT_EQ(copy.percentDeadband, 5.0f);
  EXPECT_EQ(copy.lcid, 0x0407u);
  EXPECT_EQ(copy.hClientGroup, 55u);
  BOOL isPublic = TRUE;
  ASSERT_EQ(As<IOPCPublicGroupStateMgt>(unknown.Get())->GetState(&isPublic), S_OK);
  EXPECT_EQ(isPublic, FALSE);

  ComPtr<IUnknown> enumerated;
  ASSERT_EQ(As<IOPCItemMgt>(unknown.Get())
                ->CreateEnumerator(IID_IEnumOPCItemAttributes, enumerated.ReleaseAndGetAddressOf()),
            S_OK);
  OPCITEMATTRIBUTES* records = nullptr;
  ULONG fetched = 0;
  ASSERT_EQ(As<IEnumOPCItemAttributes>(enumerated.Get())->Next(2, &records, &fetched), S_OK);
  // Keyed by client handle, so the check does not depend on the order in which the clone lists its
  // items.
  std::map<OPCHANDLE, std::tuple<WString, BOOL, VARTYPE>> items;
  for (ULONG i = 0; i < fetched; ++i) {
    items[records[i].hClient] = {WString(WideView(records[i].szItemID)), records[i].bActive,
                                 records[i].vtRequestedDataType};
    // The clone's items get new server handles, different from both of the source's.
    EXPECT_NE(records[i].hServer, added.results[0].hServer);
    EXPECT_NE(records[i].hServer, added.results[1].hServer);
    CoTaskMemFree(records[i].szItemID);
    CoTaskMemFree(records[i].szAccessPath);
    (void)VariantClear(&records[i].vEUInfo);
  }
  CoTaskMemFree(records);
  EXPECT_EQ(items[21], std::make_tuple(WString(u"Plant.Level"), TRUE, VT_R4));
  EXPECT_EQ(items[22], std::make_tuple(WString(u"Plant.Count"), FALSE, VT_BSTR));
}

// A group made public hands its definition to the server, and its items can no longer change.
TEST_F(GroupTest, MoveToPublicHandsTheDefinitionToTheServer) {
  // One inactive item requesting VT_R8, so the public definition must carry the item's own state
  // and type.
  const AddResult added = AddItems(group.Get(), {{u"Plant.Count", 1, FALSE, VT_R8}});
  ASSERT_EQ(added.hr, S_OK);
  const auto publicState = As<IOPCPublicGroupStateMgt>(group.Get());
  BOOL isPublic = TRUE;
  ASSERT_EQ(publicState->GetState(&isPublic), S_OK);
  EXPECT_EQ(isPublic, FALSE);
  ASSERT_EQ(publicState->MoveToPublic(), S_OK);
  // A group that is already public cannot be moved again.
  EXPECT_EQ(publicState->MoveToPublic(), E_FAIL);
  ASSERT_EQ(publicState->GetState(&isPublic), S_OK);
  EXPECT_EQ(isPublic, TRUE);
  // The server now holds a definition with the group's name, active state and rate, and each
  // item's ID, active state and requested type.
  const auto definitions = engine.server->PublicGroups();
  ASSERT_EQ(definitions.size(), 1u);
  const COPCPublicGroupDefinition& definition = definitions[0];
  EXPECT_EQ(definition.m_Name, u"G");
  EXPECT_EQ(definition.m_Public, TRUE);
  EXPECT_EQ(definition.m_Active, TRUE);
  EXPECT_EQ(definition.m_UpdateRate, 1000u);
  ASSERT_EQ(definition.m_Items.size(), 1u);
  EXPECT_EQ(definition.m_Items[0].m_ItemID, u"Plant.Count");
  EXPECT_EQ(definition.m_Items[0].m_Active, FALSE);
  EXPECT_EQ(definition.m_Items[0].m_RequestedDataType, VT_R8);
  // The refusal allocates nothing, so the result and error arrays both stay empty.
  const AddResult refused = AddItems(group.Get(), {{u"Plant.Level", 2}});
  EXPECT_EQ(refused.hr, OPC_E_PUBLIC);
  EXPECT_TRUE(refused.results.empty());
  EXPECT_TRUE(refused.errors.empty());
}

TEST_F(GroupTest, ItemDeadbandsAreSetReadAndCleared) {
  const AddResult added = AddItems(group.Get(), {{u"Plant.Level", 1}, {u"Plant.Count", 2}});
  ASSERT_EQ(added.hr, S_OK);
  const auto deadbands = As<IOPCItemDeadbandMgt>(group.Get());
  const OPCHANDLE level = added.results[0].hServer, count = added.results[1].hServer;
  // Plant.Count appears three times and 999 names no item. The percents pair up with the handles
  // by position: 12.5, 100, -0.5, NaN, 1.0.
  std::vector<OPCHANDLE> handles = {level, count, count, count, 999};
  FLOAT percents[] = {12.5f, 100.0f, -0.5f, std::numeric_limits<FLOAT>::quiet_NaN(), 1.0f};
  HRESULT* errors = nullptr;
  // The two invalid percents fail on their own, so Plant.Count keeps 100 from the earlier entry.
  // The read below shows this.
  EXPECT_EQ(deadbands->SetItemDeadband(5, handles.data(), percents, &errors), S_FALSE);
  EXPECT_EQ(std::vector<HRESULT>(errors, errors + 5),
            (std::vector<HRESULT>{S_OK, S_OK, E_INVALIDARG, E_INVALIDARG, OPC_E_INVALIDHANDLE}));
  CoTaskMemFree(errors);

  FLOAT* read = nullptr;
  std::vector<OPCHANDLE> both = {added.results[0].hServer, added.results[1].hServer};
  ASSERT_EQ(deadbands->GetItemDeadband(2, both.data(), &read, &errors), S_OK);
  EXPECT_EQ(read[0], 12.5f);
  EXPECT_EQ(read[1], 100.0f);
  CoTaskMemFree(read);
  CoTaskMemFree(errors);

  // With a count of 1, only Plant.Level's deadband is cleared. Clearing it again reports
  // OPC_E_DEADBANDNOTSET.
  EXPECT_EQ(deadbands->ClearItemDeadband(1, both.data(), &errors), S_OK);
  CoTaskMemFree(errors);
  EXPECT_EQ(deadbands->ClearItemDeadband(1, both.data(), &errors), S_FALSE);
  EXPECT_EQ(errors[0], OPC_E_DEADBANDNOTSET);
  CoTaskMemFree(errors);
  // Reading both now fails for Plant.Level alone, while Plant.Count still has 100. The batch
  // answers S_FALSE, and both arrays are still handed back to be freed.
  ASSERT_EQ(deadbands->GetItemDeadband(2, both.data(), &read, &errors), S_FALSE);
  EXPECT_EQ(errors[0], OPC_E_DEADBANDNOTSET);
  EXPECT_EQ(errors[1], S_OK);
  CoTaskMemFree(read);
  CoTaskMemFree(errors);
}

// The group's connection point takes IOPCDataCallback sinks only and can be enumerated.
TEST_F(GroupTest, TheConnectionPointTakesDataCallbacks) {
  const auto container = As<IConnectionPointContainer>(group.Get());
  ComPtr<IConnectionPoint> point;
  // The group offers only the data callback point, so a shutdown interface is refused.
  EXPECT_EQ(container->FindConnectionPoint(IID_IOPCShutdown, point.ReleaseAndGetAddressOf()),
            CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, point.ReleaseAndGetAddressOf()), S_OK);
  IID iid{};
  ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_IOPCDataCallback);
  ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(point->GetConnectionPointContainer(back.ReleaseAndGetAddressOf()), S_OK);
  // The point leads back to the same group object.
  EXPECT_TRUE(IsSameObject(back.Get(), group.Get()));

  ComPtr<enginetest::TestRequester> notASink;
  ASSERT_EQ(CreateComObject(&notASink, FALSE, TRUE), S_OK);
  DWORD cookie = 0;
  // An object the point refuses to connect gives CONNECT_E_CANNOTCONNECT and no connection.
  EXPECT_EQ(point->Advise(notASink.Get(), &cookie), CONNECT_E_CANNOTCONNECT);
  ComPtr<TestSink> first, second;
  ASSERT_EQ(CreateComObject(&first), S_OK);
  ASSERT_EQ(CreateComObject(&second), S_OK);
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(point->Advise(first.Get(), &c1), S_OK);
  ASSERT_EQ(point->Advise(second.Get(), &c2), S_OK);
  // Each connection gets its own cookie.
  EXPECT_NE(c1, c2);
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.ReleaseAndGetAddressOf()), S_OK);
  CONNECTDATA data[3] = {};
  ULONG fetched = 0;
  // Three are asked for and two exist, so S_FALSE with two records, listed in the order they were
  // advised.
  EXPECT_EQ(connections->Next(3, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(data[0].dwCookie, c1);
  EXPECT_TRUE(IsSameObject(data[1].pUnk, second.Get()));
  // Each pUnk handed out by Next holds a reference that the caller must release.
  for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
  EXPECT_EQ(point->Unadvise(c1), S_OK);
  // A cookie works once. After Unadvise, it names no connection.
  EXPECT_EQ(point->Unadvise(c1), CONNECT_E_NOCONNECTION);

  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.ReleaseAndGetAddressOf()), S_OK);
  IConnectionPoint* listed[2] = {};
  // The container lists exactly one point, the same object FindConnectionPoint returned, with a
  // reference the caller releases.
  ASSERT_EQ(points->Next(2, listed, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(listed[0], point.Get());
  listed[0]->Release();
}

}  // namespace
