/*
 * Runs the component that owns both subcomponents and the scanner: it reads its settings, loads a
 * configuration from its source, starts the thread schedulers and the scanner, and keeps the
 * configuration current. A client's LockSubcomponent, when no subcomponent is locked yet,
 * initialises a run: settings, schedulers, configuration, scanner and an optional periodic update
 * task. The last UnlockSubcomponent stops the run. Each stop moves the run's configuration and
 * schedulers into m_Retired under m_StateLock, and FinishStops, called once m_Lock is left,
 * detaches and stops them. m_Run counts starts and stops, so that NewConfiguration refuses a
 * configuration built by a load that overlapped a stop.
 */
#include "runtimelib/opccomponent.h"

#include <cstdlib>
#include <utility>

#include "platform/com/taskmem.h"
#include "platform/registry/registry.h"
#include "platform/sync/lock_guards.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opcbackgroundpoll.h"
#include "runtimelib/opcconfiguration.h"
#include "runtimelib/opcpersist.h"
#include "runtimelib/opcscanner.h"
#include "runtimelib/opcsubcomponent.h"

namespace {

// The subcomponent IDs a client may lock.
bool IsSubcomponentID(DWORD id) { return id == OPCTK_SUBCOMPID_DA || id == OPCTK_SUBCOMPID_AE; }

// The byte size of the buffer the one text setting of the table is read into; a longer value
// does not fit and keeps the default.
constexpr DWORD kTextSettingBytes = 1024;

// The settings of the table in reading order: name, and where a DWORD or flag goes.
struct NumberSetting {
  const char16_t* name;
  // In each row exactly one of `dword` and `flag` is set, and readNumber writes through whichever
  // is not null.
  DWORD COPCComponentSettings::*dword;
  BOOL COPCComponentSettings::*flag;
};

using S = COPCComponentSettings;
// Together with the two text values, these two tables list every value ReadSettings takes from the
// settings key.
constexpr NumberSetting kNumbersBeforeText[] = {
    {u"AlwaysForceUpdate", nullptr, &S::alwaysForceUpdate},
    {u"AlwaysUpdateTimestamp", nullptr, &S::alwaysUpdateTimestamp},
    {u"ShowPropertyNodes", nullptr, &S::showPropertyNodes},
};
// Flags are stored as DWORD values; readNumber turns any non-zero value into TRUE.
constexpr NumberSetting kNumbersAfterText[] = {
    {u"DormantTime", &S::dormantTime, nullptr},
    {u"DormantCollectionRate", &S::dormantCollectionRate, nullptr},
    {u"ScannerStopDelay", &S::scannerStopDelay, nullptr},
    {u"MaxTags", &S::maxTags, nullptr},
    {u"ScanRate", &S::scanRate, nullptr},
    {u"BackgroundMinIdle", &S::backgroundMinIdle, nullptr},
    {u"BackgroundPoll", nullptr, &S::backgroundPoll},
    {u"BackgroundPollRate", &S::backgroundPollRate, nullptr},
    {u"BackgroundPollDelay", &S::backgroundPollDelay, nullptr},
    {u"PeriodicConfigurationUpdate", nullptr, &S::periodicConfigurationUpdate},
    {u"ConfigurationUpdateRate", &S::configurationUpdateRate, nullptr},
    {u"NamesCaseSensitive", nullptr, &S::namesCaseSensitive},
    {u"ConversionStrictness", &S::conversionStrictness, nullptr},
    {u"ComponentNumThreads", &S::componentNumThreads, nullptr},
    {u"DAComponentNumThreads", &S::daComponentNumThreads, nullptr},
    {u"AEComponentNumThreads", &S::aeComponentNumThreads, nullptr},
    {u"ChannelMaxTags", &S::channelMaxTags, nullptr},
    {u"SubscriptionUpdateMethod", &S::subscriptionUpdateMethod, nullptr},
    {u"DebugWatchEnable", nullptr, &S::debugWatchEnable},
    {u"WriteAutoUpdateCache", nullptr, &S::writeAutoUpdateCache},
    {u"TrackingWrites", &S::trackingWrites, nullptr},
    {u"CreateCounters", nullptr, &S::createCounters},
    {u"ShowCounters", nullptr, &S::showCounters},
    {u"CallbackTimeout", &S::callbackTimeout, nullptr},
};

// The file a configuration's persist interface keeps; empty when it keeps none.
template <class Persist>
WString KeptFile(IOPCTKConfiguration* configuration) {
  // A configuration without this persist interface keeps no file of that kind, and the result is
  // empty.
  ComPtr<Persist> persist;
  if (FAILED(configuration->QueryInterface(Persist::kIID, persist.ReleaseAndGetVoidAddressOf()))) {
    return {};
  }
  LPOLESTR name = nullptr;
  const HRESULT hr = persist->GetCurFile(&name);
  // Frees the name with CoTaskMemFree on every return. When GetCurFile failed and left the name
  // NULL, that free does nothing.
  struct Free {
    LPOLESTR name;
    ~Free() { CoTaskMemFree(name); }
  } freed{name};
  // Only S_OK with a name counts. S_FALSE, which the persist interfaces return when they have no
  // current file, gives an empty result.
  return hr == S_OK && name != nullptr ? WString(name) : WString();
}

}  // namespace

std::string ServerDataFolder() {
  // The environment variable overrides the default folder only when it is set and not empty.
  const char* folder = std::getenv("ZUDARAVID_DATA_DIR");
  if (folder != nullptr && *folder != '\0') return folder;
  return "/var/lib/zudaravid";
}

// --- Construction ---

COPCComponent::COPCComponent() = default;

// The running state is stopped under m_Lock, and FinishStops runs after the lock is left, as in
// Stop. Then each subcomponent's component pointer, set in FinalConstruct, is cleared.
COPCComponent::~COPCComponent() {
  {
    CWriteLock lock(m_Lock);
    if (m_Running) StopLocked();
  }
  FinishStops();
  for (auto& [id, subcomponent] : m_Subcomponents) (void)subcomponent->SetComponent(nullptr);
  if (m_RegisteredTrace) UnregisterTraceSource();
}

HRESULT COPCComponent::FinalConstruct() {
  // Creates the DA and AE subcomponents in that order, links each back to this component and keeps
  // it in m_Subcomponents. Any failure aborts construction with that result.
  for (DWORD id : {OPCTK_SUBCOMPID_DA, OPCTK_SUBCOMPID_AE}) {
    ComPtr<IOPCTKSubcomponent> subcomponent;
    HRESULT hr = CreateSubcomponent(id, subcomponent.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    // A creator that succeeds but returns no object is treated as E_FAIL.
    if (!subcomponent) return E_FAIL;
    (void)subcomponent->SetComponent(this);
    hr = TryAllocate([&] { m_Subcomponents.emplace(id, subcomponent); });
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = CreateScanner(m_Scanner.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  if (!m_Scanner) return E_FAIL;
  // The component reports OPC_STATUS_NOCONFIG until a run starts.
  SetState(OPC_STATUS_NOCONFIG);
  return S_OK;
}

HRESULT COPCComponent::CreateConfiguration(IOPCTKConfiguration** configuration) {
  ComPtr<COPCConfiguration> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  *configuration = created.Detach();
  return S_OK;
}

HRESULT COPCComponent::CreateScanner(IOPCTKScanner** scanner) {
  ComPtr<COPCScanner> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  *scanner = created.Detach();
  return S_OK;
}

// The creator of each subcomponent ID; any other ID is E_INVALIDARG. Each created object is passed
// out through its own subcomponent interface.
HRESULT COPCComponent::CreateSubcomponent(DWORD id, IOPCTKSubcomponent** subcomponent) {
  if (id == OPCTK_SUBCOMPID_DA) {
    ComPtr<COPCBackgroundPollDAComponent> created;
    const HRESULT hr = CreateComObject(&created);
    if (FAILED(hr)) return hr;
    *subcomponent = static_cast<IOPCTKDAComponent*>(created.Detach());
    return S_OK;
  }
  if (id == OPCTK_SUBCOMPID_AE) {
    ComPtr<COPCAEComponent> created;
    const HRESULT hr = CreateComObject(&created);
    if (FAILED(hr)) return hr;
    *subcomponent = static_cast<IOPCTKAEComponent*>(created.Detach());
    return S_OK;
  }
  return E_INVALIDARG;
}

// --- Settings ---

WString COPCComponent::GetSettingsKey() {
  // The key is "SOFTWARE\<company>\<description>". Failures of the two getters are ignored, so a
  // part that cannot be had is empty in the path.
  WString company, description;
  (void)GetCompanyName(&company);
  (void)GetDescription(&description);
  return u"SOFTWARE\\" + company + u"\\" + description;
}

bool COPCComponent::ReadSettingDWORD(WStringView name, DWORD* value) {
  // Builds the key again on every read; false when the key or the value cannot be read.
  return RegReadDword(HKEY_LOCAL_MACHINE, GetSettingsKey(), name, value);
}

bool COPCComponent::ReadSettingString(WStringView name, WString* value) {
  return RegReadString(HKEY_LOCAL_MACHINE, GetSettingsKey(), name, value);
}

HRESULT COPCComponent::ReadSettings() {
  const WString key = GetSettingsKey();
  HKEY handle = nullptr;
  // The key is opened once for the whole read. A missing key is an expected case, traced at level
  // 2; any other failure is traced at level 0.
  const LONG opened = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle);
  COPCComponentSettings settings;
  WString password = kDefaultDatabasePassword;
  if (opened != ERROR_SUCCESS) {
    if (opened != ERROR_FILE_NOT_FOUND) {
      ZV_TRACE(0, "COPCComponent::ReadSettings: the settings cannot be read (%ld: %s); the defaults apply",
               static_cast<long>(opened), RegLastHiveError().c_str());
    } else {
      ZV_TRACE(2, "COPCComponent::ReadSettings: no settings key; the defaults apply");
    }
    // Without the key, the defaults of a default-constructed COPCComponentSettings and
    // kDefaultDatabasePassword are published, and the result is S_FALSE.
    m_Settings.SetSettings(settings);
    m_DatabasePassword.SetSettings(password);
    return S_FALSE;
  }
  // A value that is missing or of another type keeps its default.
  auto readNumber = [&](const NumberSetting& setting) {
    DWORD value = 0;
    DWORD type = REG_NONE;
    DWORD size = sizeof(value);
    // A value is taken only when the query succeeds, its type is REG_DWORD and exactly four bytes
    // come back.
    if (RegQueryValueEx(handle, setting.name, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                        &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(value)) {
      return;
    }
    if (setting.dword != nullptr) settings.*setting.dword = value;
    // A flag of 2 becomes TRUE, and 0 becomes FALSE.
    if (setting.flag != nullptr) settings.*setting.flag = value != 0 ? TRUE : FALSE;
  };
  // Reads a REG_SZ value in two steps: first its byte size, then the data. A bufferBytes of 0 sets
  // no limit; otherwise a longer value is skipped. For example, with the 1024-byte limit, a value
  // of 1026 bytes keeps its default.
  auto readText = [&](const char16_t* name, DWORD bufferBytes, WString* value) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueEx(handle, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ || (bufferBytes != 0 && size > bufferBytes)) {
      return false;
    }
    // One character more than the stored size, so the text ends in a null even when the value was
    // stored without one.
    std::u16string buffer(size / sizeof(char16_t) + 1, u'\0');
    // If the value grew between the two queries, the second query fails and the default stays.
    if (RegQueryValueEx(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                        &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
      return false;
    }
    // Cuts at the first null, dropping the stored terminator and anything stored after it.
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    *value = std::move(buffer);
    return true;
  };
  for (const NumberSetting& setting : kNumbersBeforeText) readNumber(setting);
  (void)readText(u"DefaultAlarmMessageFormat", kTextSettingBytes,
                 &settings.defaultAlarmMessageFormat);
  for (const NumberSetting& setting : kNumbersAfterText) readNumber(setting);
  (void)readText(u"DatabasePassword", 0, &password);
  (void)RegCloseKey(handle);
  // The whole set is published in one SetSettings call after the key is closed, followed by the
  // password.
  m_Settings.SetSettings(settings);
  m_DatabasePassword.SetSettings(password);
  return S_OK;
}

// Each getter reads one field of the published settings through Setting and the same member
// pointer the reading table uses.
HRESULT COPCComponent::GetAlwaysForceUpdate(BOOL* v) { return Setting(&S::alwaysForceUpdate, v); }
HRESULT COPCComponent::GetAlwaysUpdateTimestamp(BOOL* v) {
  return Setting(&S::alwaysUpdateTimestamp, v);
}
HRESULT COPCComponent::GetShowPropertyNodes(BOOL* v) { return Setting(&S::showPropertyNodes, v); }
HRESULT COPCComponent::GetDormantTime(DWORD* v) { return Setting(&S::dormantTime, v); }
HRESULT COPCComponent::GetDormantCollectionRate(DWORD* v) {
  return Setting(&S::dormantCollectionRate, v);
}
HRESULT COPCComponent::GetScannerStopDelay(DWORD* v) { return Setting(&S::scannerStopDelay, v); }
HRESULT COPCComponent::GetMaxTags(DWORD* v) { return Setting(&S::maxTags, v); }
HRESULT COPCComponent::GetScanRate(DWORD* v) { return Setting(&S::scanRate, v); }
HRESULT COPCComponent::GetBackgroundMinIdle(DWORD* v) { return Setting(&S::backgroundMinIdle, v); }
HRESULT COPCComponent::GetBackgroundPoll(BOOL* v) { return Setting(&S::backgroundPoll, v); }
HRESULT COPCComponent::GetBackgroundPollRate(DWORD* v) {
  return Setting(&S::backgroundPollRate, v);
}
HRESULT COPCComponent::GetBackgroundPollDelay(DWORD* v) {
  return Setting(&S::backgroundPollDelay, v);
}
HRESULT COPCComponent::GetPeriodicConfigurationUpdate(BOOL* v) {
  return Setting(&S::periodicConfigurationUpdate, v);
}
HRESULT COPCComponent::GetConfigurationUpdateRate(DWORD* v) {
  return Setting(&S::configurationUpdateRate, v);
}
HRESULT COPCComponent::GetNamesCaseSensitive(BOOL* v) { return Setting(&S::namesCaseSensitive, v); }
HRESULT COPCComponent::GetConversionStrictness(DWORD* v) {
  return Setting(&S::conversionStrictness, v);
}
HRESULT COPCComponent::GetComponentNumThreads(DWORD* v) {
  return Setting(&S::componentNumThreads, v);
}
HRESULT COPCComponent::GetDAComponentNumThreads(DWORD* v) {
  return Setting(&S::daComponentNumThreads, v);
}
HRESULT COPCComponent::GetAEComponentNumThreads(DWORD* v) {
  return Setting(&S::aeComponentNumThreads, v);
}
HRESULT COPCComponent::GetChannelMaxTags(DWORD* v) { return Setting(&S::channelMaxTags, v); }
HRESULT COPCComponent::GetSubscriptionUpdateMethod(DWORD* v) {
  return Setting(&S::subscriptionUpdateMethod, v);
}
HRESULT COPCComponent::GetDebugWatchEnable(BOOL* v) { return Setting(&S::debugWatchEnable, v); }
HRESULT COPCComponent::GetWriteAutoUpdateCache(BOOL* v) {
  return Setting(&S::writeAutoUpdateCache, v);
}
HRESULT COPCComponent::GetTrackingWrites(DWORD* v) { return Setting(&S::trackingWrites, v); }
HRESULT COPCComponent::GetCreateCounters(BOOL* v) { return Setting(&S::createCounters, v); }
HRESULT COPCComponent::GetShowCounters(BOOL* v) { return Setting(&S::showCounters, v); }
HRESULT COPCComponent::GetDefaultAlarmMessageFormat(WString* v) {
  if (v == nullptr) return E_POINTER;
  // The text is copied inside TryAllocate, whose result is returned.
  return TryAllocate([&] { *v = m_Settings.GetSettings().defaultAlarmMessageFormat; });
}
HRESULT COPCComponent::GetCallbackTimeout(DWORD* v) { return Setting(&S::callbackTimeout, v); }

HRESULT COPCComponent::GetRegistryDWORD(WStringView name, DWORD* value) {
  if (value == nullptr) return E_POINTER;
  // Reads straight from the key on each call, not from the published settings, so it sees values
  // the tables do not list. S_FALSE when the value cannot be read.
  return ReadSettingDWORD(name, value) ? S_OK : S_FALSE;
}

HRESULT COPCComponent::GetRegistryFlag(WStringView name, BOOL* value) {
  if (value == nullptr) return E_POINTER;
  DWORD number = 0;
  // A missing value returns S_FALSE and leaves *value untouched; otherwise any non-zero number is
  // TRUE.
  if (!ReadSettingDWORD(name, &number)) return S_FALSE;
  *value = number != 0 ? TRUE : FALSE;
  return S_OK;
}

// --- Identity ---

HRESULT COPCComponent::GetCompanyName(WString* name) {
  if (name == nullptr) return E_POINTER;
  return TryAllocate([&] { *name = u"Trelvix"; });
}

// The description is the last part of the settings key and part of the vendor text, so changing it
// moves the key that every setting is read from.
HRESULT COPCComponent::GetDescription(WString* description) {
  if (description == nullptr) return E_POINTER;
  return TryAllocate([&] { *description = u"OPC-DA & OPC-AE Server Toolkit"; });
}

// The product name also names the default database file and the trace source.
HRESULT COPCComponent::GetProductName(WString* name) {
  if (name == nullptr) return E_POINTER;
  return TryAllocate([&] { *name = u"VARAzuzazAvovuzi"; });
}

HRESULT COPCComponent::GetVersion(WORD* major, WORD* minor, WORD* build) {
  if (major == nullptr || minor == nullptr || build == nullptr) return E_POINTER;
  *major = kComponentMajorVersion;
  *minor = kComponentMinorVersion;
  *build = kComponentBuildNumber;
  return S_OK;
}

// --- Configuration source ---

WString COPCComponent::DefaultDatabaseFile() {
  // The result is "<data folder>/<product>.db".
  WString product;
  (void)GetProductName(&product);
  return Utf8ToWide(ServerDataFolder()) + u"/" + product + u".db";
}

void COPCComponent::ConfigurationSource(DWORD* kind, WString* fileName) {
  // A DataLinkFile setting wins. Otherwise the source is the database file named by FileName, or
  // the default file when FileName cannot be read.
  if (ReadSettingString(u"DataLinkFile", fileName)) {
    *kind = OPCTK_SOURCE_DATA_LINK_FILE;
    return;
  }
  *kind = OPCTK_SOURCE_DATABASE_FILE;
  if (!ReadSettingString(u"FileName", fileName)) *fileName = DefaultDatabaseFile();
}

HRESULT COPCComponent::GetConfigurationFileName(WString* fileName) {
  if (fileName == nullptr) return E_POINTER;
  return TryAllocate([&] {
    DWORD kind = OPCTK_SOURCE_NONE;
    // Only the file name is wanted here; the kind is dropped.
    ConfigurationSource(&kind, fileName);
  });
}

// Loads from the configured source. A data link file is used only when the configuration has
// IPersistLinkFile; without it, the database file is loaded instead. A configuration without
// IPersistFile loads nothing and gives S_FALSE.
HRESULT COPCComponent::LoadConfiguration(IOPCTKConfiguration* configuration) {
  if (configuration == nullptr) return E_POINTER;
  DWORD kind = OPCTK_SOURCE_NONE;
  WString fileName;
  HRESULT hr = TryAllocate([&] { ConfigurationSource(&kind, &fileName); });
  if (FAILED(hr)) return hr;
  if (kind == OPCTK_SOURCE_DATA_LINK_FILE) {
    ComPtr<IPersistLinkFile> link;
    if (SUCCEEDED(configuration->QueryInterface(IPersistLinkFile::kIID,
                                                link.ReleaseAndGetVoidAddressOf()))) {
      return link->Load(fileName.c_str(), 0);
    }
    // Without data link files the database file of "FileName" (or the default) is loaded.
    if (!ReadSettingString(u"FileName", &fileName)) fileName = DefaultDatabaseFile();
  }
  ComPtr<IPersistFile> file;
  if (FAILED(configuration->QueryInterface(IPersistFile::kIID,
                                           file.ReleaseAndGetVoidAddressOf()))) {
    return S_FALSE;
  }
  return file->Load(fileName.c_str(), 0);
}

// --- Life ---

void COPCComponent::SetState(DWORD state) {
  CWriteLock lock(m_StateLock);
  m_State = state;
}

ComPtr<IOPCTKSubcomponent> COPCComponent::Subcomponent(DWORD id) {
  // m_Subcomponents is filled only in FinalConstruct in this file, and it is read here without a
  // lock.
  auto found = m_Subcomponents.find(id);
  return found == m_Subcomponents.end() ? nullptr : found->second;
}

ComPtr<IOPCTKConfiguration> COPCComponent::CurrentConfiguration() {
  CReadLock lock(m_StateLock);
  return m_Configuration;
}

LONG COPCComponent::GetLockCount(DWORD id) {
  CReadLock lock(m_Lock);
  // An ID beyond the count array has a count of 0.
  return id < m_LockCounts.size() ? m_LockCounts[id] : 0;
}

HRESULT COPCComponent::CreateSchedulers() {
  // Makes the component, DA and AE schedulers in that order, with thread counts from the settings,
  // where 0 becomes 1. They are published in m_Schedulers only once all three have started. On an
  // earlier return, those already made are destroyed with `made`.
  const COPCComponentSettings settings = m_Settings.GetSettings();
  const DWORD threads[3] = {settings.componentNumThreads, settings.daComponentNumThreads,
                            settings.aeComponentNumThreads};
  std::array<std::unique_ptr<COPCThreadScheduler>, 3> made;
  for (size_t i = 0; i < made.size(); ++i) {
    if (AllocationShouldFail()) return E_OUTOFMEMORY;  // those made go with `made`
    made[i].reset(new (std::nothrow) COPCThreadScheduler(threads[i] == 0 ? 1 : threads[i], 0));
    if (!made[i]) return E_OUTOFMEMORY;
    if (!StartScheduler(made[i].get())) return OPCTK_E_SCHEDULER_START;
  }
  CWriteLock lock(m_StateLock);
  m_Schedulers = std::move(made);
  return S_OK;
}

HRESULT COPCComponent::Initialize() {
  CWriteLock lock(m_Lock);
  // Runs the steps of a new run in order: pending stops, settings, driver settings, name case,
  // trace source (registered only once), room in m_Retired, schedulers, then Start.
  FinishStops();  // the last run has ended before a new one begins
  (void)ReadSettings();
  HRESULT hr = ReadDriverSettings();
  if (FAILED(hr)) return hr;
  BOOL caseSensitive = kDefaultNamesCaseSensitive;
  (void)GetNamesCaseSensitive(&caseSensitive);
  // Process-wide, and taken by trees when they are built: set before this run builds any.
  hr = SetNamesCaseSensitive(caseSensitive);
  if (FAILED(hr)) return hr;
  if (!IsTraceSourceRegistered()) {
    WString product;
    (void)GetProductName(&product);
    // m_RegisteredTrace records that this component registered the source, so that the destructor
    // unregisters it only then.
    RegisterTraceSource(product, GetSettingsKey());
    m_RegisteredTrace = true;
  }

  // Room for the stop of this run, which then needs no memory.
  hr = TryAllocate([&] {
    CWriteLock state(m_StateLock);
    m_Retired.reserve(m_Retired.size() + 1);
  });
  // Without that room, no schedulers are made and the run does not begin.
  if (FAILED(hr)) return hr;
  hr = CreateSchedulers();
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "COPCComponent::Initialize: the thread schedulers cannot be started");
    return hr;
  }
  hr = Start();
  if (FAILED(hr)) {
    // Nothing of this run goes on: the schedulers go at once (no update task was scheduled).
    std::array<std::unique_ptr<COPCThreadScheduler>, 3> schedulers;
    {
      CWriteLock state(m_StateLock);
      schedulers = std::move(m_Schedulers);
    }
    for (auto& scheduler : schedulers) {
      if (scheduler) scheduler->Stop();
    }
  }
  return hr;
}

HRESULT COPCComponent::Start() {
  // m_Run is raised before the load, so ReloadConfiguration captures the number of this run and
  // NewConfiguration accepts its configuration.
  CWriteLock lock(m_Lock);
  {
    CWriteLock state(m_StateLock);
    ++m_Run;
  }
  HRESULT hr = ReloadConfiguration();
  if (FAILED(hr)) return hr;
  const ComPtr<IOPCTKConfiguration> configuration = CurrentConfiguration();
  {
    CWriteLock state(m_StateLock);
    // The component is marked running before the scanner is set up, so a failure below has a
    // running state to undo.
    m_State = OPC_STATUS_RUNNING;
    m_StartTime = FileTimeNow();
    m_Running = true;
  }
  hr = m_Scanner->Initialize(this);
  if (SUCCEEDED(hr)) hr = m_Scanner->SetConfiguration(configuration.Get());
  if (SUCCEEDED(hr)) hr = m_Scanner->Start();
  if (SUCCEEDED(hr)) {
    const COPCComponentSettings settings = m_Settings.GetSettings();
    COPCThreadScheduler* scheduler = GetComponentScheduler();
    if (settings.periodicConfigurationUpdate && scheduler != nullptr) {
      // A rate of 0 becomes 1 ms. The update task first runs one period after now, then every
      // `rate` ms.
      const DWORD rate = settings.configurationUpdateRate == 0 ? 1 : settings.configurationUpdateRate;
      DWORD handle = 0;
      if (!scheduler->Schedule(&TaskRoutine, this, AddMilliseconds(scheduler->Now(), rate), rate,
                               &handle, GetUnknown())) {
        // A task that cannot be scheduled fails the start as E_OUTOFMEMORY.
        hr = E_OUTOFMEMORY;
      } else {
        CWriteLock state(m_StateLock);
        m_UpdateTaskHandle = handle;
      }
    }
  }
  // Undoes the start: the scanner stops, m_Run is raised again so that a load still in progress is
  // refused, and the configuration is detached outside m_StateLock.
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "COPCComponent::Start: the scanner cannot be started");
    (void)m_Scanner->Stop();
    ComPtr<IOPCTKConfiguration> dropped;
    {
      CWriteLock state(m_StateLock);
      ++m_Run;
      m_Running = false;
      dropped = std::move(m_Configuration);
    }
    if (dropped) (void)dropped->SetComponent(nullptr);
  }
  return hr;
}

HRESULT COPCComponent::Stop() {
  {
    CWriteLock lock(m_Lock);
    // S_FALSE when no run is going.
    if (!m_Running) return S_FALSE;
    StopLocked();
  }
  FinishStops();
  return S_OK;
}

// Called with m_Lock held and m_Running true, as every caller checks. It stops the subcomponents,
// clears the running state, cancels the update task, stops the scanner and retires the
// configuration and schedulers for FinishStops.
void COPCComponent::StopLocked() {
  // Started subcomponents stop first (the component stops with the last lock, when they have).
  for (auto& [id, subcomponent] : m_Subcomponents) (void)subcomponent->Stop();
  DWORD task = 0;
  COPCThreadScheduler* scheduler = nullptr;
  {
    CWriteLock state(m_StateLock);
    ++m_Run;  // an update still running drops what it builds
    m_Running = false;
    task = std::exchange(m_UpdateTaskHandle, 0);
    // The component scheduler is taken before the schedulers are retired below, so the cancel
    // still reaches the one that runs the task.
    scheduler = m_Schedulers[kComponentScheduler].get();
    m_State = OPC_STATUS_NOCONFIG;
  }
  // Without waiting: a run in progress ends on its own and the scheduler's end waits for it,
  // after the component lock is left.
  if (task != 0 && scheduler != nullptr) (void)scheduler->Cancel(task, FALSE);
  (void)m_Scanner->Stop();
  {
    CWriteLock state(m_StateLock);
    // Room for this run was made when it started.
    m_Retired.push_back({std::move(m_Configuration), std::move(m_Schedulers)});
  }
  // Traces the data-change counters as they stand since the last ClearCounters, cast to int.
  ZV_TRACE(1,
           "IOPCDataCallback::OnDataChange call statistics:   Overall call count = %d ;  "
           "Overall item count: %d",
           static_cast<int>(m_Counters[OPCTK_COUNTER_DATACHANGE_CALLS].load()),
           static_cast<int>(m_Counters[OPCTK_COUNTER_DATACHANGE_ITEMS].load()));
}

void COPCComponent::FinishStops() {
  // m_FinishLock lets one caller at a time stop retired runs. The swap takes every retired run at
  // once, so the waiting below happens outside m_StateLock.
  CWriteLock finish(m_FinishLock);
  std::vector<RetiredRun> retired;
  {
    CWriteLock state(m_StateLock);
    retired.swap(m_Retired);
  }
  for (RetiredRun& run : retired) {
    // Waits for a load of an update still in progress, then breaks the configuration's cycles.
    if (run.configuration) (void)run.configuration->SetComponent(nullptr);
    for (auto& scheduler : run.schedulers) {
      if (scheduler) scheduler->Stop();  // waits for a run of the update task
    }
  }
}

// Counts a client's lock on a subcomponent. When no subcomponent is locked, this call initialises
// the component; when this subcomponent is not locked yet, it is started. Counts rise only on
// success. Example: lock DA first → Initialize, DA starts, S_OK; then AE → AE starts, S_FALSE; DA
// again → neither, S_FALSE.
HRESULT COPCComponent::LockSubcomponent(DWORD id, IOPCTKSubcomponent** subcomponent) {
  if (subcomponent != nullptr) *subcomponent = nullptr;
  if (!IsSubcomponentID(id)) {
    ZV_TRACE(0, "COPCComponent::LockSubcomponent: invalid subcomponent ID %lu",
             static_cast<unsigned long>(id));
    return E_INVALIDARG;
  }
  const ComPtr<IOPCTKSubcomponent> found = Subcomponent(id);
  // The subcomponent was not created.
  if (!found) return E_INVALIDARG;
  HRESULT result = S_FALSE;
  {
    CWriteLock lock(m_Lock);
    bool initialised = false;
    if (m_LockCounts[OPCTK_SUBCOMPID_DA] == 0 && m_LockCounts[OPCTK_SUBCOMPID_AE] == 0 &&
        m_LockCounts[OPCTK_SUBCOMPID_HDA] == 0) {
      const HRESULT hr = Initialize();
      if (FAILED(hr)) {
        SetState(OPC_STATUS_FAILED);
        // A failed initialisation marks the component failed and returns before the count is
        // raised.
        return NoteOutOfMemory(hr);
      }
      initialised = true;
      result = S_OK;
    }
    if (m_LockCounts[id] == 0) {
      const HRESULT hr = found->Start();
      if (FAILED(hr)) {
        ZV_TRACE_HR(0, hr, "COPCComponent::LockSubcomponent: subcomponent %lu cannot start",
                    static_cast<unsigned long>(id));
        // A component that runs for the other subcomponent's clients goes on running.
        if (initialised) {
          StopLocked();
          SetState(OPC_STATUS_FAILED);
        }
        result = NoteOutOfMemory(hr);
      }
    }
    if (SUCCEEDED(result)) ++m_LockCounts[id];
  }
  // Stops what StopLocked may have retired above, now that m_Lock is left.
  FinishStops();
  if (SUCCEEDED(result) && subcomponent != nullptr) (void)found.CopyTo(subcomponent);
  return result;
}

// Takes back one lock. A count that reaches 0 stops its subcomponent, and when every count is 0
// the run stops. Example: DA=1, AE=1, unlock DA → DA stops, and the component keeps running for
// AE.
HRESULT COPCComponent::UnlockSubcomponent(DWORD id) {
  if (!IsSubcomponentID(id)) return E_INVALIDARG;
  const ComPtr<IOPCTKSubcomponent> found = Subcomponent(id);
  if (!found) return E_INVALIDARG;
  {
    CWriteLock lock(m_Lock);
    ZV_ASSERT(m_LockCounts[id] > 0);
    // An unlock without a matching lock is refused, and the count stays at 0.
    if (m_LockCounts[id] <= 0) return E_INVALIDARG;
    if (--m_LockCounts[id] == 0) (void)found->Stop();
    if (m_LockCounts[OPCTK_SUBCOMPID_DA] == 0 && m_LockCounts[OPCTK_SUBCOMPID_AE] == 0 &&
        m_LockCounts[OPCTK_SUBCOMPID_HDA] == 0 && m_Running) {
      StopLocked();
    }
  }
  FinishStops();
  return S_OK;
}

HRESULT COPCComponent::GetSubcomponent(DWORD id, IOPCTKSubcomponent** subcomponent) {
  if (subcomponent == nullptr) return E_POINTER;
  *subcomponent = nullptr;
  const ComPtr<IOPCTKSubcomponent> found = Subcomponent(id);
  if (!found) return E_INVALIDARG;
  // Hands out the subcomponent whether or not it is locked or started.
  return found.CopyTo(subcomponent);
}

// --- Configuration ---

HRESULT COPCComponent::ReloadConfiguration() {
  // m_UpdateLock makes full reloads and change loads wait for one another. The run number is read
  // before the load, so NewConfiguration can tell whether a stop or start came in between.
  CWriteLock update(m_UpdateLock);
  unsigned long long run;
  {
    CReadLock state(m_StateLock);
    run = m_Run;
  }
  ComPtr<IOPCTKConfiguration> configuration;
  HRESULT hr = CreateConfiguration(configuration.ReleaseAndGetAddressOf());
  if (FAILED(hr) || !configuration) {
    hr = FAILED(hr) ? hr : E_FAIL;
    ZV_TRACE_HR(0, hr, "CreateConfiguration() failed");
    return NoteOutOfMemory(hr);
  }
  const COPCComponentSettings settings = m_Settings.GetSettings();
  (void)configuration->SetCreateCounters(settings.createCounters);
  (void)configuration->SetShowCounters(settings.showCounters);
  (void)configuration->SetDatabasePassword(m_DatabasePassword.GetSettings());
  // The new configuration gets its counter flags, password and component before the load. Every
  // failure after SetComponent detaches it again.
  hr = configuration->SetComponent(this);
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "SetComponent() failed");
    return NoteOutOfMemory(hr);
  }
  (void)configuration->SetChangesOnly(FALSE);
  hr = LoadConfiguration(configuration.Get());
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "LoadConfiguration() failed in COPCComponent::ReloadConfiguration()");
    (void)configuration->SetComponent(nullptr);
    return NoteOutOfMemory(hr);
  }
  hr = NewConfiguration(configuration.Get(), run);
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "NewConfiguration() failed");
    (void)configuration->SetComponent(nullptr);
    return NoteOutOfMemory(hr);
  }
  return S_OK;
}

// Installs a loaded configuration for the run it was built for. A run that ended or restarted
// meanwhile gives E_ABORT, and the caller detaches the configuration.
HRESULT COPCComponent::NewConfiguration(IOPCTKConfiguration* configuration,
                                        unsigned long long run) {
  ComPtr<IOPCTKConfiguration> previous;
  bool scannerRuns;
  {
    CWriteLock state(m_StateLock);
    if (run != m_Run) return E_ABORT;  // the component stopped (or started again) meanwhile
    previous = m_Configuration;
    m_Configuration = configuration;
    scannerRuns = m_Running;
  }
  // The first configuration of a run has nothing to replace.
  if (!previous) return S_OK;
  if (scannerRuns) {
    // The scanner moves its tags to the new tree; then the old tree lets its ports and devices
    // go in the scanner (it still reaches the scanner through its configuration).
    const HRESULT hr = m_Scanner->SetConfiguration(configuration);
    if (FAILED(hr)) ZV_TRACE_HR(0, hr, "COPCComponent::NewConfiguration: the scanner keeps the previous tree");
  }
  ComPtr<IOPCTKAddressSpace> oldTree;
  // The old tree is cleared only when it is an in-memory tree; then the old configuration is
  // detached.
  if (SUCCEEDED(previous->GetAddressSpace(oldTree.ReleaseAndGetAddressOf()))) {
    ComPtr<IOPCTKMemoryAS> memory;
    if (SUCCEEDED(oldTree.As(&memory))) (void)memory->ClearTree();
  }
  (void)previous->SetComponent(nullptr);
  return S_OK;
}

// Applies a status from the change check: NO_CHANGE → S_FALSE; CHANGED → only the changed rows are
// loaded into the current configuration; NEW_SOURCE → a whole new configuration is loaded; any
// other status → E_INVALIDARG.
HRESULT COPCComponent::UpdateConfiguration(WORD status) {
  if (status == _ONLINE_CONF_STATUS_NO_CHANGE) return S_FALSE;
  if (status != _ONLINE_CONF_STATUS_CHANGED && status != _ONLINE_CONF_STATUS_NEW_SOURCE) {
    return E_INVALIDARG;
  }
  CWriteLock update(m_UpdateLock);
  const ComPtr<IOPCTKConfiguration> configuration = CurrentConfiguration();
  // No run has a configuration: E_NOINTERFACE.
  if (!configuration) return E_NOINTERFACE;
  // The change check saw the same database; should the settings name another one by now, the
  // changed rows of that one must not go into this tree: it is loaded whole instead.
  if (status == _ONLINE_CONF_STATUS_CHANGED && !LoadsCurrentSource(configuration.Get())) {
    status = _ONLINE_CONF_STATUS_NEW_SOURCE;
  }
  HRESULT hr;
  if (status == _ONLINE_CONF_STATUS_NEW_SOURCE) {
    hr = ReloadConfiguration();
  } else {
    (void)configuration->SetChangesOnly(TRUE);
    // The changes-only mode is set only for this load and reset after it, whatever the load
    // returns.
    hr = LoadConfiguration(configuration.Get());
    (void)configuration->SetChangesOnly(FALSE);
  }
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "LoadConfiguration() failed in COPCComponent::UpdateConfiguration()");
    return NoteOutOfMemory(hr);
  }
  // Subcomponents are told the status that was applied, which may be NEW_SOURCE after the
  // promotion above.
  NotifyUpdated(status);
  // A successful load may return S_FALSE, for example when the configuration has no IPersistFile,
  // and that result is passed on.
  return hr;
}

// Compares the file the configuration keeps (its data link file, else its database file) with the
// file the settings name now. Example: it keeps "a.db" while FileName now names "b.db" → false,
// and the update becomes a full reload.
bool COPCComponent::LoadsCurrentSource(IOPCTKConfiguration* configuration) {
  WString current, kept;
  const HRESULT hr = TryAllocate([&] {
    DWORD kind = OPCTK_SOURCE_NONE;
    ConfigurationSource(&kind, &current);
    kept = KeptFile<IPersistLinkFile>(configuration);
    if (kept.empty()) kept = KeptFile<IPersistFile>(configuration);
  });
  // Without an answer the update goes ahead as the change check saw it.
  return FAILED(hr) || kept.empty() || kept == current;
}

void COPCComponent::NotifyUpdated(WORD status) {
  for (auto& [id, subcomponent] : m_Subcomponents) {
    const HRESULT hr = subcomponent->OnConfigurationUpdated(status);
    if (FAILED(hr)) {
      ZV_TRACE_HR(0, hr, "COPCComponent::UpdateConfiguration: subcomponent %lu cannot follow the update",
                  static_cast<unsigned long>(id));
    }
  }
}

// Body of the periodic update task: check the current configuration for changes and apply them.
// S_FALSE when nothing changed.
HRESULT COPCComponent::Update() {
  const ComPtr<IOPCTKConfiguration> configuration = CurrentConfiguration();
  if (!configuration) return E_NOINTERFACE;
  WORD status = _ONLINE_CONF_STATUS_NO_CHANGE;
  HRESULT hr = configuration->CheckForChanges(&status);
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "CheckForChanges() failed in COPCComponent::Update()");
    return NoteOutOfMemory(hr);
  }
  if (status == _ONLINE_CONF_STATUS_NO_CHANGE) return S_FALSE;
  hr = UpdateConfiguration(status);
  if (FAILED(hr)) ZV_TRACE_HR(0, hr, "UpdateConfiguration() failed in COPCComponent::Update()");
  return hr;
}

HRESULT COPCComponent::TaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCComponent::TaskRoutine");
  // The context is the component that Start passed to Schedule.
  return trace.Result(static_cast<COPCComponent*>(context)->Update());
}

HRESULT COPCComponent::GetConfiguration(IOPCTKConfiguration** configuration) {
  if (configuration == nullptr) return E_POINTER;
  const ComPtr<IOPCTKConfiguration> current = CurrentConfiguration();
  (void)current.CopyTo(configuration);
  // S_FALSE when no configuration is current.
  return current ? S_OK : S_FALSE;
}

HRESULT COPCComponent::GetAddressSpace(IOPCTKAddressSpace** addressSpace) {
  if (addressSpace == nullptr) return E_POINTER;
  *addressSpace = nullptr;
  const ComPtr<IOPCTKConfiguration> current = CurrentConfiguration();
  if (!current) return S_FALSE;
  const HRESULT hr = current->GetAddressSpace(addressSpace);
  // Any failure to get the tree is reported as S_FALSE, not as an error.
  return FAILED(hr) ? S_FALSE : S_OK;
}

// --- Status ---

HRESULT COPCComponent::GetState(DWORD* state) {
  if (state == nullptr) return E_POINTER;
  // A recorded out-of-memory condition reports OPC_STATUS_FAILED, whatever m_State holds.
  if (IsOutOfMemoryRecorded()) {
    *state = OPC_STATUS_FAILED;
    return S_OK;
  }
  CReadLock lock(m_StateLock);
  *state = m_State;
  return S_OK;
}

HRESULT COPCComponent::GetTime(FILETIME* now) { return CoFileTimeNow(now); }

HRESULT COPCComponent::GetBandWidth(DWORD* bandWidth) {
  if (bandWidth == nullptr) return E_POINTER;
  *bandWidth = 0xFFFFFFFF;  // not measured
  return S_OK;
}

HRESULT COPCComponent::GetServerStatus(FILETIME* startTime, FILETIME* currentTime,
                                       FILETIME* lastUpdateTime, DWORD* serverState,
                                       DWORD* groupCount, DWORD* bandWidth, WORD* majorVersion,
                                       WORD* minorVersion, WORD* buildNumber,
                                       WString* vendorInfo) {
  if (startTime == nullptr || currentTime == nullptr || lastUpdateTime == nullptr ||
      serverState == nullptr || groupCount == nullptr || bandWidth == nullptr ||
      majorVersion == nullptr || minorVersion == nullptr || buildNumber == nullptr ||
      vendorInfo == nullptr) {
    ZV_TRACE(0, "COPCComponent::GetServerStatus: unexpected NULL argument");
    return E_INVALIDARG;
  }
  WString company, description;
  HRESULT hr = GetCompanyName(&company);
  if (SUCCEEDED(hr)) hr = GetDescription(&description);
  if (SUCCEEDED(hr)) {
    // Vendor text is "<company> <description>, Debug".
    hr = TryAllocate([&] { *vendorInfo = company + u" " + description + u", Debug"; });
  }
  if (FAILED(hr)) return NoteOutOfMemory(hr);
  {
    CReadLock lock(m_StateLock);
    *startTime = m_StartTime;
  }
  *currentTime = FileTimeNow();
  *groupCount = 0;
  *lastUpdateTime = FILETIME{};
  ComPtr<IOPCTKDAComponent> da;
  // The group count and the last update time come from the DA subcomponent. Without it they stay 0
  // and a zero FILETIME.
  if (const ComPtr<IOPCTKSubcomponent> sub = Subcomponent(OPCTK_SUBCOMPID_DA);
      sub && SUCCEEDED(sub.As(&da))) {
    (void)da->GetStatus(groupCount, lastUpdateTime);
  }
  (void)GetState(serverState);
  (void)GetBandWidth(bandWidth);
  // Every pointer was checked above, so this returns S_OK.
  return GetVersion(majorVersion, minorVersion, buildNumber);
}

// --- Diagnostics ---

HRESULT COPCComponent::GetCounter(DWORD id, LONG* value) {
  if (value == nullptr) return E_POINTER;
  // IDs at or beyond kComponentCounterCount are refused; valid IDs are read with relaxed ordering.
  if (id >= kComponentCounterCount) return E_INVALIDARG;
  *value = m_Counters[id].load(std::memory_order_relaxed);
  return S_OK;
}

HRESULT COPCComponent::ClearCounters() {
  // The counters are zeroed one at a time outside the lock, so an update arriving during the clear
  // may survive it. The clear time is then stamped under m_StateLock.
  for (auto& counter : m_Counters) counter.store(0, std::memory_order_relaxed);
  CWriteLock lock(m_StateLock);
  m_CountersCleared = FileTimeNow();
  return S_OK;
}

HRESULT COPCComponent::GetCountersClearedTime(FILETIME* time) {
  if (time == nullptr) return E_POINTER;
  CReadLock lock(m_StateLock);
  *time = m_CountersCleared;
  return S_OK;
}

HRESULT COPCComponent::AddToCounter(DWORD id, LONG delta) {
  if (id >= kComponentCounterCount) return E_INVALIDARG;
  m_Counters[id].fetch_add(delta, std::memory_order_relaxed);
  return S_OK;
}

// The three counts are converted to LONG and added one after another, not as a single step.
HRESULT COPCComponent::CountAddedItems(DWORD requested, DWORD added, DWORD failed) {
  m_Counters[OPCTK_COUNTER_ITEMS_REQUESTED].fetch_add(static_cast<LONG>(requested));
  m_Counters[OPCTK_COUNTER_ITEMS_ADDED].fetch_add(static_cast<LONG>(added));
  m_Counters[OPCTK_COUNTER_ITEMS_FAILED].fetch_add(static_cast<LONG>(failed));
  return S_OK;
}

HRESULT COPCComponent::CountDataChange(DWORD itemCount) {
  m_Counters[OPCTK_COUNTER_DATACHANGE_CALLS].fetch_add(1);
  m_Counters[OPCTK_COUNTER_DATACHANGE_ITEMS].fetch_add(static_cast<LONG>(itemCount));
  return S_OK;
}

// --- Engine ---

COPCThreadScheduler* COPCComponent::GetComponentScheduler() {
  CReadLock lock(m_StateLock);
  // Null before the first run and after StopLocked has moved the schedulers out, so callers must
  // check.
  return m_Schedulers[kComponentScheduler].get();
}

COPCThreadScheduler* COPCComponent::GetDAScheduler() {
  CReadLock lock(m_StateLock);
  return m_Schedulers[kDAScheduler].get();
}

COPCThreadScheduler* COPCComponent::GetAEScheduler() {
  CReadLock lock(m_StateLock);
  return m_Schedulers[kAEScheduler].get();
}

HRESULT COPCComponent::PublishEvent(const OPCTKEvent& event) {
  ComPtr<IOPCTKAEComponent> ae;
  const ComPtr<IOPCTKSubcomponent> sub = Subcomponent(OPCTK_SUBCOMPID_AE);
  // Without an AE subcomponent the event is dropped, and the result is S_FALSE.
  if (!sub || FAILED(sub.As(&ae))) return S_FALSE;
  return ae->PublishEvent(event);
}

HRESULT COPCComponent::GetScanner(IOPCTKScanner** scanner) {
  if (scanner == nullptr) return E_POINTER;
  *scanner = nullptr;
  if (!m_Scanner) return S_FALSE;
  return m_Scanner.CopyTo(scanner);
}

HRESULT COPCComponent::ShutdownRequest(WStringView reason) {
  ComPtr<IOPCTKDAComponent> da;
  const ComPtr<IOPCTKSubcomponent> sub = Subcomponent(OPCTK_SUBCOMPID_DA);
  if (!sub || FAILED(sub.As(&da))) return S_FALSE;
  // Only the DA subcomponent passes the request on; without it the result is S_FALSE.
  return da->ShutdownRequest(reason);
}
