/*
 * Evaluates alarm items and keeps their condition state. Evaluate reads the last region under the
 * read lock and runs the item's Compute with no lock held; Compute reads the definition and yields
 * an Outcome. Evaluate then takes the write lock, and ApplyLocked turns the Outcome into state and
 * an event through FillEventLocked. Acknowledge, SetEnabled and CurrentEvent work on the same
 * state under the same change lock. FormatAlarmMessage builds every message, and LimitRegion picks
 * a limit region, deadband included.
 */
#include "runtimelib/opcalarm.h"

#include <algorithm>

#include "platform/com/bstr.h"
#include "platform/sync/lock_guards.h"
#include "runtimelib/opcaecategory.h"

namespace {

// Out-of-range severities are pinned: 0 gives 1, 5000 gives 1000.
DWORD ClampSeverity(LONG severity) {
  return static_cast<DWORD>(std::clamp<LONG>(severity, 1, 1000));
}

// The low side compares with <= and the high side with >=. The deadband is also kept to one side
// with this test.
bool IsLow(int region) { return region == OPCTK_LIMIT_LO_LO || region == OPCTK_LIMIT_LO; }

// How far a region lies from normal (0 normal, 1 LO or HI, 2 LO_LO or HI_HI).
int Distance(int region) {
  // Any negative region is normal (0); every other region that is not LO_LO or HI_HI counts as 1.
  if (region == OPCTK_LIMIT_LO_LO || region == OPCTK_LIMIT_HI_HI) return 2;
  return region < 0 ? 0 : 1;
}

}  // namespace

HRESULT OPCTKAttributeValue::ToVariant(VARIANT* value) const {
  // Initialised first, so VT_EMPTY or any unlisted type comes back as an empty variant with S_OK.
  VariantInit(value);
  switch (vt) {
    case VT_R8:
      value->vt = VT_R8;
      value->dblVal = number;
      break;
    case VT_BOOL:
      value->vt = VT_BOOL;
      value->boolVal = number != 0.0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_BSTR:
      value->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (value->bstrVal == nullptr) return E_OUTOFMEMORY;
      // The type is set only after the allocation succeeds, so on E_OUTOFMEMORY the variant stays
      // VT_EMPTY with no string in it.
      value->vt = VT_BSTR;
      break;
    default:
      break;
  }
  return S_OK;
}

WString FormatAlarmMessage(WStringView format, WStringView source, WStringView text) {
  WString message;
  int argument = 0;
  // Example: format "%s: %s %%", source "T1", text "High" gives "T1: High %". A third "%s" adds
  // nothing, and a lone trailing '%' is copied as it is.
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == u'%' && i + 1 < format.size()) {
      if (format[i + 1] == u's') {
        if (argument == 0) message += source;
        if (argument == 1) message += text;
        ++argument;
        ++i;
        continue;
      }
      if (format[i + 1] == u'%') {
        message += u'%';
        ++i;
        continue;
      }
    }
    message += format[i];
  }
  return message;
}

int LimitRegion(double x, const OPCTKLimitAlarmSettings& settings, int last) {
  const auto& sub = settings.subConditions;
  auto entered = [&](int index) {
    const double limit = sub[index].limit;
    // A low limit is entered at or below it, and a high limit at or above it.
    return IsLow(index) ? x <= limit : x >= limit;
  };
  // Enabled sub-conditions only, furthest from normal first on each side.
  int region = -1;
  // LO_LO is tested before LO and HI_HI before HI, and the low side before the high side. Example:
  // Lo=10, LoLo=5, x=4 gives LO_LO; with LO_LO disabled, 4 <= 10 gives LO.
  for (int index : {OPCTK_LIMIT_LO_LO, OPCTK_LIMIT_LO, OPCTK_LIMIT_HI_HI, OPCTK_LIMIT_HI}) {
    if (sub[index].enabled && entered(index)) {
      region = index;
      break;
    }
  }
  // The deadband holds the region the value is in while it stays close to its limit.
  if (last >= 0 && sub[last].enabled && settings.deadband > 0.0 &&
      Distance(region) < Distance(last) && (region < 0 || IsLow(region) == IsLow(last))) {
    // Only a move towards normal on the same side is held back, never a jump across to the other
    // side. Example: Hi=80, deadband 2, last HI. x=79 makes region -1, and 79 >= 78 keeps HI;
    // x=77.5 goes to normal.
    const double limit = sub[last].limit;
    const bool held =
        IsLow(last) ? x <= limit + settings.deadband : x >= limit - settings.deadband;
    if (held) region = last;
  }
  return region;
}

WORD COPCEventConditionStateData::StateBits() const {
  // Maps the three flags onto the OPC condition state bits; the quality and sub-condition are not
  // part of it.
  WORD bits = 0;
  if (enabled) bits |= OPC_CONDITION_ENABLED;
  if (active) bits |= OPC_CONDITION_ACTIVE;
  if (acked) bits |= OPC_CONDITION_ACKED;
  return bits;
}

COPCEventConditionStateData COPCEventConditionState::Get() const {
  // Returns a copy taken under the read lock, so all fields come from one moment.
  CReadLock lock(m_ChangeLock);
  return m_State;
}

// --- COPCAlarmItem ---

COPCAlarmItem::COPCAlarmItem(WStringView source, DWORD category, WStringView conditionName)
    : m_Source(source), m_Category(category), m_ConditionName(conditionName) {}

void COPCAlarmItem::FillEventLocked(WORD changeMask, OPCTKEventRecord* event) const {
  const COPCEventConditionStateData& s = m_State.m_State;
  // Leaves time and actor for the caller to set.
  event->changeMask = changeMask;
  event->newState = s.StateBits();
  event->source = m_Source;
  event->message = s.message;
  event->eventType = OPC_CONDITION_EVENT;
  event->category = m_Category;
  event->severity = s.severity;
  event->condition = m_ConditionName;
  event->subCondition = s.subCondition;
  event->quality = s.quality;
  // Acknowledgement is reported as required only while the condition is still unacknowledged.
  event->ackRequired = s.ackRequired && !s.acked;
  event->activeTime = s.subConditionActiveTime;
  event->cookie = s.cookie;
  event->attributes = s.attributes;
}

bool COPCAlarmItem::Evaluate(const VARIANT& value, WORD quality, HRESULT error,
                             const FILETIME& time, WStringView messageFormat,
                             OPCTKEventRecord* event) {
  // Bad or uncertain values return before any lock is taken, so neither the state nor m_Last
  // changes.
  if (FAILED(error) || (quality & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD) return false;
  int lastRegion = -1;
  {
    // Only the region is read here. The lock is released before Compute, which reads the
    // definition; the region is compared again under the write lock below.
    CReadLock lock(m_State.m_ChangeLock);
    lastRegion = m_State.m_State.region;
  }
  Outcome outcome;
  if (!Compute(value, lastRegion, &outcome)) return false;

  CWriteLock lock(m_State.m_ChangeLock);
  COPCEventConditionStateData& s = m_State.m_State;
  // The quality is stored even when no event follows.
  s.quality = quality;
  // Kept for enabling the condition again: it then takes up where the value is.
  m_Last = outcome;
  if (!s.enabled) {
    s.region = outcome.region;  // followed without events
    return false;
  }
  if (outcome.region == s.region) return false;  // the first normal value included
  ApplyLocked(std::move(outcome), time, messageFormat, 0, event);
  return true;
}

void COPCAlarmItem::ApplyLocked(Outcome outcome, const FILETIME& time, WStringView messageFormat,
                                WORD extraMask, OPCTKEventRecord* event) {
  COPCEventConditionStateData& s = m_State.m_State;
  // Attributes and message are always reported as changed, because both are rewritten below.
  WORD mask = extraMask | OPC_CHANGE_ATTRIBUTE | OPC_CHANGE_MESSAGE;
  if (outcome.active != static_cast<bool>(s.active)) mask |= OPC_CHANGE_ACTIVE_STATE;
  s.region = outcome.region;
  s.attributes = std::move(outcome.attributes);
  // Every applied change gets a new cookie.
  ++s.cookie;
  if (outcome.active) {
    if (s.subCondition != outcome.subCondition) mask |= OPC_CHANGE_SUBCONDITION;
    if (s.severity != outcome.severity) mask |= OPC_CHANGE_SEVERITY;
    // conditionLastActive moves only on a change from inactive to active. A move such as LO to
    // LO_LO keeps it but renews subConditionActiveTime, which Acknowledge compares.
    if (!s.active) s.conditionLastActive = time;
    s.active = TRUE;
    s.subCondition = outcome.subCondition;
    s.severity = outcome.severity;
    s.subConditionActiveTime = time;
    s.message = FormatAlarmMessage(
        messageFormat, m_Source,
        outcome.subMessage.empty() ? WStringView(kDefaultDefinitionText) : outcome.subMessage);
    // A sub-condition that needs no acknowledgement leaves the acknowledged state as it was.
    if (outcome.ackRequired) {
      if (s.acked) mask |= OPC_CHANGE_ACK_STATE;
      s.acked = FALSE;
      s.ackRequired = TRUE;
    }
  } else {
    // The sub-condition and severity stay those of the last active region, so the event still
    // names them.
    s.active = FALSE;
    s.conditionLastInactive = time;
    s.message = FormatAlarmMessage(messageFormat, m_Source, kNormalText);
    if (outcome.ackReturnToNormal) {
      if (s.acked) mask |= OPC_CHANGE_ACK_STATE;
      s.acked = FALSE;
      s.ackRequired = TRUE;
    }
  }
  FillEventLocked(mask, event);
  event->time = time;
}

HRESULT COPCAlarmItem::Acknowledge(WStringView acknowledger, WStringView comment,
                                   const FILETIME& activeTime, const FILETIME& now,
                                   OPCTKEventRecord* event) {
  CWriteLock lock(m_State.m_ChangeLock);
  COPCEventConditionStateData& s = m_State.m_State;
  // The time must match exactly. It is checked before the acknowledged state, so a wrong time on
  // an acknowledged condition answers OPC_E_INVALIDTIME.
  if (activeTime != s.subConditionActiveTime) return OPC_E_INVALIDTIME;
  if (s.acked) return OPC_S_ALREADYACKED;
  s.acked = TRUE;
  s.ackRequired = FALSE;
  s.ackTime = now;
  s.acknowledger = acknowledger;
  s.comment = comment;
  // The comment goes into the attributes only when the category lists the ack-comment attribute at
  // an index within the current attribute list.
  const COPCEventCategory* category = FindEventCategory(m_Category);
  const int index = category != nullptr ? category->AttributeIndex(OPCTK_ATTR_ACK_COMMENT) : -1;
  if (index >= 0 && static_cast<size_t>(index) < s.attributes.size()) {
    s.attributes[index] = OPCTKAttributeValue::Text(comment);
  }
  FillEventLocked(OPC_CHANGE_ACK_STATE, event);
  event->time = now;
  event->actor = acknowledger;
  return S_OK;
}

bool COPCAlarmItem::SetEnabled(BOOL enabled, const FILETIME& now, WStringView messageFormat,
                               OPCTKEventRecord* event) {
  CWriteLock lock(m_State.m_ChangeLock);
  COPCEventConditionStateData& s = m_State.m_State;
  // Setting the flag it already has gives no event.
  if (static_cast<bool>(s.enabled) == static_cast<bool>(enabled)) return false;
  s.enabled = enabled ? TRUE : FALSE;
  if (!enabled) {
    // Disabling forces the condition inactive and acknowledged and resets the region. Each state
    // that really changed is added to the mask.
    WORD mask = OPC_CHANGE_ENABLE_STATE;
    if (s.active) mask |= OPC_CHANGE_ACTIVE_STATE;
    if (!s.acked) mask |= OPC_CHANGE_ACK_STATE;
    if (s.active) s.conditionLastInactive = now;
    s.active = FALSE;
    s.acked = TRUE;
    s.ackRequired = FALSE;
    s.region = -1;
    FillEventLocked(mask, event);
    event->time = now;
    return true;
  }
  // Enabled again: the condition takes the region of the last value, as a change from normal.
  if (m_Last && m_Last->region >= 0) {
    // ApplyLocked takes a copy, so m_Last stays for later enables. Its mask adds the active,
    // sub-condition and other changes to the enable-state change.
    ApplyLocked(*m_Last, now, messageFormat, OPC_CHANGE_ENABLE_STATE, event);
    return true;
  }
  // With no good value yet, or with a last value that is normal, only the enable-state change is
  // reported.
  FillEventLocked(OPC_CHANGE_ENABLE_STATE, event);
  event->time = now;
  return true;
}

bool COPCAlarmItem::CurrentEvent(OPCTKEventRecord* event) const {
  CReadLock lock(m_State.m_ChangeLock);
  const COPCEventConditionStateData& s = m_State.m_State;
  // Refresh skips disabled conditions and those that are inactive and acknowledged.
  if (!s.enabled || (!s.active && s.acked)) return false;
  FillEventLocked(0, event);
  // An active condition reports when it entered its sub-condition; an inactive, unacknowledged one
  // reports when it returned to normal.
  event->time = s.active ? s.subConditionActiveTime : s.conditionLastInactive;
  return true;
}

// --- COPCLimitAlarmItem ---

COPCLimitAlarmItem::COPCLimitAlarmItem(WStringView source, IOPCTKLimitAlarmDefinition* definition)
    : COPCAlarmItem(source, OPCTK_CATEGORY_LIMIT, kConditionLimitExceeded),
      m_Definition(definition) {}

HRESULT COPCLimitAlarmItem::SubConditionInfo(std::vector<WString>* names,
                                             std::vector<DWORD>* severities,
                                             std::vector<WString>* messages,
                                             WString* description) const {
  OPCTKLimitAlarmSettings settings;
  // Returns the definition's failure before appending anything. On success it appends and does not
  // clear the vectors.
  HRESULT hr = m_Definition->GetLimitSettings(&settings);
  if (FAILED(hr)) return hr;
  // One entry per limit sub-condition in index order, disabled ones included.
  for (DWORD i = 0; i < OPCTK_LIMIT_SUBCONDITION_COUNT; ++i) {
    names->push_back(kLimitSubConditionNames[i]);
    severities->push_back(ClampSeverity(settings.subConditions[i].severity));
    messages->push_back(settings.subConditions[i].message);
  }
  *description = settings.description;
  return S_OK;
}

bool COPCLimitAlarmItem::Compute(const VARIANT& value, int lastRegion, Outcome* outcome) {
  VARIANT converted;
  VariantInit(&converted);
  // A value that does not convert to a double is not evaluated.
  if (FAILED(VariantChangeType(&converted, &value, 0, VT_R8))) return false;
  const double x = converted.dblVal;
  OPCTKLimitAlarmSettings settings;
  // The settings are read on every value, so a changed definition takes effect with the next
  // value.
  if (FAILED(m_Definition->GetLimitSettings(&settings))) return false;

  const int region = LimitRegion(x, settings, lastRegion);
  outcome->region = region;
  outcome->active = region >= 0;
  outcome->ackReturnToNormal = settings.acknowledgeReturnToNormal != FALSE;
  auto limit = [&](int index) { return OPCTKAttributeValue::Number(settings.subConditions[index].limit); };
  OPCTKAttributeValue exceeded, next, prev;
  if (region >= 0) {
    const OPCTKAlarmSubCondition& sub = settings.subConditions[region];
    outcome->subCondition = kLimitSubConditionNames[region];
    outcome->severity = ClampSeverity(sub.severity);
    outcome->subMessage = sub.message;
    outcome->ackRequired = sub.acknowledgeRequired != FALSE;
    exceeded = limit(region);
    // Example: region LO gives exceeded=Lo and next=LoLo with prev empty; region LO_LO gives
    // exceeded=LoLo and prev=Lo with next empty.
    if (region == OPCTK_LIMIT_LO) next = limit(OPCTK_LIMIT_LO_LO);
    if (region == OPCTK_LIMIT_HI) next = limit(OPCTK_LIMIT_HI_HI);
    if (region == OPCTK_LIMIT_LO_LO) prev = limit(OPCTK_LIMIT_LO);
    if (region == OPCTK_LIMIT_HI_HI) prev = limit(OPCTK_LIMIT_HI);
  } else if (lastRegion >= 0) {
    // Back to normal: the sub-condition and severity of the last region stay for the event.
    outcome->subCondition = kLimitSubConditionNames[lastRegion];
    // Example: HI back to normal keeps "HI" and the HI severity, while the three limit attributes
    // stay empty.
    outcome->severity = ClampSeverity(settings.subConditions[lastRegion].severity);
  }
  // Six attributes in a fixed order: value, limit exceeded, next limit, previous limit, deadband,
  // description.
  outcome->attributes = {OPCTKAttributeValue::Number(x),
                         exceeded,
                         next,
                         prev,
                         OPCTKAttributeValue::Number(settings.deadband),
                         OPCTKAttributeValue::Text(settings.description)};
  return true;
}

// --- COPCDigitalAlarmItem ---

COPCDigitalAlarmItem::COPCDigitalAlarmItem(WStringView source,
                                           IOPCTKDigitalAlarmDefinition* definition)
    : COPCAlarmItem(source, OPCTK_CATEGORY_DIGITAL, kConditionDigitalException),
      m_Definition(definition) {}

HRESULT COPCDigitalAlarmItem::SubConditionInfo(std::vector<WString>* names,
                                               std::vector<DWORD>* severities,
                                               std::vector<WString>* messages,
                                               WString* description) const {
  OPCTKDigitalAlarmSettings settings;
  HRESULT hr = m_Definition->GetDigitalSettings(&settings);
  if (FAILED(hr)) return hr;
  names->push_back(kConditionDigitalException);
  severities->push_back(ClampSeverity(settings.subCondition.severity));
  messages->push_back(settings.subCondition.message);
  *description = settings.description;
  return S_OK;
}

// The last region is ignored: a digital item has no deadband.
bool COPCDigitalAlarmItem::Compute(const VARIANT& value, int, Outcome* outcome) {
  VARIANT converted;
  VariantInit(&converted);
  // The value is converted to a boolean; a value that does not convert is not evaluated.
  if (FAILED(VariantChangeType(&converted, &value, 0, VT_BOOL))) return false;
  const bool x = converted.boolVal != VARIANT_FALSE;
  OPCTKDigitalAlarmSettings settings;
  if (FAILED(m_Definition->GetDigitalSettings(&settings))) return false;
  const bool normal = settings.normalState != FALSE;
  // A disabled sub-condition never makes the condition active.
  const bool exception = settings.subCondition.enabled && x != normal;
  outcome->region = exception ? 1 : -1;  // -1: normal, as for limits
  outcome->active = exception;
  outcome->subCondition = kConditionDigitalException;
  outcome->severity = ClampSeverity(settings.subCondition.severity);
  outcome->subMessage = settings.subCondition.message;
  // Only an exception can require acknowledgement.
  outcome->ackRequired = exception && settings.subCondition.acknowledgeRequired;
  outcome->ackReturnToNormal = settings.acknowledgeReturnToNormal != FALSE;
  // Four attributes: normal state, value, description, and a last one left VT_EMPTY.
  outcome->attributes = {OPCTKAttributeValue::Bool(normal), OPCTKAttributeValue::Bool(x),
                         OPCTKAttributeValue::Text(settings.description), {}};
  return true;
}
