/*
 * Runs the client tool's commands against an OPC DA server and an alarms and events server.
 * RunCommand connects (to the event server alone for events and ack, to the data server otherwise,
 * and to both for a watch with alarms), then a Session dispatches on the command, writes answers
 * through Output as a table or as JSON records, writes failures to the error stream and returns 0,
 * 1 after any failure or 2 for a malformed argument. Read, write and properties call the server's
 * item I/O and property interfaces directly. Watch and events create a group or a subscription
 * whose sink queues call-backs under a mutex for the command's thread to take. The long-running
 * loops end on SIGINT or SIGTERM, on a count, on the server's shutdown request or when a periodic
 * status call fails.
 */
#include "tools/client/clientcommands.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/taskmem.h"
#include "runtimelib/opcaebrokermarshal.h"
#include "tools/client/clientconnection.h"
#include "tools/client/clientoutput.h"

namespace zvclient {

namespace {

using namespace std::chrono_literals;

// Set only by the signal handler; the watch and events loops test it between waits of at most 200
// ms, so a stop is seen within one wait.
volatile std::sig_atomic_t g_Stop = 0;

// Only sets the flag; the loops themselves do the stopping.
void OnStopSignal(int) { g_Stop = 1; }

// Reads up to this old come from the cache (a cache without a value reads the device).
constexpr DWORD kAnyAge = 0xFFFFFFFF;
// The item property holding an item's canonical data type.
constexpr DWORD kPropertyDataType = 1;
// The alarm lines a watch shows beneath its table on a terminal (the latest ones).
constexpr size_t kAlarmLines = 8;
// How long a watch waits without updates before it asks whether the server is still there.
constexpr auto kQuietCheck = 5s;

// One item's value as the server answered it.
struct ItemValue {
  // The item ID as the user gave it, in UTF-8, used for every line and record.
  std::string item;
  ComVariant value;
  // Watch overwrites this with WAITING_FOR_INITIAL_DATA until the item's first update arrives.
  WORD quality = OPC_QUALITY_BAD;
  FILETIME time{};
  // The item's own result; a failure makes ValueRow show only the error text and makes the
  // command's status 1.
  HRESULT error = S_OK;
};

// Item IDs as the calls take them.
struct WideItems {
  // All IDs are built before any pointer is taken: pushing into `ids` can reallocate and move the
  // strings, so pointers taken earlier could dangle.
  explicit WideItems(const std::vector<std::string>& items) {
    for (const std::string& item : items) ids.push_back(Utf8ToWide(item));
    for (const WString& id : ids) pointers.push_back(id.c_str());
  }
  std::vector<WString> ids;
  // One pointer per ID, in the same order, for the calls that take LPCWSTR arrays; valid only
  // while this object lives and is not copied.
  std::vector<LPCWSTR> pointers;
};

// Returns an empty pointer when `object` is null or lacks T; the QueryInterface result is dropped,
// so callers test the pointer instead.
template <typename T>
ComPtr<T> As(IUnknown* object) {
  ComPtr<T> result;
  if (object != nullptr) (void)object->QueryInterface(T::kIID, result.ReleaseAndGetVoidAddressOf());
  return result;
}

// A command's run: the connection, where its answers go, and whether anything failed.
class Session {
 public:
  // Keeps references to the options, the connection and both streams, so all of them must outlive
  // the session; Output picks JSON when options.json is set.
  Session(const Options& options, Connection& connection, std::ostream& out, std::ostream& err)
      : m_Options(options), m_Connection(connection), m_Output(out, options.json), m_Err(err) {}

  int Run();

 private:
  // Reports a failed call with the connection's text for `hr` and sets status 1; it does not stop
  // anything, so callers return after it when the failure ends the command.
  void Fail(const std::string& what, HRESULT hr) {
    m_Err << "zudaravid-client: " << what << ": " << m_Connection.ErrorText(hr) << '\n';
    m_Err.flush();
    m_Status = 1;
  }
  // A command line problem found only now (an argument's form): status 2.
  void Usage(const std::string& what) {
    m_Err << "zudaravid-client: " << what << '\n';
    m_Status = 2;
  }
  // The data server; null for events and ack, which connect only to the event server.
  IOPCServer* Server() const { return m_Connection.Server(); }

  void Status();
  void Browse();
  void Properties();
  void Read();
  void Write();
  void Watch();
  void Events();
  void Ack();

  // Reads items; false when the call itself failed (reported).
  bool ReadItems(const std::vector<std::string>& items, DWORD maxAge, std::vector<ItemValue>* values);
  // The JSON form of one value: the same keys every time, plus error_text only for a failed item.
  JsonObject ValueRecord(const ItemValue& value) const;
  // The six table cells in kValueHeader's order.
  std::vector<std::string> ValueRow(const ItemValue& value) const;

  const Options& m_Options;
  Connection& m_Connection;
  Output m_Output;
  std::ostream& m_Err;
  // 0 until a failure; a later Fail after Usage would replace 2 with 1.
  int m_Status = 0;
};

// Each command records its own failures in m_Status; a command value no case names runs nothing
// and returns 0.
int Session::Run() {
  switch (m_Options.command) {
    case Command::Status: Status(); break;
    case Command::Browse: Browse(); break;
    case Command::Properties: Properties(); break;
    case Command::Read: Read(); break;
    case Command::Write: Write(); break;
    case Command::Watch: Watch(); break;
    case Command::Events: Events(); break;
    case Command::Ack: Ack(); break;
  }
  return m_Status;
}

JsonObject Session::ValueRecord(const ItemValue& value) const {
  JsonObject record;
  record.Add("item", value.item)
      .AddRaw("value", ValueToJson(value.value.Get()))
      .Add("vt", static_cast<long long>(value.value.Type()))
      .Add("quality", static_cast<long long>(value.quality))
      .Add("quality_text", QualityText(value.quality))
      .AddRaw("timestamp", TimeToJson(value.time))
      .Add("error", HexCode(value.error));
  // Success codes are still given as hex under "error"; only failures get a text.
  if (FAILED(value.error)) record.Add("error_text", m_Connection.ErrorText(value.error));
  return record;
}

std::vector<std::string> Session::ValueRow(const ItemValue& value) const {
  // A failed item keeps its name and the error text and leaves the value, type, quality and
  // timestamp cells empty.
  if (FAILED(value.error)) return {value.item, "", "", "", "", m_Connection.ErrorText(value.error)};
  // A zero FILETIME means no timestamp and prints an empty cell.
  return {value.item, ValueToText(value.value.Get()), VarTypeName(value.value.Type()),
          QualityText(value.quality), IsZero(value.time) ? "" : IsoTime(value.time), ""};
}

// Column order must match what ValueRow returns.
const std::vector<std::string> kValueHeader{"Item", "Value", "Type", "Quality", "Timestamp", "Error"};

// --- status ---

const char* StateName(OPCSERVERSTATE state) {
  switch (state) {
    case OPC_STATUS_RUNNING: return "running";
    case OPC_STATUS_FAILED: return "failed";
    case OPC_STATUS_NOCONFIG: return "no configuration";
    case OPC_STATUS_SUSPENDED: return "suspended";
    case OPC_STATUS_TEST: return "test";
    case OPC_STATUS_COMM_FAULT: return "communication fault";
  }
  // Any state the switch does not name, including values outside the enum, is reported as
  // "unknown".
  return "unknown";
}

void Session::Status() {
  OPCSERVERSTATUS* status = nullptr;
  const HRESULT hr = Server()->GetStatus(&status);
  if (FAILED(hr)) return Fail("status", hr);
  // Converted before anything is freed, since both strings are needed in either output form.
  const std::string vendor = WideToUtf8(WideView(status->szVendorInfo));
  const std::string version = std::to_string(status->wMajorVersion) + "." +
                              std::to_string(status->wMinorVersion) + "." +
                              std::to_string(status->wBuildNumber);
  // JSON carries the numeric state beside its name, so a state shown as "unknown" is still
  // identifiable.
  if (m_Output.Json()) {
    JsonObject record;
    record.Add("server", m_Connection.ProgId())
        .Add("state", StateName(status->dwServerState))
        .Add("state_code", static_cast<long long>(status->dwServerState))
        .Add("vendor", vendor)
        .Add("version", version)
        .AddRaw("start_time", TimeToJson(status->ftStartTime))
        .AddRaw("current_time", TimeToJson(status->ftCurrentTime))
        .AddRaw("last_update_time", TimeToJson(status->ftLastUpdateTime))
        .Add("group_count", static_cast<long long>(status->dwGroupCount))
        .Add("bandwidth", static_cast<long long>(status->dwBandWidth));
    m_Output.Record(record);
  } else {
    // A zero time prints as "-" in the table, while JSON gets whatever TimeToJson makes of it.
    auto time = [](const FILETIME& t) { return IsZero(t) ? std::string("-") : IsoTime(t); };
    Table table({"Server", m_Connection.ProgId()});
    table.AddRow({"State", StateName(status->dwServerState)});
    table.AddRow({"Vendor", vendor});
    table.AddRow({"Version", version});
    table.AddRow({"Started", time(status->ftStartTime)});
    table.AddRow({"Current time", time(status->ftCurrentTime)});
    table.AddRow({"Last update", time(status->ftLastUpdateTime)});
    table.AddRow({"Groups", std::to_string(status->dwGroupCount)});
    table.AddRow({"Bandwidth", std::to_string(status->dwBandWidth)});
    table.Print(m_Output.Stream());
  }
  // The vendor string is freed before the struct that holds its pointer; both came from the
  // server's allocator.
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);
}

// --- browse ---

struct BrowseElement {
  std::string name;
  std::string itemId;
  // From OPC_BROWSE_ISITEM: only these print in flat mode, and a branch gets a trailing '/'.
  bool isItem = false;
  // From OPC_BROWSE_HASCHILDREN: only these are browsed further.
  bool hasChildren = false;
};

// The elements right below `itemId` (empty: the root), in the server's order.
HRESULT BrowseBelow(IOPCBrowse* browse, const std::string& itemId, std::vector<BrowseElement>* out) {
  // Browses repeatedly with a continuation point until the server reports nothing more, appending
  // each element and freeing everything the server allocated for it.
  WString id = Utf8ToWide(itemId);
  WString empty;
  // Starts null; the server sets it when more elements remain and it is passed back on the next
  // call to resume; freed once after the loop.
  LPWSTR point = nullptr;
  HRESULT hr = S_OK;
  for (;;) {
    BOOL more = FALSE;
    DWORD count = 0;
    OPCBROWSEELEMENT* elements = nullptr;
    // No name or vendor filter (empty strings), no properties asked for, and every element kind.
    hr = browse->Browse(id.data(), &point, 0, OPC_BROWSE_FILTER_ALL, empty.data(), empty.data(),
                        FALSE, FALSE, 0, nullptr, &more, &count, &elements);
    // A failure ends the walk; elements already appended stay in `out` and the failure is
    // returned.
    if (FAILED(hr)) break;
    for (DWORD i = 0; i < count; ++i) {
      OPCBROWSEELEMENT& element = elements[i];
      out->push_back({WideToUtf8(WideView(element.szName)), WideToUtf8(WideView(element.szItemID)),
                      (element.dwFlagValue & OPC_BROWSE_ISITEM) != 0,
                      (element.dwFlagValue & OPC_BROWSE_HASCHILDREN) != 0});
      CoTaskMemFree(element.szName);
      CoTaskMemFree(element.szItemID);
      OPCITEMPROPERTIES& properties = element.ItemProperties;
      // Frees whatever properties the server attached to the element, clearing each value before
      // its array goes.
      for (DWORD p = 0; p < properties.dwNumProperties; ++p) {
        CoTaskMemFree(properties.pItemProperties[p].szItemID);
        CoTaskMemFree(properties.pItemProperties[p].szDescription);
        (void)VariantClear(&properties.pItemProperties[p].vValue);
      }
      CoTaskMemFree(properties.pItemProperties);
    }
    CoTaskMemFree(elements);
    // Stops when the server says there is no more or leaves no continuation point.
    if (!more || point == nullptr) break;
  }
  // Freeing a null pointer with CoTaskMemFree does nothing, so a walk that never got a point is
  // fine.
  CoTaskMemFree(point);
  return hr;
}

void Session::Browse() {
  const ComPtr<IOPCBrowse> browse = As<IOPCBrowse>(Server());
  if (!browse) return Fail("browse", E_NOINTERFACE);
  // Depth first, so that the tree prints each branch's contents right below it.
  struct Pending {
    BrowseElement element;
    int depth;
  };
  std::vector<BrowseElement> top;
  HRESULT hr = BrowseBelow(browse.Get(), m_Options.branch, &top);
  // A failure at the top names the branch, or "browse" when the root was asked for.
  if (FAILED(hr)) return Fail(m_Options.branch.empty() ? "browse" : m_Options.branch, hr);
  std::vector<Pending> stack;
  // Pushed in reverse so the first element is popped first; top A, B, C becomes stack C, B, A and
  // A prints first.
  for (auto it = top.rbegin(); it != top.rend(); ++it) stack.push_back({std::move(*it), 0});
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    const BrowseElement& element = next.element;
    // Flat mode prints only items but still descends into branches, so every item below the branch
    // is listed.
    if (!m_Options.flat || element.isItem) {
      if (m_Output.Json()) {
        JsonObject record;
        record.Add("item", element.itemId)
            .Add("name", element.name)
            .Add("is_item", element.isItem)
            .Add("has_children", element.hasChildren)
            .Add("depth", static_cast<long long>(next.depth));
        m_Output.Record(record);
      } else if (m_Options.flat) {
        m_Output.Stream() << element.itemId << '\n';
      } else {
        // Branches end in '/', so that an empty folder is told from an item.
        m_Output.Stream() << std::string(2 * static_cast<size_t>(next.depth), ' ') << element.name
                          << (element.isItem ? "" : "/") << '\n';
      }
    }
    if (!element.hasChildren) continue;
    std::vector<BrowseElement> below;
    hr = BrowseBelow(browse.Get(), element.itemId, &below);
    // A branch that cannot be browsed is reported (status 1) and skipped; the walk goes on with
    // its siblings.
    if (FAILED(hr)) {
      Fail(element.itemId, hr);
      continue;
    }
    // Children are pushed above the remaining siblings with one more level, so a branch's contents
    // print right after it, in the server's order.
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
      stack.push_back({std::move(*it), next.depth + 1});
    }
  }
  m_Output.Stream().flush();
}

// --- properties ---

void Session::Properties() {
  // Precondition: at least one item ID was given; only the first is used.
  const std::string& item = m_Options.items.front();
  const ComPtr<IOPCItemProperties> properties = As<IOPCItemProperties>(Server());
  if (!properties) return Fail("properties", E_NOINTERFACE);
  WString id = Utf8ToWide(item);
  DWORD count = 0;
  DWORD* ids = nullptr;
  LPWSTR* descriptions = nullptr;
  VARTYPE* types = nullptr;
  // Gives `count` property IDs, descriptions and types in matching arrays, all server-allocated.
  HRESULT hr = properties->QueryAvailableProperties(id.data(), &count, &ids, &descriptions, &types);
  if (FAILED(hr)) return Fail(item, hr);
  VARIANT* values = nullptr;
  HRESULT* errors = nullptr;
  // Reads every available property in one call; `errors` holds a result per property.
  hr = properties->GetItemProperties(id.data(), count, ids, &values, &errors);
  // On a failed read the arrays from the first call are still freed below.
  if (FAILED(hr)) {
    Fail(item, hr);
  } else {
    Table table({"ID", "Description", "Type", "Value"});
    for (DWORD i = 0; i < count; ++i) {
      const std::string description = WideToUtf8(WideView(descriptions[i]));
      if (m_Output.Json()) {
        JsonObject record;
        record.Add("item", item)
            .Add("id", static_cast<long long>(ids[i]))
            .Add("description", description)
            .Add("vt", static_cast<long long>(types[i]))
            .AddRaw("value", FAILED(errors[i]) ? "null" : ValueToJson(values[i]))
            .Add("error", HexCode(errors[i]));
        if (FAILED(errors[i])) record.Add("error_text", m_Connection.ErrorText(errors[i]));
        m_Output.Record(record);
      } else {
        table.AddRow({std::to_string(ids[i]), description, VarTypeName(types[i]),
                      FAILED(errors[i]) ? m_Connection.ErrorText(errors[i]) : ValueToText(values[i])});
      }
      (void)VariantClear(&values[i]);
    }
    if (!m_Output.Json()) table.Print(m_Output.Stream());
    CoTaskMemFree(values);
    CoTaskMemFree(errors);
  }
  // Each description string goes before the arrays that held the pointers.
  for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
  CoTaskMemFree(ids);
  CoTaskMemFree(descriptions);
  CoTaskMemFree(types);
}

// --- read ---

bool Session::ReadItems(const std::vector<std::string>& items, DWORD maxAge,
                        std::vector<ItemValue>* out) {
  // Reads through IOPCItemIO by item ID, with no group.
  const ComPtr<IOPCItemIO> io = As<IOPCItemIO>(Server());
  if (!io) {
    Fail("read", E_NOINTERFACE);
    return false;
  }
  WideItems ids(items);
  // The same maximum age for every item.
  std::vector<DWORD> ages(items.size(), maxAge);
  VARIANT* values = nullptr;
  WORD* qualities = nullptr;
  FILETIME* times = nullptr;
  HRESULT* errors = nullptr;
  const HRESULT hr = io->Read(static_cast<DWORD>(items.size()), ids.pointers.data(), ages.data(),
                             &values, &qualities, &times, &errors);
  if (FAILED(hr)) {
    Fail("read", hr);
    return false;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    ItemValue value;
    value.item = items[i];
    // From here on the ComVariant owns the value, so only the arrays are freed below.
    value.value = ComVariant(values[i]);  // takes the value over
    value.quality = qualities[i];
    value.time = times[i];
    value.error = errors[i];
    out->push_back(std::move(value));
  }
  CoTaskMemFree(values);
  CoTaskMemFree(qualities);
  CoTaskMemFree(times);
  CoTaskMemFree(errors);
  return true;
}

void Session::Read() {
  // --from-device sets age 0, which always reads the device; otherwise kAnyAge lets the cache
  // answer.
  DWORD maxAge = m_Options.fromDevice ? 0 : kAnyAge;
  // An explicit --max-age wins over both; --from-device with a max age of 1000 reads anything up
  // to 1000 old.
  if (m_Options.maxAge) maxAge = *m_Options.maxAge;
  std::vector<ItemValue> values;
  if (!ReadItems(m_Options.items, maxAge, &values)) return;
  Table table(kValueHeader);
  for (const ItemValue& value : values) {
    // One failed item makes the status 1, but every item is still printed.
    if (FAILED(value.error)) m_Status = 1;
    if (m_Output.Json()) {
      m_Output.Record(ValueRecord(value));
    } else {
      table.AddRow(ValueRow(value));
    }
  }
  if (!m_Output.Json()) table.Print(m_Output.Stream());
}

// --- write ---

// The canonical data type of an item (its property 1).
HRESULT CanonicalType(IOPCItemProperties* properties, const std::string& item, VARTYPE* vt) {
  WString id = Utf8ToWide(item);
  DWORD property = kPropertyDataType;
  VARIANT* values = nullptr;
  HRESULT* errors = nullptr;
  // Asks for property 1 only, so `values` and `errors` have one entry each.
  HRESULT hr = properties->GetItemProperties(id.data(), 1, &property, &values, &errors);
  if (FAILED(hr)) return hr;
  // The property's own result becomes the answer when the call itself succeeded.
  hr = errors[0];
  if (SUCCEEDED(hr)) {
    ComVariant type;
    // Converts to VT_I2 first, so any integer variant the server gives is accepted, then takes the
    // number as the VARTYPE; `*vt` stays untouched on any failure.
    hr = VariantChangeType(type.GetAddress(), &values[0], 0, VT_I2);
    if (SUCCEEDED(hr)) *vt = static_cast<VARTYPE>(type.Get().iVal);
  }
  (void)VariantClear(&values[0]);
  CoTaskMemFree(values);
  CoTaskMemFree(errors);
  return hr;
}

void Session::Write() {
  std::vector<std::string> items;
  std::vector<std::string> texts;
  for (const std::string& assignment : m_Options.items) {
    // Splits at the first '=', so a value may contain '=': "A.B=x=1" writes "x=1" to A.B.
    const size_t equals = assignment.find('=');
    // No '=' or an empty item ID is a usage error; an empty value after '=' is allowed and passed
    // on to the parser.
    if (equals == std::string::npos || equals == 0) {
      return Usage("not ITEMID=VALUE: " + assignment);
    }
    items.push_back(assignment.substr(0, equals));
    texts.push_back(assignment.substr(equals + 1));
  }
  VARTYPE forced = VT_EMPTY;
  // --type forces one type on every value; without it each item's canonical type is asked for.
  if (!m_Options.type.empty() && !ParseVarType(m_Options.type, &forced)) {
    return Usage("not a value type: " + m_Options.type);
  }
  const ComPtr<IOPCItemProperties> properties = As<IOPCItemProperties>(Server());
  const ComPtr<IOPCItemIO> io = As<IOPCItemIO>(Server());
  if (!properties || !io) return Fail("write", E_NOINTERFACE);

  // Every value is converted before anything is written: one that does not convert writes
  // nothing at all.
  std::vector<OPCITEMVQT> vqts(items.size());
  // Owns the converted values until after the call and the output, which shows them again.
  std::vector<ComVariant> written(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    VARTYPE vt = forced;
    if (vt == VT_EMPTY) {
      const HRESULT hr = CanonicalType(properties.Get(), items[i], &vt);
      if (FAILED(hr)) {
        Fail(items[i], hr);
        // Continues so that every bad item is reported, not just the first.
        continue;
      }
    }
    const HRESULT hr = ParseInitialValue(Utf8ToWide(texts[i]), vt, written[i].GetAddress());
    if (FAILED(hr)) {
      Fail(items[i] + ": cannot take \"" + texts[i] + "\" as " + VarTypeName(vt), hr);
    }
  }
  // Any failure above (status no longer 0) stops before WriteVQT, so no item is written.
  if (m_Status != 0) {
    m_Err << "zudaravid-client: nothing was written\n";
    return;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    // Zeroed, so no quality or timestamp is specified: only the value is written.
    vqts[i] = OPCITEMVQT{};
    vqts[i].vDataValue = written[i].Get();  // borrowed for the call
  }
  WideItems ids(items);
  HRESULT* errors = nullptr;
  const HRESULT hr = io->WriteVQT(static_cast<DWORD>(items.size()), ids.pointers.data(),
                                  vqts.data(), &errors);
  if (FAILED(hr)) return Fail("write", hr);
  // Copied out so the server's array can be freed at once.
  std::vector<HRESULT> results(errors, errors + items.size());
  CoTaskMemFree(errors);

  // What the device holds now, for the items written.
  std::vector<std::string> done;
  for (size_t i = 0; i < items.size(); ++i) {
    if (SUCCEEDED(results[i])) done.push_back(items[i]);
  }
  std::vector<ItemValue> readBack;
  // Reads back from the device (age 0), and only items whose write succeeded; a failed read call
  // is reported and nothing is printed.
  if (!done.empty() && !ReadItems(done, 0, &readBack)) return;
  Table table({"Item", "Written", "Result", "Value", "Quality", "Timestamp"});
  // Index into readBack, which holds only the successful items, in their order.
  size_t next = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    ItemValue value;
    value.item = items[i];
    if (SUCCEEDED(results[i])) value = std::move(readBack[next++]);
    // The write's own failure is what the line reports; a read-back failure only when the
    // write went through.
    if (FAILED(results[i])) value.error = results[i];
    if (FAILED(value.error)) m_Status = 1;
    if (m_Output.Json()) {
      JsonObject record = ValueRecord(value);
      record.AddRaw("written", ValueToJson(written[i].Get()))
          .Add("written_vt", static_cast<long long>(written[i].Type()))
          .Add("write_error", HexCode(results[i]));
      m_Output.Record(record);
    } else if (FAILED(value.error)) {
      table.AddRow({items[i], ValueToText(written[i].Get()), m_Connection.ErrorText(value.error),
                    "", "", ""});
    } else {
      table.AddRow({items[i], ValueToText(written[i].Get()), "written",
                    ValueToText(value.value.Get()), QualityText(value.quality),
                    IsZero(value.time) ? "" : IsoTime(value.time)});
    }
  }
  if (!m_Output.Json()) table.Print(m_Output.Stream());
}

// --- watch ---

struct Update {
  // The client handle Watch assigned, which is the item's index in the options' list.
  OPCHANDLE handle = 0;
  ComVariant value;
  WORD quality = OPC_QUALITY_BAD;
  FILETIME time{};
  HRESULT error = S_OK;
};

// The group's call-back: keeps the updates for the watching thread.
class CDataSink : public ComObject<IOPCDataCallback> {
 public:
  // Runs on a server thread; the arrays belong to the call, so each value is copied into the queue
  // under the lock, and the notify wakes a waiting Take.
  HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE* handles,
                       VARIANT* values, WORD* qualities, FILETIME* times,
                       HRESULT* errors) override {
    std::lock_guard lock(m_Mutex);
    for (DWORD i = 0; i < count; ++i) {
      Update update;
      update.handle = handles[i];
      (void)update.value.CopyFrom(values[i]);
      update.quality = qualities[i];
      update.time = times[i];
      update.error = errors[i];
      m_Updates.push_back(std::move(update));
    }
    m_Changed.notify_all();
    return S_OK;
  }
  // Watch issues no asynchronous reads, writes or cancels, so these only acknowledge.
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

  // Stores the reason and wakes Take; an empty reason becomes a placeholder so the shutdown still
  // shows as set.
  void Shutdown(const std::string& reason) {
    std::lock_guard lock(m_Mutex);
    m_Shutdown = reason.empty() ? std::string("(no reason given)") : reason;
    m_Changed.notify_all();
  }

  // The updates that came, after waiting at most `wait` for one; the server's shutdown reason
  // once it asked its clients to go.
  std::vector<Update> Take(std::chrono::milliseconds wait, std::optional<std::string>* shutdown) {
    std::unique_lock lock(m_Mutex);
    // Wakes early on an update or a shutdown; after the wait it may return an empty batch.
    m_Changed.wait_for(lock, wait, [&] { return !m_Updates.empty() || m_Shutdown; });
    *shutdown = m_Shutdown;
    // Leaves the queue empty, so each update is taken exactly once.
    return std::exchange(m_Updates, {});
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<Update> m_Updates;
  std::optional<std::string> m_Shutdown;
};

class CShutdownSink : public ComObject<IOPCShutdown> {
 public:
  // Must be set before the shutdown advise; until then a request is ignored.
  void SetTarget(CDataSink* target) { m_Target = target; }
  HRESULT ShutdownRequest(LPCWSTR reason) override {
    // A null reason becomes "", which Shutdown turns into its placeholder.
    if (m_Target) m_Target->Shutdown(reason != nullptr ? WideToUtf8(WideView(reason)) : "");
    return S_OK;
  }

 private:
  // Holds a reference, so the data sink lives as long as this sink can forward to it.
  ComPtr<CDataSink> m_Target;
};

// An advise on a connection point, undone when it goes.
class Advice {
 public:
  HRESULT Advise(IUnknown* container, REFIID iid, IUnknown* sink) {
    const ComPtr<IConnectionPointContainer> points = As<IConnectionPointContainer>(container);
    if (!points) return E_NOINTERFACE;
    // Finds the point for `iid` and advises `sink` on it; the cookie is kept for the destructor.
    HRESULT hr = points->FindConnectionPoint(iid, m_Point.ReleaseAndGetAddressOf());
    if (SUCCEEDED(hr)) hr = m_Point->Advise(sink, &m_Cookie);
    // Clearing the point on failure keeps the destructor from unadvising a cookie that was never
    // given.
    if (FAILED(hr)) m_Point = nullptr;
    return hr;
  }
  ~Advice() {
    if (m_Point) (void)m_Point->Unadvise(m_Cookie);
  }
  DWORD Cookie() const { return m_Cookie; }

 private:
  ComPtr<IConnectionPoint> m_Point;
  DWORD m_Cookie = 0;
};

// The group of a watch, removed from the server when it goes.
class WatchGroup {
 public:
  // Does not own the server, which must outlive the group.
  explicit WatchGroup(IOPCServer* server) : m_Server(server) {}
  HRESULT Add(DWORD rate, FLOAT deadband) {
    DWORD revised = 0;
    // An active group with client handle 0, the given rate and deadband; the revised rate is
    // dropped.
    return m_Server->AddGroup(u"", TRUE, rate, 0, nullptr, &deadband, LOCALE_SYSTEM_DEFAULT,
                              &m_Handle, &revised, IID_IOPCItemMgt,
                              reinterpret_cast<LPUNKNOWN*>(m_Items.ReleaseAndGetAddressOf()));
  }
  IOPCItemMgt* Items() const { return m_Items.Get(); }
  ~WatchGroup() {
    // Nothing to remove when Add failed or never ran.
    if (!m_Items) return;
    // Drops this side's reference before asking the server, without force, to remove the group.
    m_Items = nullptr;
    (void)m_Server->RemoveGroup(m_Handle, FALSE);
  }

 private:
  IOPCServer* m_Server;
  ComPtr<IOPCItemMgt> m_Items;
  OPCHANDLE m_Handle = 0;
};

// --- events ---

// One event as the sink received it.
struct EventRecord {
  FILETIME time{};
  std::string source, condition, subCondition, message, actor;
  // `cookie` is what identifies the condition to AckCondition; kept from the event as given.
  DWORD type = 0, category = 0, severity = 0, cookie = 0;
  WORD changeMask = 0, newState = 0;
  bool ackRequired = false;
  FILETIME activeTime{};
  bool refresh = false;  // a condition's state sent by the refresh at the start
};

// A null string reads as "", so absent event fields print as empty.
std::string Utf8(LPCWSTR text) { return text != nullptr ? WideToUtf8(WideView(text)) : ""; }

// The subscription's call-back: keeps the events for the command's thread.
class CEventSink : public ComObject<IOPCEventSink> {
 public:
  HRESULT OnEvent(OPCHANDLE, BOOL bRefresh, BOOL, DWORD dwCount, ONEVENTSTRUCT* pEvents) override {
    // A non-empty batch without its array is refused before anything is read.
    if (dwCount != 0 && pEvents == nullptr) return E_INVALIDARG;
    // Converted outside the lock, then appended under it, so the server's thread holds the lock
    // only briefly.
    std::vector<EventRecord> received;
    for (DWORD i = 0; i < dwCount; ++i) {
      const ONEVENTSTRUCT& e = pEvents[i];
      received.push_back({e.ftTime, Utf8(e.szSource), Utf8(e.szConditionName),
                          Utf8(e.szSubconditionName), Utf8(e.szMessage), Utf8(e.szActorID),
                          e.dwEventType, e.dwEventCategory, e.dwSeverity, e.dwCookie,
                          e.wChangeMask, e.wNewState, e.bAckRequired != FALSE, e.ftActiveTime,
                          bRefresh != FALSE});
    }
    std::lock_guard lock(m_Mutex);
    for (EventRecord& event : received) m_Events.push_back(std::move(event));
    m_Changed.notify_all();
    return S_OK;
  }

  // The events received so far, waiting up to `timeout` for one.
  std::vector<EventRecord> Take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_Mutex);
    m_Changed.wait_for(lock, timeout, [&] { return !m_Events.empty(); });
    // Leaves the queue empty; may return nothing when the timeout passed.
    return std::exchange(m_Events, {});
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<EventRecord> m_Events;
};

const char* EventTypeName(DWORD type) {
  switch (type) {
    case OPC_SIMPLE_EVENT: return "simple";
    case OPC_TRACKING_EVENT: return "tracking";
    case OPC_CONDITION_EVENT: return "condition";
    default: return "unknown";
  }
}

// A subscription for every event of the server, its sink advised; the conditions that are
// active or unacknowledged come first (the refresh), then the events as they happen.
class EventFeed {
 public:
  // Each step runs only if the one before succeeded: the sink, the subscription, the advise, then
  // the refresh.
  HRESULT Start(IOPCEventServer* server) {
    HRESULT hr = CreateComObject(&m_Sink);
    DWORD revisedTime = 0, revisedSize = 0;
    if (SUCCEEDED(hr)) {
      // Active, a buffer time of 100 and a maximum size of 0; the revised values are not used.
      hr = server->CreateEventSubscription(
          TRUE, 100, 0, 0, IID_IOPCEventSubscriptionMgt,
          reinterpret_cast<LPUNKNOWN*>(m_Subscription.ReleaseAndGetAddressOf()), &revisedTime,
          &revisedSize);
    }
    if (SUCCEEDED(hr)) {
      hr = m_Advice.Advise(m_Subscription.Get(), IID_IOPCEventSink, m_Sink->GetUnknown());
    }
    // The advise comes first so the refreshed conditions have a sink to arrive at; they come
    // through OnEvent with bRefresh set.
    if (SUCCEEDED(hr)) hr = m_Subscription->Refresh(m_Advice.Cookie());
    return hr;
  }
  // The events received so far, waiting up to `timeout` for one.
  std::vector<EventRecord> Take(std::chrono::milliseconds timeout) { return m_Sink->Take(timeout); }

 private:
  ComPtr<CEventSink> m_Sink;
  ComPtr<IOPCEventSubscriptionMgt> m_Subscription;
  Advice m_Advice;  // undone first, before the subscription goes
};

// A condition's state bits as words: "active unacked", "inactive acked", "disabled".
std::string StateText(WORD state) {
  // A disabled condition reads "disabled" whatever its other bits; ENABLED|ACTIVE reads "active
  // unacked".
  if ((state & OPC_CONDITION_ENABLED) == 0) return "disabled";
  std::string text = (state & OPC_CONDITION_ACTIVE) != 0 ? "active" : "inactive";
  return text + ((state & OPC_CONDITION_ACKED) != 0 ? " acked" : " unacked");
}

JsonObject EventJson(const EventRecord& e) {
  JsonObject record;
  record.AddRaw("time", TimeToJson(e.time))
      .Add("source", e.source)
      .Add("event_type", EventTypeName(e.type))
      .Add("category", static_cast<long long>(e.category))
      .Add("severity", static_cast<long long>(e.severity))
      .Add("message", e.message);
  // Condition fields appear only for condition events; simple and tracking events leave them out.
  if (e.type == OPC_CONDITION_EVENT) {
    record.Add("condition", e.condition)
        .Add("sub_condition", e.subCondition)
        .Add("change_mask", static_cast<long long>(e.changeMask))
        .Add("new_state", static_cast<long long>(e.newState))
        .Add("state", StateText(e.newState))
        .Add("ack_required", e.ackRequired)
        .AddRaw("active_time", TimeToJson(e.activeTime))
        .Add("cookie", static_cast<long long>(e.cookie))
        .Add("refresh", e.refresh);
  }
  // The actor is added only when the event named one.
  if (!e.actor.empty()) record.Add("actor", e.actor);
  return record;
}

// One line a person reads: time, source, condition and sub-condition, severity, state, message.
std::string EventLine(const EventRecord& e) {
  std::string line = (IsZero(e.time) ? std::string("-") : IsoTime(e.time)) + "  " + e.source;
  if (e.type == OPC_CONDITION_EVENT) {
    line += "  " + e.condition;
    if (!e.subCondition.empty()) line += " " + e.subCondition;
  } else {
    // Events without a condition show their kind in parentheses where the condition would be.
    line += "  (" + std::string(EventTypeName(e.type)) + ")";
  }
  line += "  severity " + std::to_string(e.severity);
  if (e.type == OPC_CONDITION_EVENT) {
    line += "  " + StateText(e.newState);
    // Marks a condition's state that came from the refresh rather than from a change.
    if (e.refresh) line += " (now)";
  }
  line += "  " + e.message;
  if (!e.actor.empty()) line += "  by " + e.actor;
  return line;
}

void Session::Watch() {
  const std::vector<std::string>& items = m_Options.items;
  ComPtr<CDataSink> sink;
  ComPtr<CShutdownSink> shutdownSink;
  HRESULT hr = CreateComObject(&sink);
  if (SUCCEEDED(hr)) hr = CreateComObject(&shutdownSink);
  if (FAILED(hr)) return Fail("watch", hr);
  // The target is set before the advise, so a shutdown request cannot reach a sink with nothing to
  // forward to.
  shutdownSink->SetTarget(sink.Get());
  Advice shutdownAdvice;
  // A server that cannot tell its clients of its end is still watched: the quiet check below
  // finds it gone.
  (void)shutdownAdvice.Advise(Server(), IID_IOPCShutdown, shutdownSink->GetUnknown());

  // The alarms and events beneath the values (--alarms).
  EventFeed alarms;
  // Only with --alarms is the event feed started; a failure ends the watch before the group
  // exists.
  if (m_Options.alarms) {
    hr = alarms.Start(m_Connection.EventServer());
    if (FAILED(hr)) return Fail("watch --alarms", hr);
  }
  std::deque<std::string> alarmLines;  // the latest, shown beneath a terminal's table

  // Declared before dataAdvice, so the data advise is undone before the group is removed as the
  // locals go.
  WatchGroup group(Server());
  hr = group.Add(m_Options.rate, m_Options.deadband);
  if (FAILED(hr)) return Fail("watch", hr);
  Advice dataAdvice;
  hr = dataAdvice.Advise(group.Items(), IID_IOPCDataCallback, sink->GetUnknown());
  if (FAILED(hr)) return Fail("watch", hr);

  WideItems ids(items);
  std::vector<OPCITEMDEF> definitions(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    definitions[i] = OPCITEMDEF{};
    definitions[i].szAccessPath = nullptr;
    definitions[i].szItemID = const_cast<LPWSTR>(ids.pointers[i]);
    definitions[i].bActive = TRUE;
    // The client handle is the item's index, which maps each update back to its slot in `latest`.
    definitions[i].hClient = static_cast<OPCHANDLE>(i);
    // VT_EMPTY asks for each item's canonical type.
    definitions[i].vtRequestedDataType = VT_EMPTY;
  }
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  hr = group.Items()->AddItems(static_cast<DWORD>(items.size()), definitions.data(), &results, &errors);
  if (FAILED(hr)) return Fail("watch", hr);
  // Items the group refused are reported (status 1); the watch goes on while at least one was
  // accepted.
  size_t watched = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (FAILED(errors[i])) {
      Fail(items[i], errors[i]);
    } else {
      ++watched;
    }
    CoTaskMemFree(results[i].pBlob);
  }
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  // With no accepted item there is nothing to wait for.
  if (watched == 0) return;

  // The latest value of each item, for the table a terminal shows.
  std::vector<ItemValue> latest(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    latest[i].item = items[i];
    latest[i].quality = OPC_QUALITY_WAITING_FOR_INITIAL_DATA;
  }
  // The redrawn table is only for a terminal and text output; otherwise each update is a line or a
  // record.
  const bool table = m_Options.terminal && !m_Output.Json();
  size_t drawn = 0;
  unsigned long updates = 0;
  auto quietSince = std::chrono::steady_clock::now();
  std::ostream& out = m_Output.Stream();
  // A count of 0 means no limit; the test is repeated per update so the limit is exact.
  while (g_Stop == 0 && (m_Options.count == 0 || updates < m_Options.count)) {
    std::optional<std::string> shutdown;
    // The 200 ms wait bounds how long a stop signal or a shutdown goes unseen.
    std::vector<Update> batch = sink->Take(200ms, &shutdown);
    for (Update& update : batch) {
      // A handle outside the list is not one of ours and is dropped.
      if (update.handle >= items.size()) continue;
      // With count 3 and 2 already shown, a batch of 5 shows one more and drops the rest.
      if (m_Options.count != 0 && updates >= m_Options.count) break;
      ++updates;
      ItemValue& value = latest[update.handle];
      value.value = std::move(update.value);
      value.quality = update.quality;
      value.time = update.time;
      value.error = update.error;
      if (m_Output.Json()) {
        m_Output.Record(ValueRecord(value));
      } else if (!table) {
        out << (IsZero(value.time) ? std::string("-") : IsoTime(value.time)) << "  " << value.item
            << "  " << ValueToText(value.value.Get()) << "  " << QualityText(value.quality);
        if (FAILED(value.error)) out << "  " << m_Connection.ErrorText(value.error);
        // std::endl flushes each line, so a piped reader sees updates as they come.
        out << std::endl;
      }
    }
    // Events are taken without waiting; the data wait already paces the loop.
    const std::vector<EventRecord> events =
        m_Options.alarms ? alarms.Take(0ms) : std::vector<EventRecord>();
    for (const EventRecord& event : events) {
      if (m_Output.Json()) {
        m_Output.Record(EventJson(event));
      } else if (!table) {
        out << EventLine(event) << std::endl;
      } else {
        alarmLines.push_back(EventLine(event));
        // Only the latest kAlarmLines events stay for the table.
        if (alarmLines.size() > kAlarmLines) alarmLines.pop_front();
      }
    }
    // Redraws when anything came, or once before the first update so the table shows at once.
    if (table && (!batch.empty() || !events.empty() || drawn == 0)) {
      Table view(kValueHeader);
      for (const ItemValue& value : latest) view.AddRow(ValueRow(value));
      std::vector<std::string> lines = view.Lines();
      if (m_Options.alarms) {
        lines.push_back("");
        lines.push_back("Alarms and events:");
        lines.insert(lines.end(), alarmLines.begin(), alarmLines.end());
      }
      // Back to the table's first line, then every line anew.
      if (drawn > 0) out << "\x1b[" << drawn << "A";
      // Returns to column 0 and erases the line before writing, so a shorter line leaves nothing
      // behind.
      for (const std::string& line : lines) out << "\r\x1b[2K" << line << '\n';
      out.flush();
      // Remembered for the next cursor move.
      drawn = lines.size();
    }
    // Checked after the batch that came with it is shown; the watch ends with status 1.
    if (shutdown) {
      m_Err << "zudaravid-client: the server is shutting down: " << *shutdown << '\n';
      m_Status = 1;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Only data batches count as activity; events do not reset the quiet time.
    if (!batch.empty()) {
      quietSince = now;
    } else if (now - quietSince >= kQuietCheck) {
      quietSince = now;
      OPCSERVERSTATUS* status = nullptr;
      hr = Server()->GetStatus(&status);
      // A status call that fails means the server is unreachable, and the watch ends with status
      // 1.
      if (FAILED(hr)) return Fail("watch", hr);
      CoTaskMemFree(status->szVendorInfo);
      CoTaskMemFree(status);
    }
  }
}

void Session::Events() {
  EventFeed feed;
  HRESULT hr = feed.Start(m_Connection.EventServer());
  if (FAILED(hr)) return Fail("events", hr);

  unsigned long received = 0;
  auto quietSince = std::chrono::steady_clock::now();
  while (g_Stop == 0 && (m_Options.count == 0 || received < m_Options.count)) {
    // Waits up to 200 ms so the stop flag and the count are checked regularly.
    const std::vector<EventRecord> batch = feed.Take(200ms);
    for (const EventRecord& event : batch) {
      // The count is checked per event, so a batch larger than the rest is cut off.
      if (m_Options.count != 0 && received >= m_Options.count) break;
      ++received;
      if (m_Output.Json()) {
        m_Output.Record(EventJson(event));
      } else {
        m_Output.Stream() << EventLine(event) << std::endl;
      }
    }
    // A server that went away is found by asking it now and then.
    const auto now = std::chrono::steady_clock::now();
    // The status is asked only after kQuietCheck without events, and then at most once per
    // kQuietCheck.
    if (!batch.empty()) {
      quietSince = now;
    } else if (now - quietSince >= kQuietCheck) {
      quietSince = now;
      OPCEVENTSERVERSTATUS* status = nullptr;
      hr = m_Connection.EventServer()->GetStatus(&status);
      if (FAILED(hr)) return Fail("events", hr);
      CoTaskMemFree(status->szVendorInfo);
      CoTaskMemFree(status);
    }
  }
}

// --- ack ---

// Acknowledges the condition's latest activation: its time is the active sub-condition's, which
// the condition's state gives.
void Session::Ack() {
  // Non-null because RunCommand connected the event server for ack.
  IOPCEventServer* server = m_Connection.EventServer();
  WString source = Utf8ToWide(m_Options.source);
  WString condition = Utf8ToWide(m_Options.condition);
  WString comment = Utf8ToWide(m_Options.comment);
  WString actor(u"zudaravid-client");
  OPCCONDITIONSTATE* state = nullptr;
  // No attributes are asked for; only the state's time of the last active sub-condition is needed.
  HRESULT hr = server->GetConditionState(source.data(), condition.data(), 0, nullptr, &state);
  if (FAILED(hr)) return Fail(m_Options.source + " " + m_Options.condition, hr);
  // Copied before the state and its members are freed.
  FILETIME activeTime = state->ftSubCondLastActive;
  opcdabroker::FreeConditionStateMembers(state);
  CoTaskMemFree(state);
  LPWSTR sources[] = {source.data()};
  LPWSTR conditions[] = {condition.data()};
  // Cookie 0 is passed; the condition is named by source and condition instead.
  DWORD cookies[] = {0};
  HRESULT* errors = nullptr;
  hr = server->AckCondition(1, actor.data(), comment.data(), sources, conditions, &activeTime,
                            cookies, &errors);
  // A failed call decides the result; otherwise the condition's own entry does.
  const HRESULT result = FAILED(hr) ? hr : errors[0];
  CoTaskMemFree(errors);
  if (m_Output.Json()) {
    JsonObject record;
    record.Add("source", m_Options.source)
        .Add("condition", m_Options.condition)
        .AddRaw("active_time", TimeToJson(activeTime))
        .Add("acknowledged", SUCCEEDED(result))
        .Add("error", HexCode(result));
    // Any result but S_OK gets a text, success codes included.
    if (result != S_OK) record.Add("error_text", m_Connection.ErrorText(result));
    m_Output.Record(record);
  }
  // The JSON record is written before a failure is reported, so both output forms see the result.
  if (FAILED(result)) return Fail(m_Options.source + " " + m_Options.condition, result);
  if (!m_Output.Json()) {
    // A success code other than S_OK is shown as its text rather than as "acknowledged".
    m_Output.Stream() << m_Options.source << "  " << m_Options.condition << "  "
                      << (result == S_OK ? "acknowledged" : m_Connection.ErrorText(result))
                      << std::endl;
  }
}

}  // namespace

// Makes the connection the command needs, reports a failed connection itself with status 1, and
// otherwise returns the session's status.
int RunCommand(const Options& options, std::ostream& out, std::ostream& err) {
  Connection connection;
  // Events and ack need only the event server, named by aeServer; every other command uses the
  // data server.
  const bool eventsOnly = options.command == Command::Events || options.command == Command::Ack;
  const std::string& progId = eventsOnly ? options.aeServer : options.server;
  HRESULT hr = eventsOnly ? connection.ConnectEvents(progId) : connection.Connect(progId);
  // A watch with its alarms uses the event server as well.
  if (SUCCEEDED(hr) && options.command == Command::Watch && options.alarms) {
    hr = connection.ConnectEvents(options.aeServer);
    if (FAILED(hr)) {
      err << "zudaravid-client: cannot connect to " << options.aeServer << ": "
          << connection.ErrorText(hr) << '\n';
      return 1;
    }
  }
  // Reached with a failure only when the first connection failed, since the watch's second
  // connection returns on its own failure.
  if (FAILED(hr)) {
    err << "zudaravid-client: cannot connect to " << progId << ": " << connection.ErrorText(hr)
        << '\n';
    return 1;
  }
  Session session(options, connection, out, err);
  return session.Run();
}

void InstallStopSignals() {
  // sa_flags stays 0 and no signal is blocked during the handler; the handler only sets the stop
  // flag.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace zvclient
