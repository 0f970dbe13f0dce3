// The item property table and the item property calls: QueryAvailableProperties, LookupItemIDs
// and GetItemProperties, with their argument checks, trace lines and out-of-memory paths.
#include "runtimelib/opcaddressspace.h"

#include <gtest/gtest.h>

#include "platform/com/taskmem.h"
#include "platform/com/vardate.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcmemoryas.h"
#include "tests/runtimelib/engine_test_support.h"
#include "tests/runtimelib/opcmemoryas_test_support.h"

using namespace memoryastest;

namespace {

// A leaf with a description and analog EU information, as a driver's item may have.
class DescribedItem : public COPCMemoryDataItem {
 public:
  // Adds the description (101) to the properties the base leaf supports and leaves every other ID
  // to the base, so QueryAvailableProperties lists 101 for Dev.Described but not for Dev.Value or
  // Dev.Enumerated.
  HRESULT HasProperty(DWORD propertyId) override {
    if (propertyId == OPCTK_PROPERTY_DESCRIPTION) return S_OK;
    return COPCMemoryDataItem::HasProperty(propertyId);
  }
  // Answers only the description itself, with a newly allocated "Flow" string; any other ID, value
  // views included, goes to the base item unchanged.
  HRESULT GetPropertyValue(DWORD count, IUnknown* const* path, DWORD propertyId,
                           VARIANT* value) override {
    if (propertyId != OPCTK_PROPERTY_DESCRIPTION) {
      return COPCMemoryDataItem::GetPropertyValue(count, path, propertyId, value);
    }
    (void)VariantClear(value);
    // The variant is typed before the allocation, so a failed SysAllocString leaves a VT_BSTR with
    // a null string, reported as E_OUTOFMEMORY.
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(u"Flow");
    return value->bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // Analog EU information is a two-element VT_R8 vector holding the range 0.0 to 250.0;
  // QueryAvailableProperties reports property 8 of this item as VT_ARRAY | VT_R8 instead of the
  // table's VT_ARRAY | VT_BSTR.
  HRESULT GetEUInfo(DWORD* euType, VARIANT* euInfo) override {
    *euType = OPC_ANALOG;
    (void)VariantClear(euInfo);
    euInfo->vt = VT_ARRAY | VT_R8;
    euInfo->parray = SafeArrayCreateVector(VT_R8, 0, 2);
    if (euInfo->parray == nullptr) return E_OUTOFMEMORY;
    const double limits[] = {0.0, 250.0};
    for (LONG i = 0; i < 2; ++i) (void)SafeArrayPutElement(euInfo->parray, &i, &limits[i]);
    return S_OK;
  }
};

// A leaf with enumerated EU information: the texts of its states.
class EnumeratedItem : public COPCMemoryDataItem {
 public:
  // Enumerated EU information is a two-element VT_BSTR vector of state texts, the type the table
  // lists for property 8.
  HRESULT GetEUInfo(DWORD* euType, VARIANT* euInfo) override {
    *euType = OPC_ENUMERATED;
    (void)VariantClear(euInfo);
    euInfo->vt = VT_ARRAY | VT_BSTR;
    euInfo->parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    if (euInfo->parray == nullptr) return E_OUTOFMEMORY;
    const char16_t* texts[] = {u"Closed", u"Open"};
    for (LONG i = 0; i < 2; ++i) {
      // SafeArrayPutElement stores a copy of a BSTR, so each local string is freed once it has
      // been put.
      BSTR text = SysAllocString(texts[i]);
      (void)SafeArrayPutElement(euInfo->parray, &i, text);
      SysFreeString(text);
    }
    return S_OK;
  }
};

// Dev { Value (VT_R4, read/write), Described (VT_R8), Enumerated (VT_I2), Var (a memory leaf
// holding 5), Locked (write only) }.
class PropertyTree : public ::testing::Test {
 protected:
  // Dev.Locked has no OPC_READABLE, which makes its value views fail with OPC_E_BADRIGHTS; Var
  // holds 5 so that GetItemProperties has a value, a type (VT_I4) and a timestamp to report. A
  // failed ASSERT here ends SetUp and the test is skipped.
  void SetUp() override {
    ASSERT_EQ(CreateComObject(&as), S_OK);
    auto root = Root(as.Get());
    device = MakeNode(as.Get(), u"Dev", root.Get());
    MakeItem(as.Get(), u"Value", device.Get(), VT_R4, OPC_READABLE | OPC_WRITEABLE);
    MakeItem<DescribedItem>(as.Get(), u"Described", device.Get(), VT_R8);
    MakeItem<EnumeratedItem>(as.Get(), u"Enumerated", device.Get(), VT_I2);
    MakeItem(as.Get(), u"Locked", device.Get(), VT_I4, OPC_WRITEABLE);
    var = MakeNode<COPCMemoryLeaf>(as.Get(), u"Var", device.Get());
    VARIANT five = enginetest::I4(5);
    ASSERT_EQ(var->SetValue(&five), S_OK);
  }

  // Copies of the three parallel out arrays of QueryAvailableProperties; they stay empty when the
  // call fails.
  struct Available {
    HRESULT hr;
    std::vector<DWORD> ids;
    std::vector<std::string> descriptions;
    std::vector<VARTYPE> types;
  };
  // Wraps QueryAvailableProperties, copying its output and freeing every string and array with
  // CoTaskMemFree, as the caller owns them. count starts at 99 and the pointers at null, so the
  // checks below catch a call that fails or finds nothing yet leaves a count or an array behind.
  Available Query(const char16_t* itemID) {
    DWORD count = 99;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    Available result;
    result.hr = as->QueryAvailableProperties(itemID, &count, &ids, &descriptions, &types);
    // On failure no element is read, so a count left over from a failed call is never used as an
    // array length.
    for (DWORD i = 0; SUCCEEDED(result.hr) && i < count; ++i) {
      result.ids.push_back(ids[i]);
      result.descriptions.push_back(WideToUtf8(WideView(descriptions[i])));
      result.types.push_back(types[i]);
      CoTaskMemFree(descriptions[i]);
    }
    // A failed or empty answer must hand out nothing: count 0 and all three arrays null.
    // CoTaskMemFree then takes null pointers.
    if (FAILED(result.hr) || count == 0) {
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(ids, nullptr);
      EXPECT_EQ(descriptions, nullptr);
      EXPECT_EQ(types, nullptr);
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);
    return result;
  }

  // The item IDs and per-property codes of LookupItemIDs, one pair per requested property in
  // request order.
  struct Lookups {
    HRESULT hr;
    std::vector<std::string> itemIDs;  // "" where none
    std::vector<HRESULT> errors;
  };
  // Wraps LookupItemIDs, turning each returned string into UTF-8 and freeing it and both arrays.
  // Checks at each entry that a null item ID goes exactly with a failed code.
  Lookups LookupIDs(const char16_t* itemID, std::vector<DWORD> propertyIds) {
    LPWSTR* itemIDs = nullptr;
    HRESULT* errors = nullptr;
    Lookups result;
    result.hr = as->LookupItemIDs(itemID, static_cast<DWORD>(propertyIds.size()),
                                  propertyIds.data(), &itemIDs, &errors);
    // A failing call must set both out pointers to null; returns before any array is read.
    if (FAILED(result.hr)) {
      EXPECT_EQ(itemIDs, nullptr);
      EXPECT_EQ(errors, nullptr);
      return result;
    }
    for (size_t i = 0; i < propertyIds.size(); ++i) {
      EXPECT_EQ(itemIDs[i] == nullptr, FAILED(errors[i]));
      result.itemIDs.push_back(WideToUtf8(WideView(itemIDs[i])));
      result.errors.push_back(errors[i]);
      CoTaskMemFree(itemIDs[i]);
    }
    CoTaskMemFree(itemIDs);
    CoTaskMemFree(errors);
    return result;
  }

  // Filled by SetUp: the address space, the Dev folder and the Var memory leaf whose value the
  // GetItemProperties test reads.
  ComPtr<COPCMemoryAS> as;
  ComPtr<COPCMemoryFolder> device;
  ComPtr<COPCMemoryLeaf> var;
};

}  // namespace

// Checks every row of the property table, in order, and that both lookups return the table's own
// row, compared by address.
TEST(PropertyTableTest, TheTableInItsOrderKeptByIDAndByShortName) {
  struct Row {
    DWORD id;
    const char* name;
    VARTYPE type;
    const char* description;
  };
  const Row expected[] = {
      {1, "DataType", VT_I2, "Item Canonical Data Type"},
      {2, "Value", VT_EMPTY, "Item Value"},
      {3, "Quality", VT_I2, "Item Quality"},
      {4, "Timestamp", VT_DATE, "Item Timestamp"},
      {5, "AccessRights", VT_I4, "Item Access Rights"},
      {6, "ScanRate", VT_R4, "Server Scan Rate"},
      {7, "ItemEUType", VT_I4, "Item EU Type"},
      {8, "ItemEUInfo", VT_ARRAY | VT_BSTR, "Item EU Info"},
      {100, "EUUnits", VT_BSTR, "EU Units"},
      {101, "Description", VT_BSTR, "Item Description"},
      {102, "HighEU", VT_R8, "High EU"},
      {103, "LowEU", VT_R8, "Low EU"},
      {104, "HighIR", VT_R8, "High Instrument Range"},
      {105, "LowIR", VT_R8, "Low Instrument Range"},
      {106, "CloseLabel", VT_BSTR, "Contact Close Label"},
      {107, "OpenLabel", VT_BSTR, "Contact Open Label"},
      {108, "TimeZone", VT_I4, "Item Timezone"},
      {200, "DefDisplay", VT_BSTR, "Default Display"},
      {201, "FgColor", VT_I4, "Current Foreground Color"},
      {202, "BkColor", VT_I4, "Current background Color"},
      {203, "Blink", VT_BOOL, "Current Blink"},
      {204, "BMPFile", VT_BSTR, "BMP File"},
      {205, "SoundFile", VT_BSTR, "Sound File"},
      {206, "HTMLFile", VT_BSTR, "HTML File"},
      {207, "AVIFile", VT_BSTR, "AVI File"},
      {300, "CondStatus", VT_BSTR, "Condition Status"},
      {301, "AlQuickHelp", VT_BSTR, "Alarm Quick Help"},
      {302, "AlAreaList", VT_ARRAY | VT_BSTR, "Alarm Area List"},
      {303, "AlPrimArea", VT_BSTR, "Primary Alarm Area"},
      {304, "CondLogic", VT_BSTR, "Condition Logic"},
      {305, "LimExceeded", VT_BSTR, "Limit Exceeded"},
      {306, "Deadband", VT_R8, "Deadband"},
      {307, "HiHiLimit", VT_R8, "HiHi Limit"},
      {308, "HiLimit", VT_R8, "Hi Limit"},
      {309, "LoLimit", VT_R8, "Lo Limit"},
      {310, "LoLoLimit", VT_R8, "LoLo Limit"},
      {311, "ROCLimit", VT_R8, "Rate of Change Limit"},
      {312, "DevLimit", VT_R8, "Deviation Limit"},
      {5000, "ItemID", VT_BSTR, "Item ID"},
      {5001, "Name", VT_BSTR, "Item Name"},
      {5002, "UsageCnt", VT_I4, "Tag Usage Count"},
      {5003, "DataTypeStr", VT_BSTR, "Data Type as String"},
      {5006, "BackgroundPoll", VT_BOOL, "Background Poll"},
      {5007, "BackgroundPollRate", VT_I4, "Background Poll Rate"},
      {5008, "DataExpired", VT_BOOL, "Data Expired"},
  };
  const std::vector<COPCProperty>& table = OPCPropertyTable();
  // A size check first, so a short table cannot make the loop index past the expected rows.
  ASSERT_EQ(table.size(), std::size(expected));
  ComPtr<COPCMemoryAS> as;
  ASSERT_EQ(CreateComObject(&as), S_OK);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(table[i].m_ID, expected[i].id);
    EXPECT_EQ(WideToUtf8(table[i].m_ShortName), expected[i].name);
    EXPECT_EQ(table[i].m_Type, expected[i].type);
    EXPECT_EQ(WideToUtf8(table[i].m_Description), expected[i].description);
    // Equality of pointers shows FindProperty returns the row inside the table, for a numeric ID
    // and for a short name alike.
    EXPECT_EQ(as->FindProperty(expected[i].id), &table[i]);
    EXPECT_EQ(as->FindProperty(W(expected[i].name)), &table[i]);
  }
  // Short names compare as item ID names do.
  EXPECT_EQ(as->FindProperty(u"bkcolor"), as->FindProperty(202));
  // 9 falls in the gap between 8 and 100; "ItemI" is a prefix of "ItemID" and still finds nothing,
  // so a name must match whole.
  EXPECT_EQ(as->FindProperty(9), nullptr);
  EXPECT_EQ(as->FindProperty(u"ItemI"), nullptr);

  // The address space also reports "." as delimiter, its set of valid characters and a
  // hierarchical organization; Query and LookupIDs rely on "." to split item IDs.
  WString text;
  DWORD organization = 0;
  EXPECT_EQ(as->GetDelimiter(&text), S_OK);
  EXPECT_EQ(text, u".");
  EXPECT_EQ(as->GetValidCharacters(&text), S_OK);
  EXPECT_EQ(text, u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ _-()0123456789");
  EXPECT_EQ(as->GetOrganization(&organization), S_OK);
  EXPECT_EQ(organization, OPCTK_NS_HIERARCHICAL);
}

// An item lists only the properties it supports, in table order. The types follow the item:
// property 2 reports the item's VT_R4 rather than the table's VT_EMPTY.
TEST_F(PropertyTree, QueryAvailablePropertiesListsWhatTheItemSupportsInTableOrder) {
  Available value = Query(u"Dev.Value");
  ASSERT_EQ(value.hr, S_OK);
  // A plain data item has no EU properties (7, 8), no 100 to 312 and neither 5006 nor 5007: eleven
  // IDs in all.
  EXPECT_EQ(value.ids, (std::vector<DWORD>{1, 2, 3, 4, 5, 6, 5000, 5001, 5002, 5003, 5008}));
  EXPECT_EQ(value.types, (std::vector<VARTYPE>{VT_I2, VT_R4, VT_I2, VT_DATE, VT_I4, VT_R4,
                                               VT_BSTR, VT_BSTR, VT_I4, VT_BSTR, VT_BOOL}));
  EXPECT_EQ(value.descriptions[1], "Item Value");
  EXPECT_EQ(value.descriptions[10], "Data Expired");

  // A lower-case item ID finds the same item. Described adds 7, 8 and 101 to the plain item's
  // eleven, giving fourteen.
  Available described = Query(u"dev.described");
  ASSERT_EQ(described.hr, S_OK);
  EXPECT_EQ(described.ids,
            (std::vector<DWORD>{1, 2, 3, 4, 5, 6, 7, 8, 101, 5000, 5001, 5002, 5003, 5008}));
  EXPECT_EQ(described.types[1], VT_R8);
  EXPECT_EQ(described.types[7], VT_ARRAY | VT_R8) << "EU info as the limits it holds";
  EXPECT_EQ(described.descriptions[8], "Item Description");
  Available enumerated = Query(u"Dev.Enumerated");
  ASSERT_EQ(enumerated.hr, S_OK);
  // Thirteen IDs: the plain item's eleven plus 7 and 8, with no description; index 7 is then
  // property 8.
  ASSERT_EQ(enumerated.ids.size(), 13u);
  EXPECT_EQ(enumerated.ids[7], 8u);
  EXPECT_EQ(enumerated.types[7], VT_ARRAY | VT_BSTR) << "EU info as the texts it holds";

  // A property node has the properties of a value; a branch has none.
  Available node = Query(u"Dev.Value.ItemID");
  ASSERT_EQ(node.hr, S_OK);
  // A property node reports only the DataType to AccessRights views, and its value type is the
  // property's: VT_BSTR for ItemID.
  EXPECT_EQ(node.ids, (std::vector<DWORD>{1, 2, 3, 4, 5}));
  EXPECT_EQ(node.types[1], VT_BSTR);
  Available branch = Query(u"Dev");
  EXPECT_EQ(branch.hr, S_OK);
  EXPECT_TRUE(branch.ids.empty());

  // An unknown name and a malformed ID, here one with an empty part between delimiters, answer
  // with different codes.
  EXPECT_EQ(Query(u"Dev.Nothing").hr, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(Query(u"Dev..Value").hr, OPC_E_INVALIDITEMID);
}

// Leaves out one output argument at a time: the call must fail with E_INVALIDARG, trace exactly
// that argument's line and reset the outputs it was given.
TEST_F(PropertyTree, QueryAvailablePropertiesTracesEachMissingArgument) {
  const char* lines[] = {"COPCAddressSpace::QueryAvailableProperties: Count = NULL",
                         "COPCAddressSpace::QueryAvailableProperties: PropertyIDs = NULL",
                         "COPCAddressSpace::QueryAvailableProperties: Descriptions = NULL",
                         "COPCAddressSpace::QueryAvailableProperties: DataTypes = NULL"};
  for (int missing = 0; missing < 4; ++missing) {
    SCOPED_TRACE(lines[missing]);
    // Non-zero count and non-null pointer values show that the call overwrites every given output,
    // not just leaves it alone.
    DWORD count = 7;
    DWORD* ids = reinterpret_cast<DWORD*>(1);
    LPWSTR* descriptions = reinterpret_cast<LPWSTR*>(1);
    VARTYPE* types = reinterpret_cast<VARTYPE*>(1);
    TraceCapture trace;
    EXPECT_EQ(as->QueryAvailableProperties(u"Dev.Value", missing == 0 ? nullptr : &count,
                                           missing == 1 ? nullptr : &ids,
                                           missing == 2 ? nullptr : &descriptions,
                                           missing == 3 ? nullptr : &types),
              E_INVALIDARG);
    EXPECT_EQ(trace.Texts(), std::vector<std::string>{lines[missing]});
    // What was given is cleared.
    EXPECT_TRUE(missing == 0 || count == 0u);
    EXPECT_TRUE(missing == 1 || ids == nullptr);
    EXPECT_TRUE(missing == 2 || descriptions == nullptr);
    EXPECT_TRUE(missing == 3 || types == nullptr);
  }
  TraceCapture trace;
  // With all four outputs missing, all four lines come out in argument order, so the call checks
  // every argument before returning.
  EXPECT_EQ(as->QueryAvailableProperties(u"Dev.Value", nullptr, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(trace.Texts(), std::vector<std::string>(std::begin(lines), std::end(lines)));
}

TEST_F(PropertyTree, LookupItemIDsGivesPropertyItemIDsAndInvalidPIDsForTheRest) {
  // IDs 1 to 6 have no item IDs, and this item has no description.
  Lookups none = LookupIDs(u"Dev.Value", {1, 101});
  // S_FALSE means at least one requested property failed; with every entry failing it is still not
  // an error of the call.
  EXPECT_EQ(none.hr, S_FALSE);
  EXPECT_EQ(none.errors, (std::vector<HRESULT>{OPC_E_INVALID_PID, OPC_E_INVALID_PID}));

  // The mixed-case ID resolves; 999 is outside the table and 6 has no item ID, so both fail while
  // 5000 and 5003 get IDs built as item ID, delimiter, short name.
  Lookups some = LookupIDs(u"dev.value", {5000, 6, 5003, 999});
  EXPECT_EQ(some.hr, S_FALSE);
  EXPECT_EQ(some.errors,
            (std::vector<HRESULT>{S_OK, OPC_E_INVALID_PID, S_OK, OPC_E_INVALID_PID}));
  EXPECT_EQ(some.itemIDs, (std::vector<std::string>{"Dev.Value.ItemID", "", "Dev.Value.DataTypeStr", ""}));

  Lookups described = LookupIDs(u"Dev.Described", {101, 7});
  // S_OK when every requested property gets an item ID.
  EXPECT_EQ(described.hr, S_OK);
  EXPECT_EQ(described.itemIDs,
            (std::vector<std::string>{"Dev.Described.Description", "Dev.Described.ItemEUType"}));
  // Each such item ID resolves back to the item and the property.
  WString tagItemID;
  DWORD propertyId = 0;
  // LookupItem splits such an ID into the tag's item ID, in its stored spelling, and the property
  // ID 101.
  ASSERT_EQ(as->LookupItem(u"Dev.Described.Description", &tagItemID, &propertyId), S_OK);
  EXPECT_EQ(tagItemID, u"Dev.Described");
  EXPECT_EQ(propertyId, 101u);

  // A branch and a property node have no property item IDs; the call itself still succeeds with a
  // failed entry.
  EXPECT_EQ(LookupIDs(u"Dev", {5000}).errors, (std::vector<HRESULT>{OPC_E_INVALID_PID}));
  EXPECT_EQ(LookupIDs(u"Dev.Value.ItemID", {5000}).errors,
            (std::vector<HRESULT>{OPC_E_INVALID_PID}));
  EXPECT_EQ(LookupIDs(u"Dev.Nothing", {5000}).hr, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(LookupIDs(u".Dev", {5000}).hr, OPC_E_INVALIDITEMID);

  // Missing arguments, each with its line.
  const DWORD ids[] = {5000};
  LPWSTR* itemIDs = nullptr;
  HRESULT* errors = nullptr;
  TraceCapture trace;
  // Each call leaves out one array argument and traces its own line, in the order of the three
  // calls.
  EXPECT_EQ(as->LookupItemIDs(u"Dev.Value", 1, nullptr, &itemIDs, &errors), E_INVALIDARG);
  EXPECT_EQ(as->LookupItemIDs(u"Dev.Value", 1, ids, nullptr, &errors), E_INVALIDARG);
  EXPECT_EQ(as->LookupItemIDs(u"Dev.Value", 1, ids, &itemIDs, nullptr), E_INVALIDARG);
  EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"COPCAddressSpace::LookupItemIDs: PropertyIDs = NULL",
                                                     "COPCAddressSpace::LookupItemIDs: NewItemIDs = NULL",
                                                     "COPCAddressSpace::LookupItemIDs: Errors = NULL"}));
}

// Runs each call with allocation number succeed failing, raising succeed until a call succeeds;
// every earlier run must be a clean E_OUTOFMEMORY with every output null.
TEST_F(PropertyTree, PropertyCallsFreeEverythingWhenMemoryRunsOut) {
  // Fail the first, second, ... allocation until the call gets through: every failure is a clean
  // E_OUTOFMEMORY with nothing handed out (and nothing leaked: the sanitizer's leak check).
  int failures = 0;
  for (size_t succeed = 0; succeed < 100; ++succeed) {
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    HRESULT hr;
    {
      // The countdown lives only across the call, so the checks and the frees below run without
      // failures.
      ScopedAllocationFailure failure(succeed, 1);
      hr = as->QueryAvailableProperties(u"Dev.Described", &count, &ids, &descriptions, &types);
    }
    if (hr == S_OK) {
      // Fourteen matches the properties Query lists for Dev.Described.
      EXPECT_EQ(count, 14u);
      for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
      CoTaskMemFree(ids);
      CoTaskMemFree(descriptions);
      CoTaskMemFree(types);
      break;
    }
    ++failures;
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(descriptions, nullptr);
    EXPECT_EQ(types, nullptr);
  }
  // Each allocation the call makes gives one failing run, so seventeen allocations mean at least
  // seventeen failures before the first success.
  EXPECT_GE(failures, 17);  // three arrays and fourteen descriptions

  failures = 0;
  // Property 1 has no item ID, so a successful call answers S_FALSE with a null entry, which
  // CoTaskMemFree takes.
  const DWORD propertyIds[] = {5000, 1, 5001};
  for (size_t succeed = 0; succeed < 100; ++succeed) {
    LPWSTR* itemIDs = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr;
    {
      ScopedAllocationFailure failure(succeed, 1);
      hr = as->LookupItemIDs(u"Dev.Value", 3, propertyIds, &itemIDs, &errors);
    }
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(hr, S_FALSE);
      for (int i = 0; i < 3; ++i) CoTaskMemFree(itemIDs[i]);
      CoTaskMemFree(itemIDs);
      CoTaskMemFree(errors);
      break;
    }
    ++failures;
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(itemIDs, nullptr);
    EXPECT_EQ(errors, nullptr);
  }
  // Only 5000 and 5001 allocate an item ID; with the two arrays that makes at least four failing
  // positions.
  EXPECT_GE(failures, 4);  // two arrays and two item IDs

  const DWORD valueIds[] = {5000, 5001};
  // Failing the first or the second allocation of GetItemProperties, with no scanner, must fail
  // the whole call and hand out neither array.
  for (size_t succeed = 0; succeed < 2; ++succeed) {
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    ScopedAllocationFailure failure(succeed, 1);
    EXPECT_EQ(as->GetItemProperties(nullptr, u"Dev.Value", 2, valueIds, &values, &errors),
              E_OUTOFMEMORY);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(errors, nullptr);
  }
}

namespace {

// The result of GetItemProperties, one error code and one value per requested ID.
struct PropertyValues {
  HRESULT hr;
  std::vector<HRESULT> errors;
  std::vector<ComVariant> values;
};

// Calls GetItemProperties and moves each returned VARIANT into a ComVariant, then frees the two
// arrays; on failure it returns the code alone, reading neither array.
PropertyValues GetValues(IOPCTKAddressSpace2* as, IOPCTKScanner* scanner, const char16_t* itemID,
                         std::vector<DWORD> ids) {
  VARIANT* values = nullptr;
  HRESULT* errors = nullptr;
  PropertyValues result;
  result.hr = as->GetItemProperties(scanner, itemID, static_cast<DWORD>(ids.size()), ids.data(),
                                    &values, &errors);
  if (FAILED(result.hr)) return result;
  for (size_t i = 0; i < ids.size(); ++i) {
    result.errors.push_back(errors[i]);
    result.values.emplace_back(values[i]);  // takes the value over
  }
  CoTaskMemFree(values);
  CoTaskMemFree(errors);
  return result;
}

// Reads a string property as UTF-8; any other type counts as a test failure and gives "".
std::string Text(const ComVariant& value) {
  EXPECT_EQ(value.Type(), VT_BSTR);
  return value.Type() == VT_BSTR ? WideToUtf8(BStrView(value.Get().bstrVal)) : "";
}

}  // namespace

// The scanner takes a configuration built on this address space, so GetItemProperties can reach
// tags and the component's values through it.
TEST_F(PropertyTree, GetItemPropertiesAnswersFromTheLeafTheTagAndTheComponent) {
  enginetest::Engine engine({}, 0);
  ComPtr<enginetest::TestConfiguration> configuration;
  ASSERT_EQ(CreateComObject(&configuration, static_cast<IOPCTKAddressSpace*>(as.Get())), S_OK);
  ASSERT_EQ(engine.scanner->SetConfiguration(configuration.Get()), S_OK);
  IOPCTKScanner* scanner = engine.scanner.Get();

  // A memory leaf: the value views read it through its tag.
  PropertyValues var = GetValues(as.Get(), scanner, u"dev.var",
                                 {1, 2, 3, 4, 5, 6, 5000, 5001, 5002, 5003, 5008, 101, 999});
  // S_FALSE because Var has no description (101) and 999 is outside the table; the other eleven
  // entries succeed.
  ASSERT_EQ(var.hr, S_FALSE);
  EXPECT_EQ(var.errors, (std::vector<HRESULT>{S_OK, S_OK, S_OK, S_OK, S_OK, S_OK, S_OK, S_OK,
                                              S_OK, S_OK, S_OK, OPC_E_INVALID_PID,
                                              OPC_E_INVALID_PID}));
  EXPECT_EQ(var.values[0].Type(), VT_I2);
  // The DataType view holds a VARTYPE: VT_I4, the type of the stored 5.
  EXPECT_EQ(var.values[0].Get().iVal, VT_I4);
  EXPECT_EQ(var.values[1].Type(), VT_I4);
  EXPECT_EQ(var.values[1].Get().lVal, 5);
  EXPECT_EQ(var.values[2].Type(), VT_I2);
  EXPECT_EQ(var.values[2].Get().iVal, OPC_QUALITY_GOOD);
  EXPECT_EQ(var.values[3].Type(), VT_DATE);
  EXPECT_GT(var.values[3].Get().date, 40000.0);  // set this century
  EXPECT_EQ(var.values[4].Type(), VT_I4);
  EXPECT_EQ(var.values[4].Get().lVal, static_cast<LONG>(OPC_READABLE | OPC_WRITEABLE));
  EXPECT_EQ(var.values[5].Type(), VT_R4);
  EXPECT_EQ(var.values[5].Get().fltVal, 50.0f);  // the component's ScanRate
  EXPECT_EQ(Text(var.values[6]), "Dev.Var");
  EXPECT_EQ(Text(var.values[7]), "Var");
  EXPECT_EQ(var.values[8].Type(), VT_I4);
  EXPECT_EQ(var.values[8].Get().lVal, 0);  // nobody holds its tag
  EXPECT_EQ(Text(var.values[9]), "VT_I4");
  EXPECT_EQ(var.values[10].Type(), VT_BOOL);
  // A failed entry holds an empty variant.
  EXPECT_EQ(var.values[11].Type(), VT_EMPTY);

  // While a tag is held and its cache is fresh, the cache answers.
  ComPtr<IOPCTKTag> tag;
  // Holding the tag raises its usage count, which the UsageCnt views below see as 1.
  ASSERT_EQ(scanner->RequestTag(u"Dev.Var", u"", tag.ReleaseAndGetAddressOf()), S_OK);
  const FILETIME now = FileTimeNow();
  VARIANT cached = enginetest::I4(77);
  // A fresh cache of 77 answers Value and Timestamp; DataExpired reads false while the cache is
  // fresh.
  ASSERT_EQ(tag->SetCachedValue(0, &now, &now, OPC_QUALITY_GOOD, &cached, S_OK), S_OK);
  PropertyValues held = GetValues(as.Get(), scanner, u"Dev.Var", {2, 4, 5002, 5008});
  ASSERT_EQ(held.hr, S_OK);
  EXPECT_EQ(held.values[0].Get().lVal, 77);
  DATE date = 0;
  ASSERT_EQ(FileTimeToVariantTime(now, &date), S_OK);
  EXPECT_EQ(held.values[1].Get().date, date);
  EXPECT_EQ(held.values[2].Get().lVal, 1);
  EXPECT_EQ(held.values[3].Get().boolVal, VARIANT_FALSE);
  // A timestamp that is no date fails its entry, which then holds no value.
  const FILETIME beyond{0xFFFFFFFF, 0xFFFFFFFF};
  ASSERT_EQ(tag->SetCachedValue(0, &now, &beyond, OPC_QUALITY_GOOD, &cached, S_OK), S_OK);
  PropertyValues undated = GetValues(as.Get(), scanner, u"Dev.Var", {4, 2});
  EXPECT_EQ(undated.hr, S_FALSE);
  EXPECT_EQ(undated.errors[0], DISP_E_OVERFLOW);
  EXPECT_EQ(undated.values[0].Type(), VT_EMPTY);
  EXPECT_EQ(undated.values[1].Get().lVal, 77);

  // A property node: its type, its value (the property's), good quality, read only.
  PropertyValues node = GetValues(as.Get(), scanner, u"Dev.Var.UsageCnt", {1, 2, 3, 5, 5000});
  // Read while the tag is still held, so the node's value, its property's value, is 1; a property
  // node has no ItemID property.
  ASSERT_EQ(node.hr, S_FALSE);
  EXPECT_EQ(node.values[0].Get().iVal, VT_I4);
  EXPECT_EQ(node.values[1].Get().lVal, 1);
  EXPECT_EQ(node.values[2].Get().iVal, OPC_QUALITY_GOOD);
  EXPECT_EQ(node.values[3].Get().lVal, static_cast<LONG>(OPC_READABLE));
  EXPECT_EQ(node.errors[4], OPC_E_INVALID_PID);
  // The tag is released only after the property node has been read.
  ASSERT_EQ(scanner->ReleaseTag(tag.Get()), S_OK);

  // A device item the device cannot answer for here: the value fails, its quality is bad.
  PropertyValues device = GetValues(as.Get(), scanner, u"Dev.Value", {2, 3});
  // The value view fails and the quality returned has none of the OPC_QUALITY_GOOD bits set.
  EXPECT_EQ(device.hr, S_FALSE);
  EXPECT_TRUE(FAILED(device.errors[0]));
  EXPECT_EQ(device.values[1].Get().iVal & OPC_QUALITY_GOOD, 0);
  // Without the readable right the value views are refused.
  PropertyValues locked = GetValues(as.Get(), scanner, u"Dev.Locked", {2, 1});
  // Only the value view is refused; DataType needs no read right.
  EXPECT_EQ(locked.errors, (std::vector<HRESULT>{OPC_E_BADRIGHTS, S_OK}));
  // Without a scanner only the leaf's own properties are answered.
  PropertyValues alone = GetValues(as.Get(), nullptr, u"Dev.Var", {2, 5001});
  // With no scanner the value view fails with E_FAIL, while the name, the leaf's own property, is
  // still answered.
  EXPECT_EQ(alone.errors, (std::vector<HRESULT>{E_FAIL, S_OK}));

  // An unknown item and an ID ending in a delimiter fail the whole call; a branch fails only its
  // entry.
  EXPECT_EQ(GetValues(as.Get(), scanner, u"Dev.X", {1}).hr, OPC_E_UNKNOWNITEMID);
  EXPECT_EQ(GetValues(as.Get(), scanner, u"Dev.", {1}).hr, OPC_E_INVALIDITEMID);
  EXPECT_EQ(GetValues(as.Get(), scanner, u"Dev", {1}).errors,
            (std::vector<HRESULT>{OPC_E_INVALID_PID}));
  TraceCapture trace;
  // An empty list of IDs is itself an invalid argument.
  EXPECT_EQ(GetValues(as.Get(), scanner, u"Dev.Var", {}).hr, E_INVALIDARG);
  VARIANT* values = nullptr;
  // Null IDs and a null errors array both fail; only one common trace line is checked, not a line
  // for each argument.
  EXPECT_EQ(as->GetItemProperties(scanner, u"Dev.Var", 1, nullptr, &values, nullptr), E_INVALIDARG);
  EXPECT_TRUE(trace.Contains("COPCAddressSpace::GetItemProperties: unexpected NULL argument"));
}
