// Alarm items and their condition states: what the alarms-and-events side evaluates on the
// values of data items that have a limit or digital alarm definition.
//
// One alarm item per data item and definition kind; its source is the data item's ID. Each item
// has one condition state (COPCEventConditionState) and turns every value of its data item into
// at most one condition event (OPCTKEventRecord), which the event engine offers to the event
// subscriptions.
//
// Rules of the evaluation:
//  - Only a value of good quality ((quality & 0xC0) == 0xC0) with a successful result is
//    evaluated; a bad or uncertain update (a silent station's communication failure, an empty
//    value, a value that does not convert) changes nothing.
//  - Limit regions: x <= LoLo "LO_LO", else x <= Lo "LO", else x >= HiHi "HI_HI", else x >= Hi
//    "HI", else normal. A disabled sub-condition does not exist for the evaluation: its region
//    belongs to the next enabled one towards normal (LO_LO disabled: x <= LoLo is "LO"). The
//    definition's deadband holds a region while the value stays within the deadband of the limit
//    that made it: leaving "LO" towards normal needs x > Lo + deadband, leaving "HI" x < Hi -
//    deadband; entering a region uses the limits as they are.
//  - An event is sent only when the region changes. The first good value counts as a change
//    from normal: a first value in the normal region sends nothing.
//  - "LIMIT VALUE EXCEEDED" is the limit of the region entered, "NEXT LIM" the next limit further
//    away from normal on the same side (empty for "LO_LO" and "HI_HI"), "PREV LIM" the limit one
//    region back towards normal on the same side (empty for "LO" and "HI"). In the normal region
//    all three are empty.
//  - Acknowledgement: entering a sub-condition whose acknowledge-required flag is set makes the
//    condition unacknowledged; the return to normal does when the definition's "acknowledge on
//    return to normal" flag is set; other changes leave the acknowledged state as it was. An
//    acknowledgement must name the time the condition last entered its current (or last)
//    sub-condition (OPC_E_INVALIDTIME otherwise); an acknowledged condition answers
//    OPC_S_ALREADYACKED.
//  - Messages: the component's DefaultAlarmMessageFormat with its first "%s" replaced by the
//    source and its second by the sub-condition's message ("Default Definition Text" when the
//    sub-condition has none; "Normal" for a return to normal). Only "%s" and "%%" are
//    interpreted; the format is never handed to a printf-like function.
//  - Severities are clamped to 1..1000.
//  - A disabled condition is inactive and acknowledged and sends no events; its values are still
//    followed, so that enabling it makes it active at once (activated at the time it is enabled)
//    when the last value lies outside normal: one event with the enable-state change.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/com/filetime.h"
#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcae.h"
#include "runtimelib/opcalarmdefinition.h"

inline constexpr char16_t kDefaultDefinitionText[] = u"Default Definition Text";
inline constexpr char16_t kNormalText[] = u"Normal";

// One attribute value of an event: VT_EMPTY, VT_R8 (number), VT_BOOL (number != 0) or VT_BSTR.
struct OPCTKAttributeValue {
  VARTYPE vt = VT_EMPTY;
  double number = 0.0;
  WString text;

  static OPCTKAttributeValue Number(double value) { return {VT_R8, value, {}}; }
  static OPCTKAttributeValue Bool(bool value) { return {VT_BOOL, value ? 1.0 : 0.0, {}}; }
  static OPCTKAttributeValue Text(WStringView value) { return {VT_BSTR, 0.0, WString(value)}; }
  // Into a VARIANT the caller clears; E_OUTOFMEMORY.
  HRESULT ToVariant(VARIANT* value) const;
};

// One event as the engine keeps it until a subscription sends it: the fields of ONEVENTSTRUCT,
// with every attribute of the event's category in the category's order.
struct OPCTKEventRecord {
  WORD changeMask = 0;
  WORD newState = 0;
  WString source;
  FILETIME time{};
  WString message;
  DWORD eventType = OPC_SIMPLE_EVENT;
  DWORD category = 0;
  DWORD severity = 1;
  WString condition;
  WString subCondition;
  WORD quality = 0;
  BOOL ackRequired = FALSE;
  FILETIME activeTime{};
  DWORD cookie = 0;
  std::vector<OPCTKAttributeValue> attributes;
  WString actor;
};

// The message of an event: `format` with its first "%s" replaced by `source`, its second by
// `text`, later ones by nothing; "%%" is "%", every other character is kept.
WString FormatAlarmMessage(WStringView format, WStringView source, WStringView text);

// The region of a limit alarm for x (OPCTK_LIMIT_LO_LO .. OPCTK_LIMIT_HI_HI, or -1 for normal),
// given the region it is in now (`last`, -1 normal) for the deadband.
int LimitRegion(double x, const OPCTKLimitAlarmSettings& settings, int last);

// The state of one condition. Guarded by its change lock (a leaf: nothing is called under it).
struct COPCEventConditionStateData {
  BOOL enabled = TRUE;
  BOOL active = FALSE;
  BOOL acked = TRUE;
  WString subCondition;  // the current, or the last active one
  WORD quality = 0;
  FILETIME subConditionActiveTime{};  // when it last entered its current (last) sub-condition
  FILETIME conditionLastActive{};
  FILETIME conditionLastInactive{};
  FILETIME ackTime{};
  WString acknowledger;
  WString comment;
  DWORD severity = 1;
  WString message;
  BOOL ackRequired = FALSE;
  DWORD cookie = 0;
  std::vector<OPCTKAttributeValue> attributes;  // in the category's order
  int region = -1;  // limit: the region; digital: 1 exception; -1 normal

  WORD StateBits() const;
};

class COPCEventConditionState {
 public:
  COPCEventConditionStateData Get() const;

 protected:
  friend class COPCAlarmItem;
  mutable CCriticalSection m_ChangeLock;
  COPCEventConditionStateData m_State;  // guarded by m_ChangeLock
};

// An alarm item: a data item's source name, its definition and its condition.
class COPCAlarmItem {
 public:
  COPCAlarmItem(WStringView source, DWORD category, WStringView conditionName);
  virtual ~COPCAlarmItem() = default;
  COPCAlarmItem(const COPCAlarmItem&) = delete;
  COPCAlarmItem& operator=(const COPCAlarmItem&) = delete;

  const WString& Source() const { return m_Source; }
  DWORD Category() const { return m_Category; }
  const WString& ConditionName() const { return m_ConditionName; }
  // The definition object the item evaluates (to tell a changed reference).
  virtual IUnknown* Definition() const = 0;
  // The sub-condition names of its condition and, per sub-condition, severity, message and
  // definition text (for GetConditionState).
  virtual HRESULT SubConditionInfo(std::vector<WString>* names, std::vector<DWORD>* severities,
                                   std::vector<WString>* messages,
                                   WString* description) const = 0;

  // One update of the data item. TRUE with *event filled when the condition changed.
  bool Evaluate(const VARIANT& value, WORD quality, HRESULT error, const FILETIME& time,
                WStringView messageFormat, OPCTKEventRecord* event);
  // Acknowledgement: S_OK with *event filled, OPC_S_ALREADYACKED, OPC_E_INVALIDTIME.
  HRESULT Acknowledge(WStringView acknowledger, WStringView comment, const FILETIME& activeTime,
                      const FILETIME& now, OPCTKEventRecord* event);
  // Enable or disable: TRUE with *event filled when the flag changed.
  bool SetEnabled(BOOL enabled, const FILETIME& now, WStringView messageFormat,
                  OPCTKEventRecord* event);
  // The condition's current state as an event (refresh); FALSE when it is neither active nor
  // unacknowledged, or disabled.
  bool CurrentEvent(OPCTKEventRecord* event) const;
  COPCEventConditionStateData GetState() const { return m_State.Get(); }

 protected:
  // What one good value makes of the condition.
  struct Outcome {
    int region = -1;  // limit region, or 1 (exception) for a digital item; -1 normal
    bool active = false;
    WString subCondition;
    DWORD severity = 1;
    WString subMessage;
    bool ackRequired = false;           // the sub-condition entered needs an acknowledgement
    bool ackReturnToNormal = false;     // the definition's flag
    std::vector<OPCTKAttributeValue> attributes;
  };
  // FALSE when the value is not evaluated (does not convert).
  virtual bool Compute(const VARIANT& value, int lastRegion, Outcome* outcome) = 0;

 private:
  // Fills the event from the state, with m_ChangeLock held.
  void FillEventLocked(WORD changeMask, OPCTKEventRecord* event) const;
  // Makes the condition what `outcome` says and fills the event, with m_ChangeLock held.
  void ApplyLocked(Outcome outcome, const FILETIME& time, WStringView messageFormat,
                   WORD extraMask, OPCTKEventRecord* event);

  const WString m_Source;
  const DWORD m_Category;
  const WString m_ConditionName;
  COPCEventConditionState m_State;
  // What the last good value made of the condition (guarded by the state's change lock).
  std::optional<Outcome> m_Last;
};

class COPCLimitAlarmItem : public COPCAlarmItem {
 public:
  COPCLimitAlarmItem(WStringView source, IOPCTKLimitAlarmDefinition* definition);
  IUnknown* Definition() const override { return m_Definition.Get(); }
  HRESULT SubConditionInfo(std::vector<WString>* names, std::vector<DWORD>* severities,
                           std::vector<WString>* messages, WString* description) const override;

 protected:
  bool Compute(const VARIANT& value, int lastRegion, Outcome* outcome) override;

 private:
  const ComPtr<IOPCTKLimitAlarmDefinition> m_Definition;
};

class COPCDigitalAlarmItem : public COPCAlarmItem {
 public:
  COPCDigitalAlarmItem(WStringView source, IOPCTKDigitalAlarmDefinition* definition);
  IUnknown* Definition() const override { return m_Definition.Get(); }
  HRESULT SubConditionInfo(std::vector<WString>* names, std::vector<DWORD>* severities,
                           std::vector<WString>* messages, WString* description) const override;

 protected:
  bool Compute(const VARIANT& value, int lastRegion, Outcome* outcome) override;

 private:
  const ComPtr<IOPCTKDigitalAlarmDefinition> m_Definition;
};

using COPCAlarmItemPtr = std::shared_ptr<COPCAlarmItem>;
