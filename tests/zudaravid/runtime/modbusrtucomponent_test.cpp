// The Modbus server's component with a real hive folder and real configuration databases:
// settings with their types and defaults, the first and later locks, subcomponents starting and
// stopping with their locks, failed starts, the status and counters, and configuration updates
// while a client's subscription watches items polled from a libmodbus station: changed rows
// (status 1), another database (status 2, a full reload that moves the live tags to the new
// tree), and a reload that fails and leaves the tree in use. Clients lock and unlock while the
// update task reloads (run under ThreadSanitizer too).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "platform/com/taskmem.h"
#include "runtimelib/opcdaserver.h"
#include "runtimelib/opcquality.h"
#include "runtimelib/opcsubcomponent.h"
#include "runtimelib/opcsubscription.h"
#include "tests/platform/registry/registry_fixture.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/support/libmodbus_slave.h"
#include "tests/support/pty.h"
#include "tests/zudaravid/runtime/modbusrtuconfigdb.h"
#include "zudaravid/commonfiles/configurationschema.h"
#include "zudaravid/runtime/modbusrtucomponent.h"
#include "zudaravid/runtime/modbusrtutiming.h"

namespace {

using zvtest::DeviceRow;
using zvtest::ItemRow;
using zvtest::PortRow;

// Short alias for the holding register type that ItemRow takes.
constexpr long H = kHoldingRegisters;
constexpr long kInt32 = 4;  // two registers, low word first: values below 65536 sit in one

// Sets an environment variable for the fixture's life.
class ScopedEnv {
 public:
  // Saves the variable's old value, if any, before overwriting it, so that the destructor can put
  // it back.
  ScopedEnv(const char* name, const std::string& value) : m_Name(name) {
    if (const char* old = getenv(name)) m_Saved = old;
    setenv(name, value.c_str(), 1);
  }
  // Restores the saved value, or removes the variable if it had none before; an empty saved value
  // counts as present and is restored.
  ~ScopedEnv() {
    if (m_Saved) {
      setenv(m_Name, m_Saved->c_str(), 1);
    } else {
      unsetenv(m_Name);
    }
  }
  // Copying is deleted because two copies would each restore the variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // The name is not copied, so it must outlive the object; every caller passes a string literal.
  const char* m_Name;
  // Empty when the variable was absent, which is how an unset variable is told apart from one set
  // to an empty string.
  std::optional<std::string> m_Saved;
};

// The fixture gives each test an empty temporary registry, a temporary data folder exported
// through ZUDARAVID_DATA_DIR, and a fresh component. The settings helpers write under kSettingsKey
// in HKEY_LOCAL_MACHINE, where the component reads them.
class ComponentTest : public ::testing::Test {
 protected:
  // The out-of-memory record and the minimum RTU frame timeout are set through free functions, so
  // they outlive any one component. They are reset before and after each test so that no test sees
  // another's values.
  void SetUp() override {
    ClearOutOfMemoryRecordForTests();
    SetMinimumRTUFrameTimeout(0);
    ASSERT_EQ(CreateComObject(&component), S_OK);
  }
  // Unlocks each subcomponent until its count is 0, so that the component can stop before it is
  // released.
  void TearDown() override {
    // Whatever a failed assertion left locked.
    for (DWORD id : {OPCTK_SUBCOMPID_DA, OPCTK_SUBCOMPID_AE}) {
      while (component && component->GetLockCount(id) > 0) (void)component->UnlockSubcomponent(id);
    }
    // Released only after every lock is gone.
    component = nullptr;
    ClearOutOfMemoryRecordForTests();
    SetMinimumRTUFrameTimeout(0);
  }

  // Writes a REG_DWORD value. The ASSERT inside this void helper ends only the helper, not the
  // calling test.
  void SetDword(const char16_t* name, DWORD value) {
    ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, name, REG_DWORD, DwordBytes(value)),
              ERROR_SUCCESS);
  }
  void SetText(const char16_t* name, const std::string& text) {
    WString wide = Utf8ToWide(text);
    // REG_SZ data includes its terminating NUL, so the NUL is appended before the UTF-16LE bytes
    // are taken.
    wide.push_back(u'\0');
    ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, name, REG_SZ, Utf16LeBytes(wide)),
              ERROR_SUCCESS);
  }
  // Points "FileName" at a database of the test.
  void UseDatabase(const std::filesystem::path& path) { SetText(u"FileName", path.string()); }

  // The result is ignored, so this returns null when the component holds no configuration; tests
  // use that to check a stopped component.
  ComPtr<IOPCTKConfiguration> Configuration() {
    ComPtr<IOPCTKConfiguration> configuration;
    (void)component->GetConfiguration(configuration.ReleaseAndGetAddressOf());
    return configuration;
  }
  ComPtr<IOPCTKScanner> Scanner() {
    ComPtr<IOPCTKScanner> scanner;
    (void)component->GetScanner(scanner.ReleaseAndGetAddressOf());
    return scanner;
  }
  // Fetches subcomponent id and queries it for Interface. It returns null after recording a failed
  // expectation if either step fails.
  template <class Interface>
  ComPtr<Interface> Subcomponent(DWORD id) {
    ComPtr<IOPCTKSubcomponent> subcomponent;
    EXPECT_EQ(component->GetSubcomponent(id, subcomponent.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<Interface> typed;
    if (subcomponent) {
      EXPECT_EQ(subcomponent.As(&typed), S_OK);
    }
    return typed;
  }
  BOOL Started(DWORD id) {
    BOOL started = FALSE;
    EXPECT_EQ(Subcomponent<IOPCTKSubcomponent>(id)->IsStarted(&started), S_OK);
    return started;
  }
  // Returns 0 if GetState fails.
  DWORD State() {
    DWORD state = 0;
    EXPECT_EQ(component->GetState(&state), S_OK);
    return state;
  }

  TempRegistry registry;
  dbtest::TempDir data;
  // Declared after data because it reads data.Path(); members are initialised in declaration
  // order.
  ScopedEnv dataFolder{"ZUDARAVID_DATA_DIR", data.Path().string()};
  ComPtr<CZudaraVidComponent> component;
};

// --- Settings ---

TEST_F(ComponentTest, WithoutAnyKeyEveryDefaultAppliesAndTheServerRunsOnTheDefaultDatabase) {
  // No key at all: the default database is ZudaraVid.db in the data folder.
  ASSERT_EQ(CreateConfigurationDatabase(data / "ZudaraVid.db"), S_OK);
  // With neither FileName nor DataLinkFile set, the name is the default database file in the data
  // folder taken from the environment.
  WString fileName;
  ASSERT_EQ(component->GetConfigurationFileName(&fileName), S_OK);
  EXPECT_EQ(WideToUtf8(fileName), (data / "ZudaraVid.db").string());

  // The lock must reset this to 0 because the setting is missing; this is checked further on.
  SetMinimumRTUFrameTimeout(40);  // a value a previous run left: the missing setting is 0
  // The first lock reads the settings and loads the database created above.
  ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
  EXPECT_EQ(State(), static_cast<DWORD>(OPC_STATUS_RUNNING));
  EXPECT_NE(component->GetComponentScheduler(), nullptr);
  EXPECT_NE(component->GetDAScheduler(), nullptr);
  EXPECT_NE(component->GetAEScheduler(), nullptr);
  ComPtr<IOPCTKAddressSpace> addressSpace;
  EXPECT_EQ(component->GetAddressSpace(addressSpace.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(addressSpace);

  struct DwordCase {
    const char* name;
    HRESULT (IOPCTKComponent::*get)(DWORD*);
    DWORD expected;
  };
  // Each DWORD getter with its default when the value is absent. The member pointers call through
  // IOPCTKComponent.
  for (const DwordCase& c : {
           DwordCase{"DormantTime", &IOPCTKComponent::GetDormantTime, 600000},
           DwordCase{"DormantCollectionRate", &IOPCTKComponent::GetDormantCollectionRate, 10000},
           DwordCase{"ScannerStopDelay", &IOPCTKComponent::GetScannerStopDelay, 15000},
           DwordCase{"MaxTags", &IOPCTKComponent::GetMaxTags, 0x7FFFFFFF},
           DwordCase{"ScanRate", &IOPCTKComponent::GetScanRate, 50},
           DwordCase{"BackgroundMinIdle", &IOPCTKComponent::GetBackgroundMinIdle, 200},
           DwordCase{"BackgroundPollRate", &IOPCTKComponent::GetBackgroundPollRate, 500},
           DwordCase{"BackgroundPollDelay", &IOPCTKComponent::GetBackgroundPollDelay, 1000},
           DwordCase{"ConfigurationUpdateRate", &IOPCTKComponent::GetConfigurationUpdateRate, 10000},
           DwordCase{"ConversionStrictness", &IOPCTKComponent::GetConversionStrictness, 5},
           DwordCase{"ComponentNumThreads", &IOPCTKComponent::GetComponentNumThreads, 5},
           DwordCase{"DAComponentNumThreads", &IOPCTKComponent::GetDAComponentNumThreads, 13},
           DwordCase{"AEComponentNumThreads", &IOPCTKComponent::GetAEComponentNumThreads, 3},
           DwordCase{"ChannelMaxTags", &IOPCTKComponent::GetChannelMaxTags, 1000},
           DwordCase{"SubscriptionUpdateMethod", &IOPCTKComponent::GetSubscriptionUpdateMethod, 0},
           DwordCase{"TrackingWrites", &IOPCTKComponent::GetTrackingWrites, 0},
           DwordCase{"CallbackTimeout", &IOPCTKComponent::GetCallbackTimeout, 30000},
       }) {
    // A sentinel, so a getter that leaves its output unwritten fails the comparison.
    DWORD value = 0xDEADBEEF;
    EXPECT_EQ((component.Get()->*c.get)(&value), S_OK) << c.name;
    EXPECT_EQ(value, c.expected) << c.name;
  }
  struct FlagCase {
    const char* name;
    HRESULT (IOPCTKComponent::*get)(BOOL*);
    BOOL expected;
  };
  for (const FlagCase& c : {
           FlagCase{"AlwaysForceUpdate", &IOPCTKComponent::GetAlwaysForceUpdate, FALSE},
           FlagCase{"AlwaysUpdateTimestamp", &IOPCTKComponent::GetAlwaysUpdateTimestamp, TRUE},
           FlagCase{"ShowPropertyNodes", &IOPCTKComponent::GetShowPropertyNodes, FALSE},
           FlagCase{"BackgroundPoll", &IOPCTKComponent::GetBackgroundPoll, FALSE},
           FlagCase{"PeriodicConfigurationUpdate",
                    &IOPCTKComponent::GetPeriodicConfigurationUpdate, TRUE},
           FlagCase{"NamesCaseSensitive", &IOPCTKComponent::GetNamesCaseSensitive, FALSE},
           FlagCase{"DebugWatchEnable", &IOPCTKComponent::GetDebugWatchEnable, FALSE},
           FlagCase{"WriteAutoUpdateCache", &IOPCTKComponent::GetWriteAutoUpdateCache, FALSE},
           FlagCase{"CreateCounters", &IOPCTKComponent::GetCreateCounters, FALSE},
           FlagCase{"ShowCounters", &IOPCTKComponent::GetShowCounters, FALSE},
       }) {
    // 7 is neither TRUE nor FALSE, so an unwritten flag shows.
    BOOL value = 7;
    EXPECT_EQ((component.Get()->*c.get)(&value), S_OK) << c.name;
    EXPECT_EQ(value, c.expected) << c.name;
  }
  WString format;
  EXPECT_EQ(component->GetDefaultAlarmMessageFormat(&format), S_OK);
  EXPECT_EQ(format, u"%s %s");
  EXPECT_EQ(GetMinimumRTUFrameTime(), 0.0f);

  // The DA subcomponent gets its own defaults, an update rate minimum of 2 and a default of 50,
  // plus the component's two update flags.
  OPCTKDASettings da{};
  ASSERT_EQ(Subcomponent<IOPCTKDAComponent>(OPCTK_SUBCOMPID_DA)->GetDASettings(&da), S_OK);
  EXPECT_EQ(da.minUpdateRate, 2u);
  EXPECT_EQ(da.defaultUpdateRate, 50u);
  EXPECT_EQ(da.alwaysForceUpdate, FALSE);
  EXPECT_EQ(da.alwaysUpdateTimestamp, TRUE);
  EXPECT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
}

TEST_F(ComponentTest, SettingsAreReadWithTheirTypesAndAValueOfAnotherTypeKeepsTheDefault) {
  zvtest::ModbusDatabase db;
  UseDatabase(db.Path());
  SetDword(u"ScannerStopDelay", 250);
  SetDword(u"ChannelMaxTags", 7);
  SetDword(u"AlwaysForceUpdate", 2);      // a flag: any non-zero value
  SetDword(u"AlwaysUpdateTimestamp", 0);
  SetDword(u"DAComponentNumThreads", 2);
  SetDword(u"MinUpdateRate", 20);
  SetDword(u"DefaultUpdateRate", 300);
  SetDword(u"MinimumRTUFrameTimeout", 15);
  SetDword(u"CallbackTimeout", 4000);
  SetText(u"DormantTime", "12345");       // a REG_SZ where a DWORD is read: ignored
  SetDword(u"DefaultAlarmMessageFormat", 3);  // a DWORD where a text is read: ignored
  // A value that no getter reads; it is read below through GetRegistryDWORD and GetRegistryFlag.
  SetDword(u"Extra", 9);

  // The settings above take effect when the component starts with this lock.
  ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
  DWORD value = 0;
  BOOL flag = FALSE;
  EXPECT_EQ(component->GetScannerStopDelay(&value), S_OK);
  EXPECT_EQ(value, 250u);
  EXPECT_EQ(component->GetChannelMaxTags(&value), S_OK);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(component->GetDormantTime(&value), S_OK);
  // The REG_SZ under DormantTime is skipped, so the default applies.
  EXPECT_EQ(value, kDefaultDormantTime);
  EXPECT_EQ(component->GetCallbackTimeout(&value), S_OK);
  EXPECT_EQ(value, 4000u);
  EXPECT_EQ(component->GetAlwaysForceUpdate(&flag), S_OK);
  // The stored 2 reads TRUE because any non-zero value sets a flag.
  EXPECT_EQ(flag, TRUE);
  WString format;
  EXPECT_EQ(component->GetDefaultAlarmMessageFormat(&format), S_OK);
  EXPECT_EQ(format, u"%s %s");
  // "MinimumRTUFrameTimeout" 15 gives the driver 0.015 s.
  EXPECT_FLOAT_EQ(GetMinimumRTUFrameTime(), 0.015f);

  OPCTKDASettings da{};
  ASSERT_EQ(Subcomponent<IOPCTKDAComponent>(OPCTK_SUBCOMPID_DA)->GetDASettings(&da), S_OK);
  // MinUpdateRate and DefaultUpdateRate reach the DA subcomponent only through these settings.
  // Both flags come from the same values the component reads: 2 gives TRUE and 0 gives FALSE.
  EXPECT_EQ(da.minUpdateRate, 20u);
  EXPECT_EQ(da.defaultUpdateRate, 300u);
  EXPECT_EQ(da.alwaysForceUpdate, TRUE);
  EXPECT_EQ(da.alwaysUpdateTimestamp, FALSE);

  // Further values of the key, read when asked; missing or of another type: S_FALSE.
  value = 1;
  // Read from the registry at the time of the call, not cached at the lock.
  EXPECT_EQ(component->GetRegistryDWORD(u"Extra", &value), S_OK);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(component->GetRegistryFlag(u"Extra", &flag), S_OK);
  EXPECT_EQ(flag, TRUE);
  value = 77;
  // S_FALSE both for a missing value and for one of another type, and the output keeps its earlier
  // 77.
  EXPECT_EQ(component->GetRegistryDWORD(u"Missing", &value), S_FALSE);
  EXPECT_EQ(component->GetRegistryDWORD(u"DormantTime", &value), S_FALSE);
  EXPECT_EQ(value, 77u);
  // A null output pointer is refused before anything is read.
  EXPECT_EQ(component->GetRegistryDWORD(u"Extra", nullptr), E_POINTER);
  EXPECT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
}

TEST_F(ComponentTest, TheDatabaseIsTheDataLinkFileElseFileNameElseTheDefault) {
  WString name;
  ASSERT_EQ(component->GetConfigurationFileName(&name), S_OK);
  EXPECT_EQ(WideToUtf8(name), (data / "ZudaraVid.db").string());
  // FileName is returned exactly as stored.
  SetText(u"FileName", "/srv/plant.db");
  ASSERT_EQ(component->GetConfigurationFileName(&name), S_OK);
  EXPECT_EQ(name, u"/srv/plant.db");
  // DataLinkFile wins even though FileName is still set.
  SetText(u"DataLinkFile", "/srv/plant.udl");
  ASSERT_EQ(component->GetConfigurationFileName(&name), S_OK);
  EXPECT_EQ(name, u"/srv/plant.udl");
  {
    // ZUDARAVID_DATA_DIR set to empty counts as having no data folder, so the built-in default
    // folder applies.
    ScopedEnv unset("ZUDARAVID_DATA_DIR", "");
    ComPtr<CZudaraVidComponent> other;
    ASSERT_EQ(CreateComObject(&other), S_OK);
    // The name is read at call time, so deleting the key after creating the component still leaves
    // neither name setting in effect.
    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_SUCCESS);
    ASSERT_EQ(other->GetConfigurationFileName(&name), S_OK);
    EXPECT_EQ(name, u"/var/lib/zudaravid/ZudaraVid.db");
  }
}

TEST_F(ComponentTest, NamesCaseSensitiveIsSetBeforeTheTreeIsBuiltAndTheStopLetsTheTreeGo) {
  {
    zvtest::ModbusDatabase db;  // its own tree goes with it; the file is copied first
    // One port, one device and one item give the name Line.Meter.Flow to look up.
    db.Write({PortRow(1, "Line", "/dev/null"), DeviceRow(11, 1, "Meter", 1),
              ItemRow("DataItemsRoot", 31, 11, "Flow", H, 5, kInt32)});
    std::filesystem::copy_file(db.Path(), data / "plant.db");
  }
  UseDatabase(data / "plant.db");
  SetDword(u"NamesCaseSensitive", 1);
  ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
  // The setting was applied globally when the lock built the tree.
  EXPECT_EQ(GetNamesCaseSensitive(), TRUE);
  ComPtr<IOPCTKAddressSpace> addressSpace;
  ASSERT_EQ(component->GetAddressSpace(addressSpace.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IOPCTKAddressSpace2> names;
  ASSERT_EQ(addressSpace.As(&names), S_OK);
  WString canonical;
  DWORD property = 0;
  EXPECT_EQ(names->LookupItem(u"Line.Meter.Flow", &canonical, &property), S_OK);
  // The same name in another case is refused only because the setting is on.
  EXPECT_EQ(names->LookupItem(u"line.meter.flow", &canonical, &property), OPC_E_UNKNOWNITEMID);
  // Every reference to the tree is released before the unlock, so that stopping lets the tree go.
  names = nullptr;
  addressSpace = nullptr;
  ASSERT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
  // Stopped, the component holds no tree: the setting may change again.
  EXPECT_EQ(SetNamesCaseSensitive(FALSE), S_OK);
}

// --- Locks ---

TEST_F(ComponentTest, TheSecondLockAnswersSFalseAndDoesNotReload) {
  zvtest::ModbusDatabase db;
  UseDatabase(db.Path());
  ComPtr<IOPCTKSubcomponent> da;
  // The first lock starts the component and hands out the DA subcomponent.
  ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, da.ReleaseAndGetAddressOf()), S_OK);
  DWORD id = 0;
  ASSERT_TRUE(da);
  EXPECT_EQ(da->GetID(&id), S_OK);
  EXPECT_EQ(id, OPCTK_SUBCOMPID_DA);
  const ComPtr<IOPCTKConfiguration> first = Configuration();
  ASSERT_TRUE(first);

  // Captures the trace while the further locks run, so that any load they caused would show up.
  TraceCapture trace(5);
  EXPECT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_FALSE);
  // AE's first lock also answers S_FALSE: the component is already running, so only the
  // subcomponent starts.
  EXPECT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_AE, nullptr), S_FALSE);
  // The same configuration object proves that no load ran.
  EXPECT_EQ(Configuration().Get(), first.Get()) << "the configuration was not made again";
  for (const std::string& text : trace.Texts()) {
    EXPECT_EQ(text.find("Failed loading"), std::string::npos) << text;
  }
  // DA has two locks and AE one; each needs its own unlock.
  EXPECT_EQ(component->GetLockCount(OPCTK_SUBCOMPID_DA), 2);
  EXPECT_EQ(component->GetLockCount(OPCTK_SUBCOMPID_AE), 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
  EXPECT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_AE), S_OK);
}

TEST_F(ComponentTest, UnlockingTheLastDALockWhileAEIsLockedStopsOnlyDA) {
  zvtest::ModbusDatabase db;
  UseDatabase(db.Path());
  ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
  // S_FALSE because the component already runs for DA.
  ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_AE, nullptr), S_FALSE);
  EXPECT_TRUE(Started(OPCTK_SUBCOMPID_DA));
  EXPECT_TRUE(Started(OPCTK_SUBCOMPID_AE));

  // Unlocking DA stops only DA; AE's lock keeps the component, its schedulers and its
  // configuration.
  ASSERT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
  EXPECT_FALSE(Started(OPCTK_SUBCOMPID_DA));
  EXPECT_TRUE(Started(OPCTK_SUBCOMPID_AE));
  EXPECT_EQ(State(), static_cast<DWORD>(OPC_STATUS_RUNNING));
  EXPECT_NE(component->GetComponentScheduler(), nullptr);
  EXPECT_TRUE(Configuration());

  // DA locked again: it starts on the running component, which is not reloaded.
  const ComPtr<IOPCTKConfiguration> kept = Configuration();
  // Locking DA again restarts only the subcomponent, and the configuration object stays the same.
  EXPECT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_FALSE);
  EXPECT_TRUE(Started(OPCTK_SUBCOMPID_DA));
  EXPECT_EQ(Configuration().Get(), kept.Get());
  ASSERT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);

  // The last lock of all stops the component: no schedulers, no configuration.
  TraceCapture trace(5);
  // Two data-change calls of 3 and 4 items. The statistics traced when the component stops must
  // report a call count of 2 and an item count of 3 + 4 = 7.
  ASSERT_EQ(component->CountDataChange(3), S_OK);
  ASSERT_EQ(component->CountDataChange(4), S_OK);
  // AE held the last lock, so the whole component stops.
  ASSERT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_AE), S_OK);
  EXPECT_FALSE(Started(OPCTK_SUBCOMPID_AE));
  EXPECT_EQ(component->GetComponentScheduler(), nullptr);
  EXPECT_EQ(component->GetDAScheduler(), nullptr);
  EXPECT_FALSE(Configuration());
  EXPECT_EQ(State(), static_cast<DWORD>(OPC_STATUS_NOCONFIG));
  EXPECT_TRUE(trace.Contains(
      "IOPCDataCallback::OnDataChange call statistics:   Overall call count = 2 ;  Overall item "
      "count: 7"));

  // A later lock starts it again.
  EXPECT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_AE, nullptr), S_OK);
  // A later lock reloads and runs again on the same component object.
  EXPECT_EQ(State(), static_cast<DWORD>(OPC_STATUS_RUNNING));
  EXPECT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_AE), S_OK);
}

TEST_F(ComponentTest, ALockOfAnIDWithoutASubcomponentFailsAndChangesNothing) {
  zvtest::ModbusDatabase db;
  UseDatabase(db.Path());
  ComPtr<IOPCTKSubcomponent> out;
  // 0, the HDA ID and 4 name no subcomponent this component has.
  for (DWORD id : {DWORD{0}, OPCTK_SUBCOMPID_HDA, DWORD{4}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(component->LockSubcomponent(id, out.ReleaseAndGetAddressOf()), E_INVALIDARG);
    // A refused lock leaves the output pointer null.
    EXPECT_FALSE(out);
    EXPECT_EQ(State(), static_cast<DWORD>(OPC_STATUS_NOCONFIG));
    // A refused lock starts nothing, so the state stays NOCONFIG.
    EXPECT_EQ(component->GetComponentScheduler(), nullptr) << "nothing was initialised";
  }
  ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_AE, nullptr), S_OK);
  // HDA stays refused while the component runs, and its refusal does not touch AE's count.
  EXPECT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_HDA, nullptr), E_INVALIDARG);
  EXPECT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_HDA), E_INVALIDARG);
  EXPECT_EQ(component->GetLockCount(OPCTK_SUBCOMPID_AE), 1);
  EXPECT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_AE), S_OK);
  // An unlock without a lock is a broken invariant and changes nothing.
  AssertionRecorder assertions;
  // The second AE unlock has no lock behind it: it fails and raises exactly one assertion with the
  // invariant's text.
  EXPECT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_AE), E_INVALIDARG);
  EXPECT_EQ(assertions.Count("m_LockCounts[id] > 0"), 1u);
  // The count stays at 0 and does not go below it.
  EXPECT_EQ(component->GetLockCount(OPCTK_SUBCOMPID_AE), 0);
}

TEST_F(ComponentTest, AMissingDatabaseFailsTheFirstLockAndALaterLockAfterItAppearsSucceeds) {
  const std::filesystem::path path = data / "later.db";
  UseDatabase(path);
  {
    TraceCapture trace(5);
    // The database file does not exist yet, so loading fails inside the first lock.
    EXPECT_TRUE(FAILED(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr)));
    EXPECT_TRUE(trace.Contains("LoadConfiguration() failed in COPCComponent::ReloadConfiguration()"));
    EXPECT_EQ(State(), static_cast<DWORD>(OPC_STATUS_FAILED));
    // A failed lock is not counted, so no unlock is owed for it.
    EXPECT_EQ(component->GetLockCount(OPCTK_SUBCOMPID_DA), 0);
    EXPECT_EQ(component->GetComponentScheduler(), nullptr) << "the schedulers were destroyed";
    EXPECT_FALSE(Configuration());
  }
  // The missing file now appears.
  ASSERT_EQ(CreateConfigurationDatabase(path), S_OK);
  // The next lock loads it on the same component object; the earlier failure leaves nothing behind
  // that blocks it.
  EXPECT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
  EXPECT_EQ(State(), static_cast<DWORD>(OPC_STATUS_RUNNING));
  EXPECT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
}

// A component whose schedulers or configuration fail on demand.
class FailingComponent : public CZudaraVidComponent {
 public:
  // Index of the StartScheduler call that fails, counting from 0; -1 matches no call.
  int failScheduler = -1;  // the index of the scheduler whose start fails
  bool failConfiguration = false;

 protected:
  // m_Started is compared before it is incremented, so with failScheduler 1 the first call passes
  // and the second fails.
  BOOL StartScheduler(COPCThreadScheduler* scheduler) override {
    if (m_Started++ == failScheduler) return FALSE;
    return CZudaraVidComponent::StartScheduler(scheduler);
  }
  // Fails without calling the base class, so no configuration is made.
  HRESULT CreateConfiguration(IOPCTKConfiguration** configuration) override {
    if (failConfiguration) return E_OUTOFMEMORY;
    return CZudaraVidComponent::CreateConfiguration(configuration);
  }

 private:
  int m_Started = 0;
};

TEST_F(ComponentTest, FailedStartsAreTracedReturnedAndLeaveTheStateFailed) {
  zvtest::ModbusDatabase db;
  UseDatabase(db.Path());
  {
    ComPtr<FailingComponent> failing;
    ASSERT_EQ(CreateComObject(&failing), S_OK);
    failing->failScheduler = 1;  // the DA scheduler
    // The scheduler failure comes back as OPCTK_E_SCHEDULER_START, and the schedulers already
    // started are destroyed.
    EXPECT_EQ(failing->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), OPCTK_E_SCHEDULER_START);
    DWORD state = 0;
    EXPECT_EQ(failing->GetState(&state), S_OK);
    EXPECT_EQ(state, static_cast<DWORD>(OPC_STATUS_FAILED));
    EXPECT_EQ(failing->GetComponentScheduler(), nullptr);
  }
  {
    ComPtr<FailingComponent> failing;
    ASSERT_EQ(CreateComObject(&failing), S_OK);
    failing->failConfiguration = true;
    TraceCapture trace(5);
    // The configuration's E_OUTOFMEMORY is returned to the caller unchanged.
    EXPECT_EQ(failing->LockSubcomponent(OPCTK_SUBCOMPID_AE, nullptr), E_OUTOFMEMORY);
    EXPECT_TRUE(trace.Contains("CreateConfiguration() failed"));
    DWORD state = 0;
    EXPECT_EQ(failing->GetState(&state), S_OK);
    EXPECT_EQ(state, static_cast<DWORD>(OPC_STATUS_FAILED));
    // The out-of-memory error stays recorded: the state reads FAILED even once a start works.
    failing->failConfiguration = false;
    EXPECT_EQ(failing->LockSubcomponent(OPCTK_SUBCOMPID_AE, nullptr), S_OK);
    EXPECT_EQ(failing->GetState(&state), S_OK);
    EXPECT_EQ(state, static_cast<DWORD>(OPC_STATUS_FAILED));
    // Only clearing the record brings the state back to RUNNING.
    ClearOutOfMemoryRecordForTests();
    EXPECT_EQ(failing->GetState(&state), S_OK);
    EXPECT_EQ(state, static_cast<DWORD>(OPC_STATUS_RUNNING));
    EXPECT_EQ(failing->UnlockSubcomponent(OPCTK_SUBCOMPID_AE), S_OK);
  }
}

// A DA subcomponent that records its hooks, in a Modbus component.
class RecordingDA : public COPCDAComponent {
 public:
  // The status of each update passed to FollowBackgroundPolling, in the order they came.
  std::vector<WORD> updates;  // the statuses of the updates it heard of
  // Atomic because the test waits on it while the start runs from a task.
  std::atomic<int> pollingStarts{0};

 protected:
  // Records the status instead of running the base class behaviour.
  HRESULT FollowBackgroundPolling(WORD status) override {
    updates.push_back(status);
    return S_OK;
  }
  // Counts the start without starting any polling.
  HRESULT StartBackgroundPolling() override {
    ++pollingStarts;
    return S_OK;
  }
};

class RecordingComponent : public CZudaraVidComponent {
 public:
  // Not owning; the reference made at creation is handed out through the subcomponent output.
  RecordingDA* da = nullptr;

 protected:
  HRESULT CreateSubcomponent(DWORD id, IOPCTKSubcomponent** subcomponent) override {
    // Every other subcomponent is made as usual.
    if (id != OPCTK_SUBCOMPID_DA) return CZudaraVidComponent::CreateSubcomponent(id, subcomponent);
    ComPtr<RecordingDA> created;
    const HRESULT hr = CreateComObject(&created);
    if (FAILED(hr)) return hr;
    da = created.Get();
    *subcomponent = static_cast<IOPCTKDAComponent*>(created.Detach());
    return S_OK;
  }
};

TEST_F(ComponentTest, UpdatesAreAppliedOnRequestAndTheStartedSubcomponentsHearOfThem) {
  zvtest::ModbusDatabase db;
  UseDatabase(db.Path());
  // With periodic updates off, only the explicit calls below change the configuration.
  SetDword(u"PeriodicConfigurationUpdate", 0);  // only the calls below update
  ComPtr<RecordingComponent> recording;
  ASSERT_EQ(CreateComObject(&recording), S_OK);
  // Before any lock there is no configuration to update, hence E_NOINTERFACE.
  EXPECT_EQ(recording->UpdateConfiguration(_ONLINE_CONF_STATUS_CHANGED), E_NOINTERFACE);
  ASSERT_EQ(recording->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
  ComPtr<IOPCTKConfiguration> configuration;
  ASSERT_EQ(recording->GetConfiguration(configuration.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IOPCTKAddressSpace> tree;
  ASSERT_EQ(recording->GetAddressSpace(tree.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IOPCTKAddressSpace2> names;
  ASSERT_EQ(tree.As(&names), S_OK);
  WString canonical;
  DWORD property = 0;
  // The test database starts empty, so the item is not known yet.
  EXPECT_EQ(names->LookupItem(u"Line.Meter.Flow", &canonical, &property), OPC_E_UNKNOWNITEMID);

  db.Write({PortRow(1, "Line", "/dev/null"), DeviceRow(11, 1, "Meter", 1),
            ItemRow("DataItemsRoot", 31, 11, "Flow", H, 5, kInt32)});
  // Update finds the changed rows and applies them as a status-1 update to the same tree, which
  // the names pointer taken earlier still sees.
  EXPECT_EQ(recording->Update(), S_OK);
  EXPECT_EQ(names->LookupItem(u"Line.Meter.Flow", &canonical, &property), S_OK)
      << "the rows went into the live tree";
  // A second Update finds nothing new and answers S_FALSE.
  EXPECT_EQ(recording->Update(), S_FALSE) << "nothing changed since";
  ComPtr<IOPCTKConfiguration> same;
  ASSERT_EQ(recording->GetConfiguration(same.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(same.Get(), configuration.Get());

  // A new-source update is a full reload, so a new configuration object replaces the old one.
  EXPECT_EQ(recording->UpdateConfiguration(_ONLINE_CONF_STATUS_NEW_SOURCE), S_OK);
  ComPtr<IOPCTKConfiguration> reloaded;
  ASSERT_EQ(recording->GetConfiguration(reloaded.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_NE(reloaded.Get(), configuration.Get());
  // 7 is no update status.
  EXPECT_EQ(recording->UpdateConfiguration(7), E_INVALIDARG);
  // NO_CHANGE answers S_FALSE and is not passed on.
  EXPECT_EQ(recording->UpdateConfiguration(_ONLINE_CONF_STATUS_NO_CHANGE), S_FALSE);
  // DA heard only the two updates that changed something: CHANGED from Update() and NEW_SOURCE
  // from the call.
  EXPECT_EQ(recording->da->updates,
            (std::vector<WORD>{_ONLINE_CONF_STATUS_CHANGED, _ONLINE_CONF_STATUS_NEW_SOURCE}));

  // A stopped subcomponent hears of nothing.
  ASSERT_EQ(recording->LockSubcomponent(OPCTK_SUBCOMPID_AE, nullptr), S_FALSE);
  ASSERT_EQ(recording->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
  // The reload still succeeds, but the stopped DA subcomponent records nothing more.
  EXPECT_EQ(recording->UpdateConfiguration(_ONLINE_CONF_STATUS_NEW_SOURCE), S_OK);
  EXPECT_EQ(recording->da->updates.size(), 2u);
  ASSERT_EQ(recording->UnlockSubcomponent(OPCTK_SUBCOMPID_AE), S_OK);
  // After the last unlock no configuration remains, so the update is refused again.
  EXPECT_EQ(recording->UpdateConfiguration(_ONLINE_CONF_STATUS_CHANGED), E_NOINTERFACE);
}

TEST_F(ComponentTest, BackgroundPollingStartsAfterItsDelayUnlessTheDASubcomponentStopsFirst) {
  zvtest::ModbusDatabase db;
  UseDatabase(db.Path());
  // Background polling is on, starting 50 ms after the DA subcomponent starts and running every
  // 700 ms.
  SetDword(u"BackgroundPoll", 1);
  SetDword(u"BackgroundPollDelay", 50);
  SetDword(u"BackgroundPollRate", 700);
  ComPtr<RecordingComponent> recording;
  ASSERT_EQ(CreateComObject(&recording), S_OK);
  {
    TraceCapture trace(5);
    ASSERT_EQ(recording->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
    DWORD rate = 0;
    // The poll rate reaches the DA subcomponent from the registry.
    EXPECT_EQ(recording->da->GetBackgroundPollRate(&rate), S_OK);
    EXPECT_EQ(rate, 700u);
    // The start runs once after its delay.
    EXPECT_TRUE(WaitUntil([&] { return recording->da->pollingStarts.load() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return trace.Contains("COPCDAComponent::StartBPTaskRoutine"); }));
    // The handle of the delayed start is cleared once it has run.
    EXPECT_EQ(recording->da->GetStartBPTaskHandle(), 0u);
    ASSERT_EQ(recording->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
  }
  // A long delay: the stop cancels the start before it runs.
  SetDword(u"BackgroundPollDelay", 600000);
  // The new 600000 ms delay is read at this lock, so the start is still pending.
  ASSERT_EQ(recording->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
  EXPECT_NE(recording->da->GetStartBPTaskHandle(), 0u);
  ASSERT_EQ(recording->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
  // The unlock cancels the pending start and clears its handle, so the count stays at 1.
  EXPECT_EQ(recording->da->GetStartBPTaskHandle(), 0u);
  EXPECT_EQ(recording->da->pollingStarts.load(), 1);
}

// --- Status, identity, counters, DA servers ---

// A DA server object as the DA subcomponent sees it.
class TestDAServer : public ComObject<IOPCTKDAServer> {
 public:
  // What GetGroupCount reports for this server.
  DWORD groups = 0;
  FILETIME lastUpdate{};
  // The reasons of the shutdown requests received, in order.
  std::vector<WString> shutdowns;
  std::function<void()> onShutdown;
  std::function<void()> onStatus;
  // S_FALSE when InternalTryAddRef refuses a new reference to an object that is already going
  // away.
  HRESULT TryAddRef() override { return InternalTryAddRef() ? S_OK : S_FALSE; }
  HRESULT GetGroupCount(DWORD* count) override {
    // The hook runs inside the status call, so a test can act while the subcomponent is calling
    // this server.
    if (onStatus) onStatus();
    *count = groups;
    return S_OK;
  }
  HRESULT GetLastUpdateTime(FILETIME* time) override {
    *time = lastUpdate;
    return S_OK;
  }
  HRESULT ShutdownRequest(WStringView reason) override {
    // Recorded before the hook runs, so the hook sees its own request counted.
    shutdowns.emplace_back(reason);
    if (onShutdown) onShutdown();
    return S_OK;
  }
};

TEST_F(ComponentTest, TheStatusComesFromTheComponentAndTheRegisteredDAServers) {
  zvtest::ModbusDatabase db;
  UseDatabase(db.Path());
  // Taken before the lock, so the start time reported later must not be earlier.
  const FILETIME before = FileTimeNow();
  ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
  const ComPtr<IOPCTKDAComponent> da = Subcomponent<IOPCTKDAComponent>(OPCTK_SUBCOMPID_DA);
  ComPtr<TestDAServer> one, two;
  ASSERT_EQ(CreateComObject(&one), S_OK);
  ASSERT_EQ(CreateComObject(&two), S_OK);
  one->groups = 2;
  one->lastUpdate = AddMilliseconds(before, 5);
  two->groups = 3;
  two->lastUpdate = AddMilliseconds(before, 9);
  ASSERT_EQ(da->AddServer(one.Get()), S_OK);
  ASSERT_EQ(da->AddServer(two.Get()), S_OK);
  // Adding the same server twice answers S_FALSE.
  EXPECT_EQ(da->AddServer(one.Get()), S_FALSE);
  EXPECT_EQ(da->AddServer(nullptr), E_INVALIDARG);

  FILETIME start{}, now{}, last{};
  DWORD state = 0, groups = 0, bandWidth = 0;
  // 9 is a sentinel, so the 0 expected for the build number must actually be written.
  WORD major = 0, minor = 0, build = 9;
  WString vendor;
  ASSERT_EQ(component->GetServerStatus(&start, &now, &last, &state, &groups, &bandWidth, &major,
                                       &minor, &build, &vendor),
            S_OK);
  EXPECT_GE(start, before);
  EXPECT_GE(now, start);
  // The later of the two update times wins: before + 9 ms over before + 5 ms.
  EXPECT_EQ(last, two->lastUpdate);
  EXPECT_EQ(state, static_cast<DWORD>(OPC_STATUS_RUNNING));
  // The group counts are summed: 2 + 3 = 5.
  EXPECT_EQ(groups, 5u);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 20);
  EXPECT_EQ(build, 0);
  EXPECT_EQ(vendor, u"Orvane ZudaraVid DA and ZudaraVid AE, Debug");
  {
    TraceCapture trace(5);
    // One null output refuses the whole call and is traced.
    EXPECT_EQ(component->GetServerStatus(&start, &now, &last, &state, nullptr, &bandWidth,
                                         &major, &minor, &build, &vendor),
              E_INVALIDARG);
    EXPECT_TRUE(trace.Contains("COPCComponent::GetServerStatus: unexpected NULL argument"));
  }

  // The shutdown request reaches every registered server; one that leaves during another's
  // call is not called.
  two->onShutdown = [&] { (void)da->RemoveServer(one.Get()); };
  EXPECT_EQ(component->ShutdownRequest(u"Service being stopped"), S_OK);
  EXPECT_EQ(two->shutdowns, std::vector<WString>{u"Service being stopped"});
  // Whether one is asked depends on the order of the calls: if it came before two, it records the
  // reason; if after, it was already removed.
  EXPECT_TRUE(one->shutdowns.empty() ||
              one->shutdowns == std::vector<WString>{u"Service being stopped"});
  DWORD count = 0;
  // Only two remains after one left during the shutdown.
  EXPECT_EQ(da->GetServerCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(da->RemoveServer(one.Get()), E_INVALIDARG);
  EXPECT_EQ(da->RemoveServer(two.Get()), S_OK);
  // With no servers left, a shutdown request answers S_FALSE.
  EXPECT_EQ(component->ShutdownRequest(u"Service being shutdown"), S_FALSE);

  WString text;
  EXPECT_EQ(component->GetCompanyName(&text), S_OK);
  EXPECT_EQ(text, u"Orvane");
  EXPECT_EQ(component->GetProductName(&text), S_OK);
  EXPECT_EQ(text, u"ZudaraVid");
  EXPECT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
}

// A server reached through the broker, or whose client reacts from a thread of its own, calls
// the subcomponent back on another thread while the call into it waits.
TEST_F(ComponentTest, ServersAreCalledWithoutTheServerLockSoTheyMayCallBackFromAnyThread) {
  zvtest::ModbusDatabase db;
  UseDatabase(db.Path());
  ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
  const ComPtr<IOPCTKDAComponent> da = Subcomponent<IOPCTKDAComponent>(OPCTK_SUBCOMPID_DA);
  ComPtr<TestDAServer> caller, other, late;
  for (auto* server : {&caller, &other, &late}) ASSERT_EQ(CreateComObject(server), S_OK);
  ASSERT_EQ(da->AddServer(caller.Get()), S_OK);
  ASSERT_EQ(da->AddServer(other.Get()), S_OK);

  // Runs `call` on a thread of its own and waits for it, boundedly: a lock held across the
  // call into the server would keep it waiting to the bound.
  std::vector<std::thread> threads;
  // Runs call on a new thread and waits up to 20 s for it. The done flag is shared so that the
  // thread's copy stays valid even if the wait gives up; every thread is joined before the
  // captured objects go.
  auto onAnotherThread = [&](std::function<void()> call) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads.emplace_back([call, done] {
      call();
      done->store(true);
    });
    EXPECT_TRUE(WaitUntil([&] { return done->load(); }, std::chrono::seconds(20)))
        << "the call back waited for the call into the server";
  };

  // While GetStatus asks the caller for its group count, another thread adds late and counts the
  // servers; it can do so only if no lock is held across the call.
  caller->onStatus = [&] {
    onAnotherThread([&] {
      EXPECT_EQ(da->AddServer(late.Get()), S_OK);
      DWORD count = 0;
      EXPECT_EQ(da->GetServerCount(&count), S_OK);
    });
  };
  DWORD groups = 0;
  FILETIME last{};
  EXPECT_EQ(da->GetStatus(&groups, &last), S_OK);
  // Cleared so that later status calls start no more threads.
  caller->onStatus = nullptr;

  // A shutdown whose client releases the other server from its own thread: the other one is
  // not asked any more. The servers are asked in no set order, so whichever of the two is asked
  // first releases the other.
  caller->onShutdown = [&] {
    // Whichever of caller and other is asked first removes the other from a second thread.
    onAnotherThread([&] { EXPECT_EQ(da->RemoveServer(other.Get()), S_OK); });
  };
  other->onShutdown = [&] {
    onAnotherThread([&] { EXPECT_EQ(da->RemoveServer(caller.Get()), S_OK); });
  };
  EXPECT_EQ(da->ShutdownRequest(u"Service being stopped"), S_OK);
  // Exactly one of the pair was asked, because the other was removed before its turn.
  EXPECT_EQ(caller->shutdowns.size() + other->shutdowns.size(), 1u);
  // late, added during the earlier status call, is asked too.
  EXPECT_EQ(late->shutdowns.size(), 1u);
  // Joined before the counts are checked and before the lambdas' captures go out of scope.
  for (std::thread& thread : threads) thread.join();

  // late and the one asked remain; the removed one does not.
  DWORD count = 0;
  EXPECT_EQ(da->GetServerCount(&count), S_OK);
  EXPECT_EQ(count, 2u);
  const ComPtr<TestDAServer>& asked = caller->shutdowns.empty() ? other : caller;
  EXPECT_EQ(da->RemoveServer(asked.Get()), S_OK);
  EXPECT_EQ(da->RemoveServer(late.Get()), S_OK);
  EXPECT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
}

// The subcomponent holds a reference to a server for the length of a call: a server whose
// client lets its last reference go during the call goes away after it, on the calling thread.
TEST_F(ComponentTest, AServerReleasedDuringACallIntoItGoesAwayAfterTheCall) {
  zvtest::ModbusDatabase db;
  UseDatabase(db.Path());
  ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
  const ComPtr<IOPCTKDAComponent> da = Subcomponent<IOPCTKDAComponent>(OPCTK_SUBCOMPID_DA);

  // Leaves the subcomponent's set in its destructor, as the server objects do.
  class LeavingServer : public TestDAServer {
   public:
    explicit LeavingServer(IOPCTKDAComponent* da, bool* gone) : m_DA(da), m_Gone(gone) {}
    // Removes itself from the subcomponent's set as it is destroyed and records that it has gone.
    ~LeavingServer() override {
      (void)m_DA->RemoveServer(this);
      *m_Gone = true;
    }

   private:
    IOPCTKDAComponent* m_DA;
    bool* m_Gone;
  };
  bool gone = false;
  ComPtr<LeavingServer> server;
  ASSERT_EQ(CreateComObject(&server, da.Get(), &gone), S_OK);
  ASSERT_EQ(da->AddServer(server.Get()), S_OK);
  // Starts true, so the expectation below fails if the hook never ran.
  bool goneDuringCall = true;
  server->onShutdown = [&] {
    server = nullptr;  // the client's last reference
    // False means the subcomponent still held its own reference while the call was running.
    goneDuringCall = gone;
  };
  EXPECT_EQ(da->ShutdownRequest(u"Service being stopped"), S_OK);
  EXPECT_FALSE(goneDuringCall);
  // The subcomponent's reference went when the call ended, and that destroyed the server.
  EXPECT_TRUE(gone);
  DWORD count = 1;
  EXPECT_EQ(da->GetServerCount(&count), S_OK);
  // The destructor's RemoveServer left the set empty.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
}

TEST_F(ComponentTest, CountersRunFrom0To234AndClearTogether) {
  LONG value = -1;
  // Counter IDs 0 through 234 are valid.
  EXPECT_EQ(component->GetCounter(0, &value), S_OK);
  EXPECT_EQ(component->GetCounter(234, &value), S_OK);
  // 235 is refused both for reading and for adding.
  EXPECT_EQ(component->GetCounter(235, &value), E_INVALIDARG);
  EXPECT_EQ(component->AddToCounter(235, 1), E_INVALIDARG);
  // CountAddedItems adds to three counters: 10 items requested, 7 added and 3 failed.
  ASSERT_EQ(component->CountAddedItems(10, 7, 3), S_OK);
  ASSERT_EQ(component->AddToCounter(234, 5), S_OK);
  for (auto [id, expected] : {std::pair<DWORD, LONG>{OPCTK_COUNTER_ITEMS_REQUESTED, 10},
                              {OPCTK_COUNTER_ITEMS_ADDED, 7},
                              {OPCTK_COUNTER_ITEMS_FAILED, 3},
                              {234, 5}}) {
    EXPECT_EQ(component->GetCounter(id, &value), S_OK);
    EXPECT_EQ(value, expected) << id;
  }
  const FILETIME before = FileTimeNow();
  // Clearing resets every counter at once and stamps the clear time, which must not be earlier
  // than before.
  ASSERT_EQ(component->ClearCounters(), S_OK);
  for (DWORD id : {0u, 1u, 2u, 234u}) {
    EXPECT_EQ(component->GetCounter(id, &value), S_OK);
    EXPECT_EQ(value, 0) << id;
  }
  FILETIME cleared{};
  EXPECT_EQ(component->GetCountersClearedTime(&cleared), S_OK);
  EXPECT_GE(cleared, before);
}

// --- Configuration updates while a client watches ---

// Line (libmodbus, station 1): Meter { Flow at 5, Gone at 50 }. A second database has the same
// line and device with Flow at 30 and New at 20, and no Gone.
class LiveComponentTest : public ComponentTest {
 protected:
  void SetUp() override {
    // The base SetUp creates the component before the line and the databases are used.
    ComponentTest::SetUp();
    slave.WithMapping([](modbus_mapping_t& m) {
      m.tab_registers[4] = 5005;   // Flow at 5 (sent as address − 1)
      m.tab_registers[49] = 5050;  // Gone at 50
      m.tab_registers[19] = 7007;  // New at 20
      m.tab_registers[29] = 8008;  // Flow at 30
      m.tab_registers[39] = 9009;  // Flow at 40
    });
    // Started before the lock so that the station answers as soon as the server opens the line.
    slave.Start();
    // first is in use from the start; second is swapped in only by tests that reload.
    first.Write({PortRow(1, "Line", line.SlaveName()), DeviceRow(11, 1, "Meter", 1),
                 ItemRow("DataItemsRoot", 31, 11, "Flow", H, 5, kInt32),
                 ItemRow("DataItemsRoot", 32, 11, "Gone", H, 50, kInt32)});
    second.Write({PortRow(1, "Line", line.SlaveName()), DeviceRow(11, 1, "Meter", 1),
                  ItemRow("DataItemsRoot", 31, 11, "Flow", H, 30, kInt32),
                  ItemRow("DataItemsRoot", 33, 11, "New", H, 20, kInt32)});
    UseDatabase(first.Path());
    // Read from the member, so derived fixtures set updateRate before this SetUp runs.
    SetDword(u"ConfigurationUpdateRate", updateRate);
    ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
    scanner = Scanner();
    ASSERT_TRUE(scanner);
    // The group collects every delivery that Delivered waits on.
    ASSERT_EQ(CreateComObject(&group), S_OK);
    ASSERT_EQ(scanner->AddSubscription(group.Get(), subscription.ReleaseAndGetAddressOf()), S_OK);
    // Deliveries every 50 ms once items are added.
    ASSERT_EQ(subscription->SetUpdateRate(50), S_OK);
    ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  }
  void TearDown() override {
    // The subscription is removed and the items dropped before the tags are released, and all of
    // it happens before the base TearDown unlocks the component.
    if (subscription) (void)scanner->RemoveSubscription(subscription.Get());
    items.clear();
    // Each tag from RequestTag in Watch is released once here.
    for (auto& tag : tags) (void)scanner->ReleaseTag(tag.Get());
    tags.clear();
    subscription = nullptr;
    scanner = nullptr;
    ComponentTest::TearDown();
  }

  // Subscribes an item of `itemID` with client handle `handle`; its tag.
  ComPtr<IOPCTKTag> Watch(const char16_t* itemID, OPCHANDLE handle) {
    ComPtr<IOPCTKTag> tag;
    // An empty access path is passed.
    EXPECT_EQ(scanner->RequestTag(itemID, u"", tag.ReleaseAndGetAddressOf()), S_OK);
    if (!tag) return nullptr;
    ComPtr<enginetest::TestItem> item;
    EXPECT_EQ(CreateComObject(&item, tag.Get(), 0, handle, handle), S_OK);
    // The item reports to the fixture's subscription both as its requester and as its
    // subscription.
    item->SetRequester(static_cast<COPCSubscription*>(subscription.Get()));
    item->SetSubscription(subscription.Get());
    EXPECT_EQ(subscription->AddItem(item.Get()), S_OK);
    // Both are kept so that TearDown releases them.
    tags.push_back(tag);
    items.push_back(item);
    return tag;
  }
  // Whether the last delivery of `handle` comes to hold `value` with `quality`.
  bool Delivered(OPCHANDLE handle, LONG value, WORD quality) {
    // The predicate is evaluated again on each delivery. Scanning from newest to oldest, the first
    // delivery that holds handle decides, so an older matching value does not count. No delivery
    // of handle yet gives false.
    return group->WaitFor([&](const std::vector<enginetest::Delivery>& deliveries, int) {
      for (auto it = deliveries.rbegin(); it != deliveries.rend(); ++it) {
        for (size_t i = 0; i < it->handles.size(); ++i) {
          if (it->handles[i] == handle) return it->values[i] == value && it->qualities[i] == quality;
        }
      }
      return false;
    });
  }
  // wireAddress is the item address minus 1, as the station's register table is indexed.
  void SetRegister(int wireAddress, uint16_t value) {
    slave.WithMapping([&](modbus_mapping_t& m) { m.tab_registers[wireAddress] = value; });
  }
  // A synchronous read of an item ID through a tag of its own: value and quality.
  std::pair<LONG, WORD> ReadOnce(const char16_t* itemID) {
    ComPtr<IOPCTKTag> tag;
    EXPECT_EQ(scanner->RequestTag(itemID, u"", tag.ReleaseAndGetAddressOf()), S_OK);
    if (!tag) return {0, 0};
    IOPCTKTag* raw = tag.Get();
    // Property 0 reads the value itself.
    const DWORD property = 0;
    VARIANT value;
    VariantInit(&value);
    WORD quality = 0;
    FILETIME time{};
    HRESULT error = E_UNEXPECTED;
    (void)scanner->Read(1, &raw, &property, &value, &quality, &time, &error);
    // The read may give a short or a long; any other type gives -1.
    const LONG number = value.vt == VT_I2 ? value.iVal : value.vt == VT_I4 ? value.lVal : -1;
    (void)VariantClear(&value);
    (void)scanner->ReleaseTag(raw);
    // A failed read gives -1 as the value, with whatever quality was returned.
    return {SUCCEEDED(error) ? number : -1, quality};
  }

  // 100 ms, so periodic updates come quickly; derived fixtures change it before SetUp.
  DWORD updateRate = 100;  // "ConfigurationUpdateRate"
  zvtest::PtyPair line;
  // Declared after line because it serves on line.Master() as station 1; the server opens
  // line.SlaveName().
  zvtest::LibmodbusSlave slave{line.Master(), 1};
  zvtest::ModbusDatabase first;
  zvtest::ModbusDatabase second;
  ComPtr<IOPCTKScanner> scanner;
  ComPtr<enginetest::TestGroup> group;
  ComPtr<IOPCTKSubscription> subscription;
  std::vector<ComPtr<IOPCTKTag>> tags;
  std::vector<ComPtr<enginetest::TestItem>> items;
};

TEST_F(LiveComponentTest, AChangedItemAddressReachesTheSubscribedItemThroughThePeriodicUpdate) {
  const ComPtr<IOPCTKTag> flow = Watch(u"Line.Meter.Flow", 1);
  // Flow at address 5 reads register 4, which holds 5005.
  ASSERT_TRUE(Delivered(1, 5005, OPC_QUALITY_GOOD));
  const ComPtr<IOPCTKConfiguration> configuration = Configuration();

  TraceCapture trace(5);
  // Moving Flow to address 40 makes the next periodic update read register 39, which holds 9009.
  first.Write(ItemRow("DataItemsRoot", 31, 11, "Flow", H, 40, kInt32));
  EXPECT_TRUE(Delivered(1, 9009, OPC_QUALITY_GOOD));
  EXPECT_TRUE(trace.Contains("COPCComponent::TaskRoutine"));
  // Changed rows are applied to the same configuration object.
  EXPECT_EQ(Configuration().Get(), configuration.Get()) << "changes only: the same configuration";
  ComPtr<IOPCTKTag> same;
  ASSERT_EQ(scanner->LookupTag(u"Line.Meter.Flow", u"", same.ReleaseAndGetAddressOf()), S_OK);
  // The watched tag stays the same; only its address changed.
  EXPECT_EQ(same.Get(), flow.Get());
}

TEST_F(LiveComponentTest, AnItemDeletedAndAddedAgainGivesANewClientALiveTag) {
  const ComPtr<IOPCTKTag> gone = Watch(u"Line.Meter.Gone", 2);
  Watch(u"Line.Meter.Flow", 1);
  ASSERT_TRUE(Delivered(2, 5050, OPC_QUALITY_GOOD));

  // Deleting row 32 turns Gone into a deleted tag that is delivered as 0 with CONFIG_ERROR
  // quality.
  first.Delete("DataItemsRoot", 32);
  ASSERT_TRUE(Delivered(2, 0, OPC_QUALITY_CONFIG_ERROR));
  BOOL deleted = FALSE;
  EXPECT_EQ(gone->IsDeleted(&deleted), S_OK);
  EXPECT_NE(deleted, FALSE);
  // The deleted tag stays on its channel (its item still holds it) but no longer asks the
  // device: once the channel planned again, no request reads register 50.
  SetRegister(4, 5100);
  // A new value on Flow shows that the channel has planned its requests again after the deletion.
  ASSERT_TRUE(Delivered(1, 5100, OPC_QUALITY_GOOD));
  // Only requests sent after this point are checked.
  const size_t seen = slave.Requests().size();
  SetRegister(4, 5200);
  ASSERT_TRUE(Delivered(1, 5200, OPC_QUALITY_GOOD));
  // At least two more requests give the check something to inspect.
  ASSERT_TRUE(slave.WaitForRequests(seen + 2, std::chrono::seconds(30)));
  const std::vector<zvtest::Bytes> requests = slave.Requests();
  for (size_t i = seen; i < requests.size(); ++i) {
    const zvtest::Bytes& r = requests[i];
    ASSERT_GE(r.size(), 6u);
    // In the RTU frame, bytes 2–3 hold the start register and bytes 4–5 the count, high byte
    // first. Register 50 is sent as 49.
    const int start = r[2] << 8 | r[3], count = r[4] << 8 | r[5];
    EXPECT_FALSE(start <= 49 && 49 < start + count) << "request " << i << " reads register 50";
  }

  // The item comes back under a new row: a client asking for it now gets a new, live tag.
  first.Write(ItemRow("DataItemsRoot", 34, 11, "Gone", H, 50, kInt32));
  // The re-added row arrives through a periodic update, so this waits until the live tree knows
  // the name again.
  ASSERT_TRUE(WaitUntil([&] {
    ComPtr<IOPCTKAddressSpace> addressSpace;
    ComPtr<IOPCTKAddressSpace2> browse;
    WString canonical;
    DWORD property = 0;
    return component->GetAddressSpace(addressSpace.ReleaseAndGetAddressOf()) == S_OK &&
           SUCCEEDED(addressSpace.As(&browse)) &&
           browse->LookupItem(u"Line.Meter.Gone", &canonical, &property) == S_OK;
  }));
  const ComPtr<IOPCTKTag> again = Watch(u"Line.Meter.Gone", 3);
  ASSERT_TRUE(again);
  // The new client gets a new tag, not the deleted one.
  EXPECT_NE(again.Get(), gone.Get());
  // Register 49 still holds 5050, now read for the new tag.
  EXPECT_TRUE(Delivered(3, 5050, OPC_QUALITY_GOOD));
  // The old tag's users still release it.
  items.erase(items.begin());
  // The old tag is released once here and its entry removed, so TearDown does not release it
  // twice.
  EXPECT_EQ(scanner->ReleaseTag(gone.Get()), S_OK);
  tags.erase(tags.begin());
}

// A DA server object over the fixture's component.
class ComponentServer : public COPCServer {
 public:
  // Holds a reference to the component for the server's lifetime.
  explicit ComponentServer(IOPCTKComponent* component) : m_Component(component) {}

 protected:
  // Reports a null CLSID as the component ID.
  HRESULT GetComponentID(CLSID* id) override {
    *id = CLSID{};
    return S_OK;
  }
  // Hands out the fixture's component whatever CLSID is asked for; CopyTo adds a reference for the
  // caller.
  HRESULT RequestComponent(REFCLSID, IOPCTKComponent** component) override {
    return m_Component.CopyTo(component);
  }

 private:
  ComPtr<IOPCTKComponent> m_Component;
};

// No configuration update runs while allocations fail on purpose.
class OutOfMemoryComponentTest : public LiveComponentTest {
 protected:
  // Set in the constructor, before SetUp writes it: one hour, so no update runs during the test.
  OutOfMemoryComponentTest() { updateRate = 3600000; }
};

TEST_F(OutOfMemoryComponentTest, AnAllocationFailureInAGroupsAddItemsLeavesTheStateFailed) {
  ComPtr<ComponentServer> server;
  ASSERT_EQ(CreateComObject(&server, component.Get()), S_OK);
  ComPtr<IOPCItemMgt> group;
  OPCHANDLE handle = 0;
  DWORD revised = 0;
  // An active group with a 1000 ms update rate, through the full server path down to the
  // component.
  ASSERT_EQ(server->AddGroup(u"G", TRUE, 1000, 1, nullptr, nullptr, 0, &handle, &revised,
                             IID_IOPCItemMgt,
                             reinterpret_cast<IUnknown**>(group.ReleaseAndGetAddressOf())),
            S_OK);
  ASSERT_EQ(State(), static_cast<DWORD>(OPC_STATUS_RUNNING));

  // Allocation n of the call fails, for n = 0, 1, ... until the call gets through: every
  // E_OUTOFMEMORY it answers leaves the record, whichever allocation it met.
  WString itemID = u"Line.Meter.Flow";
  // The item definition has no access path, is active, uses client handle 7, carries no blob and
  // requests no data type.
  OPCITEMDEF def{nullptr, itemID.data(), TRUE, 7, 0, nullptr, VT_EMPTY, 0};
  int outOfMemory = 0;
  // Raises n by one each round until AddItems gets through; 2000 rounds bound the search.
  for (size_t n = 0;; ++n) {
    ASSERT_LT(n, 2000u) << "AddItems never got through";
    // Cleared each round, so the state reflects only this call's allocation failure.
    ClearOutOfMemoryRecordForTests();
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr;
    {
      ScopedAllocationFailure failure(n, 1);
      hr = group->AddItems(1, &def, &results, &errors);
    }
    // The blob and both arrays are freed whether the call failed or not; CoTaskMemFree accepts
    // null.
    if (results != nullptr) CoTaskMemFree(results[0].pBlob);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    if (hr == S_OK) break;
    // Any failure other than E_OUTOFMEMORY fails the test.
    ASSERT_EQ(hr, E_OUTOFMEMORY) << "allocation " << n;
    ++outOfMemory;
    // Each E_OUTOFMEMORY leaves the record, so the state reads FAILED.
    EXPECT_EQ(State(), static_cast<DWORD>(OPC_STATUS_FAILED)) << "allocation " << n;
  }
  EXPECT_GT(outOfMemory, 0);
  ClearOutOfMemoryRecordForTests();
  // With the record cleared, the server reads RUNNING again.
  EXPECT_EQ(State(), static_cast<DWORD>(OPC_STATUS_RUNNING));
  // The group interface is released before the forced RemoveGroup.
  group = nullptr;
  EXPECT_EQ(server->RemoveGroup(handle, TRUE), S_OK);
}

TEST_F(LiveComponentTest, AnotherDatabaseIsAFullReloadThatKeepsTheItemsWhoseIDsStillExist) {
  const ComPtr<IOPCTKTag> flow = Watch(u"Line.Meter.Flow", 1);
  Watch(u"Line.Meter.Gone", 2);
  ASSERT_TRUE(Delivered(1, 5005, OPC_QUALITY_GOOD));
  ASSERT_TRUE(Delivered(2, 5050, OPC_QUALITY_GOOD));
  const ComPtr<IOPCTKConfiguration> before = Configuration();

  // The periodic update sees that the database changed and reloads the whole configuration from
  // second.
  UseDatabase(second.Path());
  // Flow exists in the new tree: the same tag reads its new address; Gone does not.
  EXPECT_TRUE(Delivered(1, 8008, OPC_QUALITY_GOOD));
  // Gone is not in second, so its tag turns into a configuration error.
  EXPECT_TRUE(Delivered(2, 0, OPC_QUALITY_CONFIG_ERROR));
  EXPECT_NE(Configuration().Get(), before.Get()) << "a new configuration was swapped in";
  ComPtr<IOPCTKTag> same;
  ASSERT_EQ(scanner->LookupTag(u"Line.Meter.Flow", u"", same.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(same.Get(), flow.Get());
  // Items of the new tree only are there for new clients, through the reopened line.
  EXPECT_EQ(ReadOnce(u"Line.Meter.New"), (std::pair<LONG, WORD>{7007, OPC_QUALITY_GOOD}));

  // A reload that fails leaves the configuration and the tree in use.
  const ComPtr<IOPCTKConfiguration> loaded = Configuration();
  {
    TraceCapture trace(5);
    // The missing file makes the next reload fail inside the periodic update.
    UseDatabase(data / "missing.db");
    ASSERT_TRUE(WaitUntil([&] {
      return trace.Contains("LoadConfiguration() failed in COPCComponent::UpdateConfiguration()");
    }));
    EXPECT_TRUE(trace.Contains("UpdateConfiguration() failed in COPCComponent::Update()"));
  }
  // The failed reload leaves the configuration that was loaded before.
  EXPECT_EQ(Configuration().Get(), loaded.Get());
  SetRegister(29, 8100);
  // Register 29 changed to 8100 still reaches the client, so the tree from second is still polled.
  EXPECT_TRUE(Delivered(1, 8100, OPC_QUALITY_GOOD));
  EXPECT_EQ(State(), static_cast<DWORD>(OPC_STATUS_RUNNING));
}

// A client alone on the component reads an item's properties (value and quality come from the
// device: nothing holds a fresh cache), and leaves; the next client locks at once and reads and
// writes the same line. Nothing activates the engine in either run.
TEST_F(ComponentTest, ARunAfterItemPropertiesReadAndWritesTheSameLineAtOnce) {
  zvtest::PtyPair line;
  zvtest::LibmodbusSlave slave{line.Master(), 1};
  // The only register the item reads: Flow at address 5 is register 4.
  slave.WithMapping([](modbus_mapping_t& m) { m.tab_registers[4] = 5005; });
  slave.Start();
  zvtest::ModbusDatabase database;
  database.Write({PortRow(1, "Line", line.SlaveName()), DeviceRow(11, 1, "Meter", 1),
                  ItemRow("DataItemsRoot", 31, 11, "Flow", H, 5, kInt32)});
  UseDatabase(database.Path());
  // The engine's delayed stop is not what frees the line here: it is never started.
  SetDword(u"ScannerStopDelay", 60000);

  // Each run writes the value it read plus 1, so run r reads 5005 + r: run 0 reads 5005 and writes
  // 5006, run 1 reads 5006, and so on.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
    ComPtr<IOPCTKScanner> scanner = Scanner();
    ComPtr<IOPCTKAddressSpace> tree;
    ComPtr<IOPCTKAddressSpace2> addressSpace;
    ASSERT_EQ(component->GetAddressSpace(tree.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(tree.As(&addressSpace), S_OK);
    const DWORD ids[] = {OPC_PROPERTY_VALUE, OPC_PROPERTY_QUALITY};
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    // Value and quality are read for the item through the address space, with no subscription
    // active.
    ASSERT_EQ(addressSpace->GetItemProperties(scanner.Get(), u"Line.Meter.Flow", 2, ids, &values,
                                              &errors),
              S_OK);
    // The quality comes as a short and must be GOOD.
    EXPECT_EQ(values[1].vt, VT_I2);
    EXPECT_EQ(values[1].iVal, OPC_QUALITY_GOOD);
    // Each variant is cleared and both arrays freed.
    for (int i = 0; i < 2; ++i) (void)VariantClear(&values[i]);
    CoTaskMemFree(values);
    CoTaskMemFree(errors);
    // Every reference is dropped before the unlock so that the component stops.
    scanner = nullptr;
    tree = nullptr;
    addressSpace = nullptr;
    ASSERT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);

    // The next client locks straight away and must get the same line.
    ASSERT_EQ(component->LockSubcomponent(OPCTK_SUBCOMPID_DA, nullptr), S_OK);
    scanner = Scanner();
    ComPtr<IOPCTKTag> tag;
    ASSERT_EQ(scanner->RequestTag(u"Line.Meter.Flow", u"", tag.ReleaseAndGetAddressOf()), S_OK);
    IOPCTKTag* raw = tag.Get();
    const DWORD property = OPCTK_PROPERTY_VALUE;
    VARIANT value;
    VariantInit(&value);
    WORD quality = 0;
    FILETIME time{};
    HRESULT error = E_UNEXPECTED;
    EXPECT_EQ(scanner->Read(1, &raw, &property, &value, &quality, &time, &error), S_OK);
    EXPECT_EQ(error, S_OK);
    EXPECT_EQ(quality, OPC_QUALITY_GOOD);
    VARIANT number;
    VariantInit(&number);
    // Converted to a long, so the check does not depend on the variant type the read gives.
    ASSERT_EQ(VariantChangeType(&number, &value, 0, VT_I4), S_OK);
    EXPECT_EQ(number.lVal, 5005 + run);
    (void)VariantClear(&value);

    VARIANT next;
    VariantInit(&next);
    next.vt = VT_I4;
    next.lVal = 5005 + run + 1;
    // Writes the next run's value to the same register.
    EXPECT_EQ(scanner->Write(1, &raw, &next, &error), S_OK);
    EXPECT_EQ(error, S_OK);
    (void)scanner->ReleaseTag(raw);
    tag = nullptr;
    scanner = nullptr;
    ASSERT_EQ(component->UnlockSubcomponent(OPCTK_SUBCOMPID_DA), S_OK);
    int written = 0;
    // The write has reached the station's register by the time the unlock returns.
    slave.WithMapping([&](modbus_mapping_t& m) { written = m.tab_registers[4]; });
    EXPECT_EQ(written, 5005 + run + 1);
  }
}

// Clients lock and unlock both subcomponents on their threads while the update task reloads
// the configuration from one database and then the other, again and again.
class ReloadingComponentTest : public LiveComponentTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which writes it: reloads every 10 ms.
    updateRate = 10;
    LiveComponentTest::SetUp();
  }
};

TEST_F(ReloadingComponentTest, ClientsLockAndUnlockWhileTheUpdateTaskReloads) {
  Watch(u"Line.Meter.Flow", 1);
  ASSERT_TRUE(Delivered(1, 5005, OPC_QUALITY_GOOD));
  std::atomic<bool> stop{false};
  std::atomic<int> locks{0};
  std::vector<std::thread> clients;
  // One DA client and two AE clients.
  for (DWORD id : {OPCTK_SUBCOMPID_DA, OPCTK_SUBCOMPID_AE, OPCTK_SUBCOMPID_AE}) {
    // Each client locks, asks for the status and the address space, and unlocks, over and over
    // until stop. Only successful locks are counted.
    clients.emplace_back([&, id] {
      while (!stop) {
        ComPtr<IOPCTKSubcomponent> sub;
        if (SUCCEEDED(component->LockSubcomponent(id, sub.ReleaseAndGetAddressOf()))) {
          ++locks;
          FILETIME start{}, now{}, last{};
          DWORD state = 0, groups = 0, band = 0;
          WORD a = 0, b = 0, c = 0;
          WString vendor;
          (void)component->GetServerStatus(&start, &now, &last, &state, &groups, &band, &a, &b,
                                           &c, &vendor);
          ComPtr<IOPCTKAddressSpace> addressSpace;
          (void)component->GetAddressSpace(addressSpace.ReleaseAndGetAddressOf());
          (void)component->UnlockSubcomponent(id);
        }
      }
    });
  }
  std::vector<IOPCTKConfiguration*> seen;  // compared only, never called
  for (int round = 0; round < 6; ++round) {
    // Even rounds switch to second, where Flow reads 8008; odd rounds switch back to first, where
    // Flow reads 5005.
    UseDatabase(round % 2 == 0 ? second.Path() : first.Path());
    EXPECT_TRUE(Delivered(1, round % 2 == 0 ? 8008 : 5005, OPC_QUALITY_GOOD)) << round;
    // Taken after the delivery shows the round's reload has happened.
    seen.push_back(Configuration().Get());
  }
  // Stops the clients and waits for each of them before checking.
  stop = true;
  for (auto& client : clients) client.join();
  EXPECT_GT(locks.load(), 0);
  // Each round's full reload swapped in a configuration different from the one before.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << i;
  EXPECT_EQ(State(), static_cast<DWORD>(OPC_STATUS_RUNNING));
}

}  // namespace
