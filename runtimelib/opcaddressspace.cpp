/*
 * Holds the process-wide name rules and the item-property side of the OPC address space. One
 * case-sensitivity flag drives both name ordering (COPCNameLess, SameItemName) and
 * MatchNamePattern, and it may change only while no COPCAddressSpace exists. Each address space
 * indexes the static property table by ID and by short name. The three property queries resolve
 * the item ID, ask the item which properties it has, and return arrays from CoTaskMemAlloc for the
 * caller to free, releasing everything they made when memory runs out. For plain items the
 * value-like, scan-rate, usage and expiry properties come from the scanner through
 * GetDynamicPropertyValue; all others come from GetItemPropertyValue.
 */
#include "runtimelib/opcaddressspace.h"

#include <cstring>
#include <cwctype>

#include "platform/com/vardate.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcaccessrights.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcquality.h"
#include "runtimelib/opcscanner.h"
#include "runtimelib/opctag.h"

namespace {

// FALSE by default, so names compare case-insensitively until SetNamesCaseSensitive changes it.
std::atomic<BOOL> g_NamesCaseSensitive{FALSE};
// Address spaces alive now: while there is one, the name order must not change.
std::atomic<LONG> g_LiveAddressSpaces{0};

// The properties whose values are views of the tag or of the component, not of the leaf.
bool IsValueView(DWORD propertyId) {
  return propertyId == OPC_PROPERTY_VALUE || propertyId == OPC_PROPERTY_QUALITY ||
         propertyId == OPC_PROPERTY_TIMESTAMP;
}
// A VT_DATE value, set only when the time converts.
HRESULT SetDate(const FILETIME& time, VARIANT* value) {
  // The value is written only after the conversion succeeds, so on failure the caller's VARIANT
  // stays as it was.
  DATE date = 0;
  const HRESULT hr = FileTimeToVariantTime(time, &date);
  if (FAILED(hr)) return hr;
  value->vt = VT_DATE;
  value->date = date;
  return S_OK;
}

// CompareNames with the process-wide flag. The tree compares names on every insertion and
// lookup, mostly names that share long prefixes: characters that are the same are the same
// folded too, so only the first pair that differs is folded (towlower is not cheap).
int CompareItemNames(WStringView a, WStringView b) {
  const bool caseSensitive = GetNamesCaseSensitive() != FALSE;
  // The loop runs to the shorter length plus one so the end of the shorter name is compared as 0.
  // "Tag" against "Tag1": at i = 3, 0 meets '1', so the result is -1 and the shorter name sorts
  // first. Case-insensitive "ab" against "AC": 'a' and 'A' fold equal, then 'b' and 'C' fold to
  // 'b' and 'c', so the result is -1.
  const size_t n = (a.size() < b.size() ? a.size() : b.size()) + 1;
  for (size_t i = 0; i < n; ++i) {
    wint_t ca = i < a.size() ? a[i] : 0;
    wint_t cb = i < b.size() ? b[i] : 0;
    if (ca == cb) {
      if (ca == 0) return 0;  // both ended (or hold the same embedded terminator)
      continue;
    }
    if (!caseSensitive) {
      ca = std::towlower(ca);
      cb = std::towlower(cb);
      if (ca == cb) continue;
    }
    return ca < cb ? -1 : 1;
  }
  return 0;
}

bool IsDynamicProperty(DWORD propertyId) {
  // These are the IDs that GetItemProperties sends to GetDynamicPropertyValue for a plain item.
  return IsValueView(propertyId) || propertyId == OPCTK_PROPERTY_SCAN_RATE ||
         propertyId == OPCTK_PROPERTY_USAGE_COUNT || propertyId == OPCTK_PROPERTY_DATA_EXPIRED;
}

}  // namespace

HRESULT SetNamesCaseSensitive(BOOL caseSensitive) {
  // Any nonzero argument counts as TRUE. Asking for the current value succeeds even while address
  // spaces exist; only an actual change is refused, with E_UNEXPECTED.
  const BOOL value = caseSensitive ? TRUE : FALSE;
  if (g_NamesCaseSensitive.load() == value) return S_OK;
  if (g_LiveAddressSpaces.load() > 0) {
    ZV_TRACE(0, "SetNamesCaseSensitive: refused while an address space exists");
    return E_UNEXPECTED;
  }
  g_NamesCaseSensitive.store(value);
  return S_OK;
}

BOOL GetNamesCaseSensitive() { return g_NamesCaseSensitive.load(std::memory_order_relaxed); }

bool SameItemName(WStringView a, WStringView b) {
  return CompareItemNames(a, b) == 0;
}

bool COPCNameLess::operator()(WStringView a, WStringView b) const {
  return CompareItemNames(a, b) < 0;
}

const std::vector<COPCProperty>& OPCPropertyTable() {
  // A function-local static built once, so the pointers each address space keeps into it stay
  // valid for the life of the process. VT_EMPTY for the value marks a type that is not fixed, and
  // GetItemProperties skips conversion for it.
  static const std::vector<COPCProperty> table = {
      {1, u"DataType", VT_I2, u"Item Canonical Data Type"},
      {2, u"Value", VT_EMPTY, u"Item Value"},
      {3, u"Quality", VT_I2, u"Item Quality"},
      {4, u"Timestamp", VT_DATE, u"Item Timestamp"},
      {5, u"AccessRights", VT_I4, u"Item Access Rights"},
      {6, u"ScanRate", VT_R4, u"Server Scan Rate"},
      {7, u"ItemEUType", VT_I4, u"Item EU Type"},
      {8, u"ItemEUInfo", VT_ARRAY | VT_BSTR, u"Item EU Info"},
      {100, u"EUUnits", VT_BSTR, u"EU Units"},
      {101, u"Description", VT_BSTR, u"Item Description"},
      {102, u"HighEU", VT_R8, u"High EU"},
      {103, u"LowEU", VT_R8, u"Low EU"},
      {104, u"HighIR", VT_R8, u"High Instrument Range"},
      {105, u"LowIR", VT_R8, u"Low Instrument Range"},
      {106, u"CloseLabel", VT_BSTR, u"Contact Close Label"},
      {107, u"OpenLabel", VT_BSTR, u"Contact Open Label"},
      {108, u"TimeZone", VT_I4, u"Item Timezone"},
      {200, u"DefDisplay", VT_BSTR, u"Default Display"},
      {201, u"FgColor", VT_I4, u"Current Foreground Color"},
      {202, u"BkColor", VT_I4, u"Current background Color"},
      {203, u"Blink", VT_BOOL, u"Current Blink"},
      {204, u"BMPFile", VT_BSTR, u"BMP File"},
      {205, u"SoundFile", VT_BSTR, u"Sound File"},
      {206, u"HTMLFile", VT_BSTR, u"HTML File"},
      {207, u"AVIFile", VT_BSTR, u"AVI File"},
      {300, u"CondStatus", VT_BSTR, u"Condition Status"},
      {301, u"AlQuickHelp", VT_BSTR, u"Alarm Quick Help"},
      {302, u"AlAreaList", VT_ARRAY | VT_BSTR, u"Alarm Area List"},
      {303, u"AlPrimArea", VT_BSTR, u"Primary Alarm Area"},
      {304, u"CondLogic", VT_BSTR, u"Condition Logic"},
      {305, u"LimExceeded", VT_BSTR, u"Limit Exceeded"},
      {306, u"Deadband", VT_R8, u"Deadband"},
      {307, u"HiHiLimit", VT_R8, u"HiHi Limit"},
      {308, u"HiLimit", VT_R8, u"Hi Limit"},
      {309, u"LoLimit", VT_R8, u"Lo Limit"},
      {310, u"LoLoLimit", VT_R8, u"LoLo Limit"},
      {311, u"ROCLimit", VT_R8, u"Rate of Change Limit"},
      {312, u"DevLimit", VT_R8, u"Deviation Limit"},
      {5000, u"ItemID", VT_BSTR, u"Item ID"},
      {5001, u"Name", VT_BSTR, u"Item Name"},
      {5002, u"UsageCnt", VT_I4, u"Tag Usage Count"},
      {5003, u"DataTypeStr", VT_BSTR, u"Data Type as String"},
      {5006, u"BackgroundPoll", VT_BOOL, u"Background Poll"},
      {5007, u"BackgroundPollRate", VT_I4, u"Background Poll Rate"},
      {5008, u"DataExpired", VT_BOOL, u"Data Expired"},
  };
  return table;
}

COPCAddressSpace::COPCAddressSpace() {
  // The destructor decrements the counter, and SetNamesCaseSensitive reads it to refuse a change.
  ++g_LiveAddressSpaces;
  for (const COPCProperty& property : OPCPropertyTable()) {
    // emplace keeps the first entry for a key, so a duplicate ID or name would leave the earlier
    // property in the index.
    m_PropertiesByID.emplace(property.m_ID, &property);
    m_PropertiesByName.emplace(property.m_ShortName, &property);
  }
}

COPCAddressSpace::~COPCAddressSpace() { --g_LiveAddressSpaces; }

const COPCProperty* COPCAddressSpace::FindProperty(DWORD propertyId) const {
  auto it = m_PropertiesByID.find(propertyId);
  return it == m_PropertiesByID.end() ? nullptr : it->second;
}

const COPCProperty* COPCAddressSpace::FindProperty(WStringView shortName) const {
  auto it = m_PropertiesByName.find(shortName);
  return it == m_PropertiesByName.end() ? nullptr : it->second;
}

HRESULT COPCAddressSpace::SetShowPropertyNodes(BOOL show) {
  m_ShowPropertyNodes.store(show ? TRUE : FALSE);
  return S_OK;
}

HRESULT COPCAddressSpace::GetShowPropertyNodes(BOOL* show) {
  if (show == nullptr) return E_POINTER;
  *show = m_ShowPropertyNodes.load();
  return S_OK;
}

HRESULT COPCAddressSpace::GetDelimiter(WString* delimiter) {
  if (delimiter == nullptr) return E_POINTER;
  *delimiter = u".";
  return S_OK;
}

HRESULT COPCAddressSpace::GetValidCharacters(WString* characters) {
  if (characters == nullptr) return E_POINTER;
  *characters = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ _-()0123456789";
  return S_OK;
}

HRESULT COPCAddressSpace::GetOrganization(DWORD* nameSpaceType) {
  if (nameSpaceType == nullptr) return E_POINTER;
  *nameSpaceType = OPCTK_NS_HIERARCHICAL;
  return S_OK;
}

HRESULT COPCAddressSpace::QueryAvailableProperties(LPCWSTR itemID, DWORD* count,
                                                   DWORD** propertyIds, LPWSTR** descriptions,
                                                   VARTYPE** dataTypes) {
  // Every missing output is traced, not just the first. Every output that is present is cleared
  // before any error return, so the caller never frees an uninitialized pointer.
  bool missing = false;
  if (count == nullptr) {
    ZV_TRACE(0, "COPCAddressSpace::QueryAvailableProperties: Count = NULL");
    missing = true;
  }
  if (propertyIds == nullptr) {
    ZV_TRACE(0, "COPCAddressSpace::QueryAvailableProperties: PropertyIDs = NULL");
    missing = true;
  }
  if (descriptions == nullptr) {
    ZV_TRACE(0, "COPCAddressSpace::QueryAvailableProperties: Descriptions = NULL");
    missing = true;
  }
  if (dataTypes == nullptr) {
    ZV_TRACE(0, "COPCAddressSpace::QueryAvailableProperties: DataTypes = NULL");
    missing = true;
  }
  if (count != nullptr) *count = 0;
  if (propertyIds != nullptr) *propertyIds = nullptr;
  if (descriptions != nullptr) *descriptions = nullptr;
  if (dataTypes != nullptr) *dataTypes = nullptr;
  if (missing) return E_INVALIDARG;
  if (itemID == nullptr) {
    ZV_TRACE(0, "COPCAddressSpace::QueryAvailableProperties: ItemID = NULL");
    return E_INVALIDARG;
  }

  ResolvedItem item;
  HRESULT hr = ResolveItem(WideView(itemID), &item);
  if (FAILED(hr)) return hr;
  std::vector<const COPCProperty*> available;
  // A branch has no properties; it gets S_OK with a count of 0 and null arrays.
  if (!item.m_IsBranch) {
    for (const COPCProperty& property : OPCPropertyTable()) {
      hr = ItemHasProperty(item.m_Item, property.m_ID);
      if (FAILED(hr)) return hr;
      // Only S_OK counts as having the property; S_FALSE skips it, and a failure aborts the query.
      if (hr == S_OK) available.push_back(&property);
    }
  }
  // Returning here avoids allocating zero-length arrays.
  if (available.empty()) return S_OK;

  const size_t n = available.size();
  auto* ids = static_cast<DWORD*>(CoTaskMemAlloc(n * sizeof(DWORD)));
  auto* texts = static_cast<LPWSTR*>(CoTaskMemAlloc(n * sizeof(LPWSTR)));
  auto* types = static_cast<VARTYPE*>(CoTaskMemAlloc(n * sizeof(VARTYPE)));
  bool complete = ids != nullptr && texts != nullptr && types != nullptr;
  // Zeroing lets the cleanup loop free every slot, including those never filled, since
  // CoTaskMemFree ignores null.
  if (texts != nullptr) std::memset(texts, 0, n * sizeof(LPWSTR));
  for (size_t i = 0; complete && i < n; ++i) {
    ids[i] = available[i]->m_ID;
    VARTYPE type = available[i]->m_Type;
    // The table's type when the item cannot tell, unless memory ran out.
    const HRESULT typed = GetItemPropertyType(item.m_Item, ids[i], &type);
    types[i] = type;
    texts[i] = TaskMemString(available[i]->m_Description);
    // A failure of GetItemPropertyType other than E_OUTOFMEMORY keeps the table's type and
    // continues.
    complete = texts[i] != nullptr && typed != E_OUTOFMEMORY;
  }
  // All or nothing: the outputs stay 0 and null unless every array and string was made.
  if (!complete) {
    if (texts != nullptr) {
      for (size_t i = 0; i < n; ++i) CoTaskMemFree(texts[i]);
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(texts);
    CoTaskMemFree(types);
    return E_OUTOFMEMORY;
  }
  *count = static_cast<DWORD>(n);
  *propertyIds = ids;
  *descriptions = texts;
  *dataTypes = types;
  return S_OK;
}

HRESULT COPCAddressSpace::LookupItemIDs(LPCWSTR itemID, DWORD count, const DWORD* propertyIds,
                                        LPWSTR** newItemIDs, HRESULT** errors) {
  bool missing = false;
  if (propertyIds == nullptr) {
    ZV_TRACE(0, "COPCAddressSpace::LookupItemIDs: PropertyIDs = NULL");
    missing = true;
  }
  if (newItemIDs == nullptr) {
    ZV_TRACE(0, "COPCAddressSpace::LookupItemIDs: NewItemIDs = NULL");
    missing = true;
  }
  if (errors == nullptr) {
    ZV_TRACE(0, "COPCAddressSpace::LookupItemIDs: Errors = NULL");
    missing = true;
  }
  if (newItemIDs != nullptr) *newItemIDs = nullptr;
  if (errors != nullptr) *errors = nullptr;
  if (missing) return E_INVALIDARG;
  if (itemID == nullptr) {
    ZV_TRACE(0, "COPCAddressSpace::LookupItemIDs: ItemID = NULL");
    return E_INVALIDARG;
  }
  // Zero IDs is refused here, unlike in QueryAvailableProperties, where no properties is a valid
  // answer.
  if (count == 0) {
    ZV_TRACE(0, "COPCAddressSpace::LookupItemIDs: Count = 0");
    return E_INVALIDARG;
  }

  ResolvedItem item;
  HRESULT hr = ResolveItem(WideView(itemID), &item);
  if (FAILED(hr)) return hr;

  auto* ids = static_cast<LPWSTR*>(CoTaskMemAlloc(count * sizeof(LPWSTR)));
  auto* results = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
  bool complete = ids != nullptr && results != nullptr;
  if (ids != nullptr) std::memset(ids, 0, count * sizeof(LPWSTR));
  bool anyFailed = false;
  for (DWORD i = 0; complete && i < count; ++i) {
    const DWORD id = propertyIds[i];
    WString propertyItemID;
    // OPC_E_INVALID_PID remains for an unknown ID, for a branch, and for the IDs the condition
    // below excludes.
    HRESULT result = OPC_E_INVALID_PID;
    // The value, its quality and timestamp, the rights, the type and the scan rate describe the
    // item itself and have no item IDs of their own.
    if (!item.m_IsBranch && FindProperty(id) != nullptr &&
        (id < OPCTK_PROPERTY_DATATYPE || id > OPCTK_PROPERTY_SCAN_RATE)) {
      result = GetItemPropertyItemID(item.m_Item, id, &propertyItemID);
    }
    // A failed entry leaves its string slot null and makes the whole call return S_FALSE.
    if (SUCCEEDED(result)) {
      ids[i] = TaskMemString(propertyItemID);
      complete = ids[i] != nullptr;
    } else {
      anyFailed = true;
    }
    results[i] = result;
  }
  if (!complete) {
    if (ids != nullptr) {
      for (DWORD i = 0; i < count; ++i) CoTaskMemFree(ids[i]);
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(results);
    return E_OUTOFMEMORY;
  }
  *newItemIDs = ids;
  *errors = results;
  // S_FALSE still hands out both arrays; the caller checks each entry in errors.
  return anyFailed ? S_FALSE : S_OK;
}

HRESULT COPCAddressSpace::GetItemProperties(IOPCTKScanner* scanner, LPCWSTR itemID, DWORD count,
                                            const DWORD* propertyIds, VARIANT** values,
                                            HRESULT** errors) {
  // The outputs are cleared before any check. The scanner may be null: only dynamic properties
  // need it, and they then fail per entry with E_FAIL.
  if (values != nullptr) *values = nullptr;
  if (errors != nullptr) *errors = nullptr;
  if (itemID == nullptr || propertyIds == nullptr || values == nullptr || errors == nullptr) {
    ZV_TRACE(0, "COPCAddressSpace::GetItemProperties: unexpected NULL argument");
    return E_INVALIDARG;
  }
  if (count == 0) {
    ZV_TRACE(0, "COPCAddressSpace::GetItemProperties: Count = 0");
    return E_INVALIDARG;
  }

  ResolvedItem item;
  HRESULT hr = ResolveItem(WideView(itemID), &item);
  if (FAILED(hr)) return hr;

  auto* data = static_cast<VARIANT*>(CoTaskMemAlloc(count * sizeof(VARIANT)));
  auto* results = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
  if (data == nullptr || results == nullptr) {
    CoTaskMemFree(data);
    CoTaskMemFree(results);
    return E_OUTOFMEMORY;
  }
  // Every slot is initialized before any is filled, so clearing a failed entry, and the caller's
  // later cleanup, find valid VARIANTs.
  for (DWORD i = 0; i < count; ++i) VariantInit(&data[i]);

  bool anyFailed = false;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD id = propertyIds[i];
    const COPCProperty* property = FindProperty(id);
    HRESULT result = OPC_E_INVALID_PID;
    const HRESULT has =
        property == nullptr || item.m_IsBranch ? S_FALSE : ItemHasProperty(item.m_Item, id);
    if (FAILED(has)) result = has;
    if (has == S_OK) {
      // For a custom item only the value, quality and timestamp views are dynamic; its other
      // properties are read from the item.
      const bool dynamic = item.m_Item.IsCustom() ? IsValueView(id) : IsDynamicProperty(id);
      result = dynamic ? GetDynamicPropertyValue(scanner, item, id, &data[i])
                       : GetItemPropertyValue(item.m_Item, id, &data[i]);
      // Scalars are handed out in the table's type; arrays and the value keep their own.
      const VARTYPE type = property->m_Type;
      if (SUCCEEDED(result) && type != VT_EMPTY && (type & VT_ARRAY) == 0 &&
          data[i].vt != type) {
        // Converts in place. A VT_I4 result for a property whose table type is VT_I2 becomes
        // VT_I2. If the value does not fit, the entry gets the conversion error and is emptied.
        result = VariantChangeType(&data[i], &data[i], 0, type);
        if (FAILED(result)) (void)VariantClear(&data[i]);
      }
    }
    if (FAILED(result)) {
      anyFailed = true;
      (void)VariantClear(&data[i]);  // a failed entry holds no value
    }
    results[i] = result;
  }
  *values = data;
  *errors = results;
  // Once the arrays are allocated, both are always handed out; S_FALSE marks that some entry
  // failed.
  return anyFailed ? S_FALSE : S_OK;
}

HRESULT COPCAddressSpace::GetDynamicPropertyValue(IOPCTKScanner* scanner,
                                                  const ResolvedItem& item, DWORD propertyId,
                                                  VARIANT* value) {
  // The value of a property node is the leaf's property: good while it can be read, now.
  if (item.m_Item.IsCustom()) {
    ComVariant propertyValue;
    HRESULT hr;
    // The property this node stands for. It is read from the plain leaf of the same path, through
    // the scanner when it is itself dynamic, so the node reflects it at this moment.
    const DWORD shown = item.m_Item.GetPropertyID();
    if (IsDynamicProperty(shown)) {
      ResolvedItem leaf = item;
      leaf.m_Item = COPCLeafPos::Plain(item.m_Item.GetPath());
      hr = GetDynamicPropertyValue(scanner, leaf, shown, propertyValue.GetAddress());
    } else {
      hr = GetItemPropertyValue(COPCLeafPos::Plain(item.m_Item.GetPath()), shown,
                                propertyValue.GetAddress());
    }
    // Only the value passes the read's failure on. Quality turns that outcome into GOOD or BAD,
    // and the timestamp is the current time whatever happened.
    if (propertyId == OPC_PROPERTY_VALUE) {
      if (FAILED(hr)) return hr;
      return VariantCopy(value, &propertyValue.Get());
    }
    if (propertyId == OPC_PROPERTY_QUALITY) {
      value->vt = VT_I2;
      value->iVal = static_cast<SHORT>(SUCCEEDED(hr) ? OPC_QUALITY_GOOD : OPC_QUALITY_BAD);
      return S_OK;
    }
    return SetDate(FileTimeNow(), value);
  }

  // Plain items need a scanner for every dynamic property.
  if (scanner == nullptr) return E_FAIL;
  if (propertyId == OPCTK_PROPERTY_SCAN_RATE) {
    ComPtr<IOPCTKComponent> component;
    HRESULT hr = scanner->GetComponent(component.ReleaseAndGetAddressOf());
    if (FAILED(hr) || !component) return E_FAIL;
    DWORD rate = 0;
    hr = component->GetScanRate(&rate);
    if (FAILED(hr)) return hr;
    value->vt = VT_R4;
    // The component's rate is a DWORD and is handed out as VT_R4 to match the table.
    value->fltVal = static_cast<FLOAT>(rate);
    return S_OK;
  }

  // The tag the scanner holds now, if any (looking does not count as a use).
  ComPtr<IOPCTKTag> tag;
  // A successful lookup may still yield no tag; each branch below treats a null tag as never
  // collected.
  HRESULT hr = scanner->LookupTag(item.m_TagItemID, u"", tag.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  if (propertyId == OPCTK_PROPERTY_USAGE_COUNT) {
    LONG usage = 0;
    // A failed GetUsageCount is ignored, and the count is reported as 0.
    if (tag) (void)tag->GetUsageCount(&usage);
    value->vt = VT_I4;
    value->lVal = usage;
    return S_OK;
  }
  if (propertyId == OPCTK_PROPERTY_DATA_EXPIRED) {
    BOOL expired = TRUE;  // no tag: never collected
    if (tag) (void)tag->IsDataExpired(&expired);
    value->vt = VT_BOOL;
    value->boolVal = expired ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  // Value, quality, timestamp: the tag's cache while it is fresh, else a read of the device.
  DWORD rights = 0;
  // Rights are checked before any cache or device access, so a non-readable item fails with
  // OPC_E_BADRIGHTS without touching the scanner's tags.
  hr = GetItemAccessRights(item.m_Item, &rights);
  if (FAILED(hr)) return hr;
  if ((rights & OPC_READABLE) == 0) return OPC_E_BADRIGHTS;
  ComVariant data;
  WORD quality = OPC_QUALITY_BAD;
  FILETIME timeStamp{};
  HRESULT error = E_FAIL;
  BOOL expired = TRUE;
  if (tag) (void)tag->IsDataExpired(&expired);
  // The cache is used only for an existing tag that reports fresh data. A failed IsDataExpired
  // leaves expired TRUE and forces a device read.
  if (tag && !expired) {
    FILETIME collected{};
    hr = tag->GetCachedValue(OPCTK_PROPERTY_VALUE, &collected, &timeStamp, &quality,
                             data.GetAddress(), &error);
    if (FAILED(hr)) return hr;
  } else {
    // The tag is requested just for this read and released right after it, whether or not the read
    // succeeded.
    hr = scanner->RequestTag(item.m_TagItemID, u"", tag.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    IOPCTKTag* tags[] = {tag.Get()};
    const DWORD valueId = OPCTK_PROPERTY_VALUE;
    hr = scanner->Read(1, tags, &valueId, data.GetAddress(), &quality, &timeStamp, &error);
    (void)scanner->ReleaseTag(tag.Get());  // a failed release leaves nothing to undo here
    if (FAILED(hr)) return hr;
  }
  switch (propertyId) {
    case OPC_PROPERTY_VALUE:
      // Only the value is gated by the item error; quality and timestamp are returned from the
      // same read even when it failed.
      if (FAILED(error)) return error;
      return VariantCopy(value, &data.Get());
    case OPC_PROPERTY_QUALITY:
      value->vt = VT_I2;
      value->iVal = static_cast<SHORT>(quality);
      return S_OK;
    // Of the dynamic IDs, only the timestamp is left to reach this case.
    default:
      return SetDate(timeStamp, value);
  }
}

namespace {

// One element of a name pattern.
struct PatternToken {
  // kChar is a literal, kAny '?', kDigit '#', kList a bracketed list and kStar '*'.
  enum Kind { kChar, kAny, kDigit, kList, kStar } kind = kChar;
  OLECHAR c = 0;                                   // kChar
  bool negate = false;                             // kList
  std::vector<std::pair<wint_t, wint_t>> ranges;   // kList, folded when case-insensitive
};

wint_t Fold(wint_t c, bool caseSensitive) { return caseSensitive ? c : std::towlower(c); }

// False for an unclosed list. A "]" right after "[" or "[!" belongs to the list.
bool ParsePattern(WStringView pattern, bool caseSensitive, std::vector<PatternToken>* tokens) {
  for (size_t i = 0; i < pattern.size();) {
    PatternToken token;
    const OLECHAR c = pattern[i];
    if (c == u'*') {
      token.kind = PatternToken::kStar;
      ++i;
    } else if (c == u'?') {
      token.kind = PatternToken::kAny;
      ++i;
    } else if (c == u'#') {
      token.kind = PatternToken::kDigit;
      ++i;
    } else if (c == u'[') {
      token.kind = PatternToken::kList;
      size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == u'!') {
        token.negate = true;
        ++j;
      }
      bool first = true;
      while (j < pattern.size() && (pattern[j] != u']' || first)) {
        first = false;
        wint_t low = pattern[j];
        wint_t high = low;
        // A range needs a character after the '-' that is not the closing ']'.
        if (j + 2 < pattern.size() && pattern[j + 1] == u'-' && pattern[j + 2] != u']') {
          high = pattern[j + 2];
          j += 3;
        } else {
          ++j;
        }
        // The bounds are folded here, so TokenMatches folds only the text character.
        token.ranges.emplace_back(Fold(low, caseSensitive), Fold(high, caseSensitive));
      }
      // An unclosed list makes MatchNamePattern return E_INVALIDARG.
      if (j >= pattern.size()) return false;
      i = j + 1;
    } else {
      token.c = c;
      ++i;
    }
    tokens->push_back(std::move(token));
  }
  return true;
}

bool TokenMatches(const PatternToken& token, OLECHAR c, bool caseSensitive) {
  switch (token.kind) {
    case PatternToken::kAny:
      return true;
    case PatternToken::kDigit:
      return c >= u'0' && c <= u'9';
    case PatternToken::kList: {
      const wint_t folded = Fold(c, caseSensitive);
      bool found = false;
      for (const auto& [low, high] : token.ranges) {
        if (folded >= low && folded <= high) found = true;
      }
      // Negation inverts membership: "[!0-9]" matches any character that is not a digit.
      return found != token.negate;
    }
    case PatternToken::kChar:
      return Fold(token.c, caseSensitive) == Fold(c, caseSensitive);
    // A star never consumes a character here; MatchNamePattern handles it before calling.
    case PatternToken::kStar:
      break;
  }
  return false;
}

}  // namespace

HRESULT MatchNamePattern(WStringView text, WStringView pattern) {
  // An empty pattern matches every name, including an empty one.
  if (pattern.empty()) return S_OK;
  const bool caseSensitive = GetNamesCaseSensitive() != FALSE;
  std::vector<PatternToken> tokens;
  if (!ParsePattern(pattern, caseSensitive, &tokens)) return E_INVALIDARG;
  // Every element but "*" takes one character, so the last "*" seen is the only point worth
  // returning to: linear in practice, never exponential.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t t = 0;
  size_t p = 0;
  // starToken is the index just after the last star seen, and starText is where that star began
  // absorbing text.
  size_t starToken = kNone;
  size_t starText = 0;
  while (t < text.size()) {
    if (p < tokens.size() && tokens[p].kind == PatternToken::kStar) {
      starToken = ++p;
      starText = t;
    } else if (p < tokens.size() && TokenMatches(tokens[p], text[t], caseSensitive)) {
      ++p;
      ++t;
    } else if (starToken != kNone) {
      p = starToken;
      // On a mismatch, the last star absorbs one more character and matching restarts after it.
      // Text "ab1" with pattern "*#": the star is recorded at t = 0. 'a' and then 'b' fail against
      // '#', so starText grows to 2. '1' matches, the text ends with every token used, and the
      // result is S_OK.
      t = ++starText;
    } else {
      return S_FALSE;
    }
  }
  while (p < tokens.size() && tokens[p].kind == PatternToken::kStar) ++p;
  // Trailing stars match an empty remainder; any other token left unmatched gives S_FALSE.
  return p == tokens.size() ? S_OK : S_FALSE;
}
