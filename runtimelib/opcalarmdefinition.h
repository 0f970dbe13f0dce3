// Alarm definitions: what the configuration says about the limit and digital alarms that the
// alarms-and-events side evaluates on data items. A data item refers to at most one definition
// of each kind by its row ID; the configuration keeps the definitions by row ID and updates them
// in place when their rows are re-read, so the alarm items that hold one see the new settings.
//
// Roles of the definition columns (the two tables share columns 1 to 7; every column keeps its
// place, only its meaning is settled here):
//
//   LimitAlarmDefinitions (28 columns)
//     3 name; 5 deadband; 6 acknowledge on return to normal; 7 description ("LOOP DESC");
//     8 definition value; 9-13 "LO_LO", 14-18 "LO", 19-23 "HI", 24-28 "HI_HI", each: enabled,
//     limit, message, severity, acknowledge required.
//   DigitalAlarmDefinitions (12 columns)
//     3 name; 5 deadband (kept; a boolean value has no deadband); 6 acknowledge on return to
//     normal; 7 description; 8 normal state; 9-12 the sub-condition: enabled, message, severity,
//     acknowledge required (a limit sub-condition's columns without the limit, in their order).
//
// A sub-condition's acknowledge-required flag says whether entering it needs an
// acknowledgement, the definition's own flag (column 6) whether its return to normal does.
// Column 8 of a limit definition has no role in the evaluation; it is kept and handed out as the
// configuration tool wrote it. Settings are taken as stored: severities, limits and texts are not
// checked here (the evaluation decides what an out-of-range severity or a disabled
// sub-condition means).
#pragma once

#include <array>
#include <utility>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/lock_guards.h"

// Sub-condition indexes of a limit definition, in column order, and their names.
constexpr DWORD OPCTK_LIMIT_LO_LO = 0;
constexpr DWORD OPCTK_LIMIT_LO = 1;
constexpr DWORD OPCTK_LIMIT_HI = 2;
constexpr DWORD OPCTK_LIMIT_HI_HI = 3;
constexpr DWORD OPCTK_LIMIT_SUBCONDITION_COUNT = 4;
inline constexpr const char16_t* kLimitSubConditionNames[OPCTK_LIMIT_SUBCONDITION_COUNT] = {
    u"LO_LO", u"LO", u"HI", u"HI_HI"};

struct OPCTKAlarmSubCondition {
  BOOL enabled = FALSE;
  double limit = 0.0;  // limit sub-conditions only (0 for the digital one)
  WString message;
  LONG severity = 0;
  BOOL acknowledgeRequired = FALSE;
};

// The settings every definition has.
struct OPCTKAlarmDefinitionSettings {
  WString name;
  double deadband = 0.0;
  BOOL acknowledgeReturnToNormal = FALSE;
  WString description;
};

struct OPCTKLimitAlarmSettings : OPCTKAlarmDefinitionSettings {
  double definitionValue = 0.0;  // column 8, kept unchanged
  std::array<OPCTKAlarmSubCondition, OPCTK_LIMIT_SUBCONDITION_COUNT> subConditions;
};

struct OPCTKDigitalAlarmSettings : OPCTKAlarmDefinitionSettings {
  BOOL normalState = FALSE;
  OPCTKAlarmSubCondition subCondition;
};

// The view every definition offers.
struct IOPCTKAlarmDefinition : IUnknown {
  static constexpr IID kIID{0xf9ba89cf, 0x0131, 0x4bb6, {0xbb, 0xb9, 0x5f, 0xd6, 0xb9, 0x85, 0x07, 0x0c}};
  virtual HRESULT GetDefinitionSettings(OPCTKAlarmDefinitionSettings* settings) = 0;
};

// Get and Set work on all settings at once, so an alarm item never evaluates with half of the
// old and half of the new settings of a definition re-read while it runs.
struct IOPCTKLimitAlarmDefinition : IOPCTKAlarmDefinition {
  using InterfaceBase = IOPCTKAlarmDefinition;
  static constexpr IID kIID{0xad38bc4e, 0x1a15, 0x4f8b, {0xa8, 0x6a, 0xa0, 0x6e, 0x32, 0x17, 0x53, 0xa7}};
  virtual HRESULT GetLimitSettings(OPCTKLimitAlarmSettings* settings) = 0;
  virtual HRESULT SetLimitSettings(const OPCTKLimitAlarmSettings& settings) = 0;
};

struct IOPCTKDigitalAlarmDefinition : IOPCTKAlarmDefinition {
  using InterfaceBase = IOPCTKAlarmDefinition;
  static constexpr IID kIID{0xc7a7f555, 0xd511, 0x4a94, {0xae, 0xfb, 0x8d, 0xbe, 0x27, 0x05, 0x31, 0x67}};
  virtual HRESULT GetDigitalSettings(OPCTKDigitalAlarmSettings* settings) = 0;
  virtual HRESULT SetDigitalSettings(const OPCTKDigitalAlarmSettings& settings) = 0;
};

// The definition classes. Free-threaded: the settings are read and written under m_Lock, which
// guards every member below and is never held while calling out.
template <class Interface, class Settings>
class COPCAlarmDefinitionBase : public ComObject<Interface> {
 public:
  HRESULT GetDefinitionSettings(OPCTKAlarmDefinitionSettings* settings) override {
    if (settings == nullptr) return E_POINTER;
    CReadLock lock(m_Lock);
    *settings = m_Settings;
    return S_OK;
  }

 protected:
  HRESULT GetSettings(Settings* settings) {
    if (settings == nullptr) return E_POINTER;
    CReadLock lock(m_Lock);
    *settings = m_Settings;
    return S_OK;
  }
  HRESULT SetSettings(const Settings& settings) {
    Settings copy = settings;  // strings copied outside the lock
    CWriteLock lock(m_Lock);
    std::swap(m_Settings, copy);
    return S_OK;
  }

 private:
  CCriticalSection m_Lock;
  Settings m_Settings;
};

class COPCLimitAlarmDefinition
    : public COPCAlarmDefinitionBase<IOPCTKLimitAlarmDefinition, OPCTKLimitAlarmSettings> {
 public:
  HRESULT GetLimitSettings(OPCTKLimitAlarmSettings* settings) override;
  HRESULT SetLimitSettings(const OPCTKLimitAlarmSettings& settings) override;
};

class COPCDigitalAlarmDefinition
    : public COPCAlarmDefinitionBase<IOPCTKDigitalAlarmDefinition, OPCTKDigitalAlarmSettings> {
 public:
  HRESULT GetDigitalSettings(OPCTKDigitalAlarmSettings* settings) override;
  HRESULT SetDigitalSettings(const OPCTKDigitalAlarmSettings& settings) override;
};
