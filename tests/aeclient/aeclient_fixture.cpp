/*
 * Builds one shared test environment: a pseudo-terminal pair whose master side is served by a
 * simulated Modbus slave with unit 1, plus a configuration database with one limit and one digital
 * alarm definition bound to items. It also writes a registry file and sets environment variables
 * that point the server at that database and folder. EventSink records every OnEvent call under a
 * mutex, copying strings and attribute variants, and lets tests wait on predicates over the
 * recorded calls or park the delivering thread with Hold, WaitHeld and Unhold. AEClientSuite
 * resets the bus and the values before each test and creates the event server. Subscribe connects
 * a fresh sink to a new subscription, and TearDown undoes that before releasing the pointers.
 */
#include <cstdlib>
#include <fstream>

#include "platform/com/bstr.h"
#include "platform/com/taskmem.h"
#include "runtimelib/opcaecategory.h"
#include "tests/aeclient/aeclient.h"
#include "tests/zudaravid/runtime/modbusrtuconfigdb.h"

namespace aeclient {

namespace {

using zvtest::DeviceRow;
using zvtest::FolderRow;
using zvtest::ItemRow;
using zvtest::PortRow;
using zvtest::Row;
using zvtest::Text;

// Codes written into the item rows' register-type and data-type columns; they are used only as row
// values here.
constexpr long kCoils = 0, kHolding = 4;
constexpr long kBoolean = 1, kInt16 = 3;

// Produces registry-file text that sets FileName to the database path plus four DWORD values; for
// example, dword("DefaultUpdateRate", 50) yields "\"DefaultUpdateRate\"=dword:00000032".
std::string Hive(const std::filesystem::path& database) {
  auto dword = [](const char* name, DWORD value) {
    char line[96];
    std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", name, static_cast<unsigned>(value));
    return std::string(line);
  };
  return "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\ZudaraVid DA and ZudaraVid AE]\n"
         "\"FileName\"=\"" +
         database.string() + "\"\n" + dword("DefaultUpdateRate", 50) +
         dword("ScannerStopDelay", 0) + dword("PeriodicConfigurationUpdate", 0) +
         dword("TrackingWrites", 1) + "\n";
}

// Limits 10, 20, 80, 90; every sub-condition but LO needs an acknowledgement.
Row LimitDefinition() {
  // The definition has ID 1, which the Level item references through LimitAlarmDefinitionID; each
  // sub-condition adds five columns named by its prefix.
  Row row{"LimitAlarmDefinitions",
          {{"ID", "1"}, {"Name", Text("TankLevel")}, {"DefinitionText7", Text("Tank level")}}};
  struct Sub {
    const char* prefix;
    long limit;
    const char* message;
    long severity;
    bool ack;
  } subs[] = {{"LoLo", 10, "Level very low", 900, true},
              {"Lo", 20, "Level low", 500, false},
              {"Hi", 80, "Level high", 600, true},
              {"HiHi", 90, "Level very high", 950, true}};
  // Booleans are stored as -1 for true and 0 for false, as the AcknowledgeRequired mapping shows.
  for (const Sub& s : subs) {
    const std::string p = s.prefix;
    row.Set(p + "Enabled", -1L)
        .Set(p + "Limit", s.limit)
        .Set(p + "Message", Text(s.message))
        .Set(p + "Severity", s.severity)
        .Set(p + "AcknowledgeRequired", s.ack ? -1L : 0L);
  }
  return row;
}

// Normal state false (column 8); the sub-condition enabled, "Pump running", 700, acknowledged.
Row DigitalDefinition() {
  return Row{"DigitalAlarmDefinitions",
             {{"ID", "1"},
              {"Name", Text("PumpRunning")},
              {"DefinitionText7", Text("Pump")},
              {"DefinitionFlag8", "0"},
              {"DefinitionFlag9", "-1"},
              {"Message", Text("Pump running")},
              {"Severity", "700"},
              {"DefinitionFlag12", "-1"}}};
}

}  // namespace

// A function-local static, so it is built once on the first Get and then shared by every test in
// the process; SetUp therefore has to restore anything a test changes.
Environment& Environment::Get() {
  static Environment environment;
  return environment;
}

Environment::Environment() {
  // mkdtemp fills in the XXXXXX of this array in place; on failure only a non-fatal failure is
  // recorded, and the template text becomes the folder.
  char folder[] = "/tmp/zv-aeclient-XXXXXX";
  if (mkdtemp(folder) == nullptr) ADD_FAILURE() << "no temporary folder";
  m_Folder = folder;

  // The bus serves the master side for slave 1, and the port row below gives the server the slave
  // side's name, so the server's requests reach this simulated slave.
  m_Pty = std::make_unique<zvtest::PtyPair>();
  m_Bus = std::make_unique<zvtest::LibmodbusBus>(m_Pty->Master(), std::vector<int>{1});
  m_Bus->Start();

  // The database stays reachable through the environment so tests can rewrite rows and call
  // UpdateConfiguration later.
  m_Database = new zvtest::ModbusDatabase();
  zvtest::ModbusDatabase& writer = *m_Database;
  // Port 1 is the pty line, device 11 sits on port 1, folder 21 sits under device 11, Level (41)
  // sits in folder 21, and Pump (31) and Plain (32) sit at the device root. Each row stores an
  // address one above the zero-based index that PutRegister and PutCoil write.
  writer.Write({LimitDefinition(), DigitalDefinition(),
                PortRow(1, "Line", m_Pty->SlaveName()),
                DeviceRow(11, 1, "Meter", 1)
                    .Set("ResponseTimeout", 100L)
                    .Set("WriteTimeout", 100L)
                    .Set("TimeoutsToSuspend", 2L)
                    .Set("SuspendPeriod", 300L),
                FolderRow(21, 11, "Tank"),
                ItemRow("DataItems", 41, 21, "Level", kHolding, kLevelRegister + 1, kInt16)
                    .Set("LimitAlarmDefinitionID", 1L),
                ItemRow("DataItemsRoot", 31, 11, "Pump", kCoils, kPumpCoil + 1, kBoolean)
                    .Set("DigitalAlarmDefinitionID", 1L),
                ItemRow("DataItemsRoot", 32, 11, "Plain", kHolding, kPlainRegister + 1, kInt16)});

  // Both environment variables are set here, before any test's SetUp creates a server.
  const std::filesystem::path registry = m_Folder / "registry";
  std::filesystem::create_directories(registry);
  std::ofstream(registry / "machine.reg") << Hive(writer.Path());
  setenv("ZUDARAVID_REGISTRY", registry.c_str(), 1);
  setenv("ZUDARAVID_DATA_DIR", m_Folder.c_str(), 1);
  // 50 lies between the Lo limit 20 and the Hi limit 80, and false is the digital definition's
  // normal state, so both conditions start out normal.
  PutRegister(kLevelRegister, 50);
  PutCoil(kPumpCoil, false);
}

// address is a zero-based index into slave 1's register table, changed inside WithMapping.
void Environment::PutRegister(int address, uint16_t value) {
  m_Bus->WithMapping(1, [&](modbus_mapping_t& m) { m.tab_registers[address] = value; });
}

void Environment::PutCoil(int address, bool value) {
  m_Bus->WithMapping(1, [&](modbus_mapping_t& m) { m.tab_bits[address] = value ? 1 : 0; });
}

// --- EventSink ---

HRESULT EventSink::OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh, BOOL bLastRefresh,
                           DWORD dwCount, ONEVENTSTRUCT* pEvents) {
  // The server's strings and variants are copied into SeenEvent before the lock is taken, because
  // the test reads them after OnEvent has returned.
  SeenCall call;
  call.clientHandle = hClientSubscription;
  call.refresh = bRefresh;
  call.lastRefresh = bLastRefresh;
  for (DWORD i = 0; i < dwCount; ++i) {
    const ONEVENTSTRUCT& e = pEvents[i];
    SeenEvent seen;
    seen.changeMask = e.wChangeMask;
    seen.newState = e.wNewState;
    seen.source = e.szSource;
    seen.message = e.szMessage;
    seen.condition = e.szConditionName;
    seen.subCondition = e.szSubconditionName;
    seen.actor = e.szActorID;
    seen.eventType = e.dwEventType;
    seen.category = e.dwEventCategory;
    seen.severity = e.dwSeverity;
    seen.ackRequired = e.bAckRequired;
    seen.activeTime = e.ftActiveTime;
    for (DWORD a = 0; a < e.dwNumEventAttrs; ++a) {
      ComVariant value;
      (void)value.CopyFrom(e.pEventAttributes[a]);
      seen.attributes.push_back(std::move(value));
    }
    call.events.push_back(std::move(seen));
  }
  // notify_all wakes WaitFor callers whose predicates may now hold.
  std::unique_lock lock(m_Mutex);
  m_Calls.push_back(std::move(call));
  m_Changed.notify_all();
  // While held, the call marks m_Held, wakes WaitHeld, and blocks the server's delivering thread
  // until Unhold clears m_Hold; the wait releases the mutex, so the other methods still run
  // meanwhile.
  if (m_Hold) {
    m_Held = true;
    m_Changed.notify_all();
    m_Changed.wait(lock, [&] { return !m_Hold; });
  }
  return S_OK;
}

// The predicate is checked under the lock at entry and after each notification; the result is
// false if it still fails when the timeout runs out.
bool EventSink::WaitFor(const std::function<bool(const std::vector<SeenCall>&)>& done,
                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_Mutex);
  return m_Changed.wait_for(lock, timeout, [&] { return done(m_Calls); });
}

// Returns a deep copy taken under the lock, so callers can keep it while further calls arrive;
// variants are duplicated with CopyFrom rather than by assignment.
std::vector<SeenCall> EventSink::Calls() {
  std::lock_guard lock(m_Mutex);
  std::vector<SeenCall> calls;
  for (const SeenCall& call : m_Calls) {
    SeenCall copy;
    copy.clientHandle = call.clientHandle;
    copy.refresh = call.refresh;
    copy.lastRefresh = call.lastRefresh;
    for (const SeenEvent& e : call.events) {
      SeenEvent c;
      c.changeMask = e.changeMask;
      c.newState = e.newState;
      c.source = e.source;
      c.message = e.message;
      c.condition = e.condition;
      c.subCondition = e.subCondition;
      c.actor = e.actor;
      c.eventType = e.eventType;
      c.category = e.category;
      c.severity = e.severity;
      c.ackRequired = e.ackRequired;
      c.activeTime = e.activeTime;
      for (const ComVariant& a : e.attributes) {
        ComVariant v;
        (void)v.CopyFrom(a.Get());
        c.attributes.push_back(std::move(v));
      }
      copy.events.push_back(std::move(c));
    }
    calls.push_back(std::move(copy));
  }
  return calls;
}

// Counts events across all calls, not calls; keep-alive and empty refresh calls add nothing.
size_t EventSink::EventCount() {
  std::lock_guard lock(m_Mutex);
  size_t count = 0;
  for (const SeenCall& call : m_Calls) count += call.events.size();
  return count;
}

// index is a flat position across calls: with calls of 2 and 3 events, index 3 is the second
// call's event 1. An out-of-range index yields a default SeenEvent.
SeenEvent EventSink::Event(size_t index) {
  const std::vector<SeenCall> calls = Calls();
  for (const SeenCall& call : calls) {
    if (index < call.events.size()) {
      const SeenEvent& e = call.events[index];
      SeenEvent c;
      c.changeMask = e.changeMask;
      c.newState = e.newState;
      c.source = e.source;
      c.message = e.message;
      c.condition = e.condition;
      c.subCondition = e.subCondition;
      c.actor = e.actor;
      c.eventType = e.eventType;
      c.category = e.category;
      c.severity = e.severity;
      c.ackRequired = e.ackRequired;
      c.activeTime = e.activeTime;
      for (const ComVariant& a : e.attributes) {
        ComVariant v;
        (void)v.CopyFrom(a.Get());
        c.attributes.push_back(std::move(v));
      }
      return c;
    }
    index -= call.events.size();
  }
  return {};
}

// Returns the flat index of the first event at or after from whose source matches and that match
// accepts (an empty match accepts any), or -1 if WaitFor times out.
int EventSink::WaitForEvent(const std::u16string& source, size_t from,
                            const std::function<bool(const SeenEvent&)>& match) {
  int found = -1;
  WaitFor([&](const std::vector<SeenCall>& calls) {
    size_t index = 0;
    for (const SeenCall& call : calls) {
      for (const SeenEvent& e : call.events) {
        if (index >= from && e.source == source && (!match || match(e))) {
          found = static_cast<int>(index);
          return true;
        }
        ++index;
      }
    }
    return false;
  });
  return found;
}

// Clearing m_Held makes WaitHeld wait for a call that arrives after this Hold.
void EventSink::Hold() {
  std::lock_guard lock(m_Mutex);
  m_Hold = true;
  m_Held = false;
}

// Releases an OnEvent parked in its wait; TearDown calls this so a held delivery can return.
void EventSink::Unhold() {
  std::lock_guard lock(m_Mutex);
  m_Hold = false;
  m_Changed.notify_all();
}

// Waits up to 20 s for OnEvent to reach its hold.
bool EventSink::WaitHeld() {
  std::unique_lock lock(m_Mutex);
  return m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_Held; });
}

}  // namespace aeclient

// --- AEClientSuite ---

void AEClientSuite::SetUp() {
  // The shared Environment keeps whatever the previous test left, so the slave's normal behaviour
  // and the start values are restored here.
  env.Bus().SetBehaviour(1, {});
  env.PutRegister(aeclient::kLevelRegister, 50);
  env.PutCoil(aeclient::kPumpCoil, false);
  // The test parameter supplies the server factory, so each case runs against every parameter.
  ASSERT_EQ(GetParam()->CreateEventServer(server.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_TRUE(server);
}

void AEClientSuite::TearDown() {
  // The sink is disconnected and any held delivery is released before the pointers are reset.
  if (point && cookie != 0) (void)point->Unadvise(cookie);
  if (sink) sink->Unhold();
  point.Reset();
  subscription.Reset();
  sink.Reset();
  server.Reset();
  env.Bus().SetBehaviour(1, {});
}

// Uses client handle 77, which the region test checks on every call. The attribute lists set the
// order in which tests index SeenEvent::attributes: limit events carry six values and digital
// events carry four.
void AEClientSuite::Subscribe(DWORD bufferTime, DWORD maxSize) {
  DWORD revisedTime = 0, revisedSize = 0;
  const HRESULT hr = server->CreateEventSubscription(
      TRUE, bufferTime, maxSize, 77, IID_IOPCEventSubscriptionMgt,
      reinterpret_cast<LPUNKNOWN*>(subscription.ReleaseAndGetAddressOf()), &revisedTime,
      &revisedSize);
  ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
  DWORD limit[] = {OPCTK_ATTR_CV, OPCTK_ATTR_LIMIT_VALUE_EXCEEDED, OPCTK_ATTR_NEXT_LIM,
                   OPCTK_ATTR_PREV_LIM, OPCTK_ATTR_DEADBAND, OPCTK_ATTR_LOOP_DESC};
  ASSERT_EQ(subscription->SelectReturnedAttributes(OPCTK_CATEGORY_LIMIT, 6, limit), S_OK);
  DWORD digital[] = {OPCTK_ATTR_NORMAL_STATE, OPCTK_ATTR_CV, OPCTK_ATTR_LOOP_DESC,
                     OPCTK_ATTR_ACK_COMMENT};
  ASSERT_EQ(subscription->SelectReturnedAttributes(OPCTK_CATEGORY_DIGITAL, 4, digital), S_OK);
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(subscription.As(&container), S_OK);
  ASSERT_EQ(container->FindConnectionPoint(IID_IOPCEventSink, point.ReleaseAndGetAddressOf()),
            S_OK);
  ASSERT_EQ(CreateComObject(&sink), S_OK);
  ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);
}

// Asks for no extra attributes. EXPECT rather than ASSERT lets polling callers continue, and they
// must handle a null result.
OPCCONDITIONSTATE* AEClientSuite::ConditionState(const char16_t* source,
                                                 const char16_t* condition) {
  OPCCONDITIONSTATE* state = nullptr;
  const HRESULT hr = server->GetConditionState(const_cast<LPWSTR>(source),
                                               const_cast<LPWSTR>(condition), 0, nullptr, &state);
  EXPECT_EQ(hr, S_OK);
  return state;
}

// Frees every string and array the server allocated with CoTaskMemAlloc, clearing each attribute
// variant before freeing its array; null is accepted so callers can pass a failed result.
void AEClientSuite::FreeConditionState(OPCCONDITIONSTATE* state) {
  if (state == nullptr) return;
  CoTaskMemFree(state->szActiveSubCondition);
  CoTaskMemFree(state->szASCDefinition);
  CoTaskMemFree(state->szASCDescription);
  CoTaskMemFree(state->szAcknowledgerID);
  CoTaskMemFree(state->szComment);
  for (DWORD i = 0; i < state->dwNumSCs; ++i) {
    CoTaskMemFree(state->pszSCNames[i]);
    CoTaskMemFree(state->pszSCDefinitions[i]);
    CoTaskMemFree(state->pszSCDescriptions[i]);
  }
  CoTaskMemFree(state->pszSCNames);
  CoTaskMemFree(state->pszSCDefinitions);
  CoTaskMemFree(state->pszSCDescriptions);
  CoTaskMemFree(state->pdwSCSeverities);
  for (DWORD i = 0; i < state->dwNumEventAttrs; ++i) {
    (void)VariantClear(&state->pEventAttributes[i]);
  }
  CoTaskMemFree(state->pEventAttributes);
  CoTaskMemFree(state->pErrors);
  CoTaskMemFree(state);
}

// Polls every 20 ms for up to 20 s until the condition reports good quality, meaning its source
// value has been read; tests call this before changing values so the first change is measured
// against a known start.
void AEClientSuite::WaitEvaluated(const char16_t* source, const char16_t* condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    OPCCONDITIONSTATE* state = ConditionState(source, condition);
    const bool good = state != nullptr && state->wQuality == OPC_QUALITY_GOOD;
    FreeConditionState(state);
    if (good) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the condition never saw a good value";
}
