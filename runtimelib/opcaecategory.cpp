/*
 * Builds the event category table once, on first call, and answers lookups over it. The tables are
 * function-local statics that are never changed, so the pointers FindEventCategory and
 * FindEventCondition return stay valid for the rest of the program. The condition names a category
 * lists are the names FindEventCondition resolves to sub-conditions. Both lookups scan linearly
 * and return the first match.
 */
#include "runtimelib/opcaecategory.h"

#include "runtimelib/opcae.h"

// Scans in list order, so with a repeated ID the first position wins; -1 for any ID on a category
// with no attributes, such as System Message.
int COPCEventCategory::AttributeIndex(DWORD attributeId) const {
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i].id == attributeId) return static_cast<int>(i);
  }
  return -1;
}

const std::vector<COPCEventCategory>& EventCategories() {
  // The three tracking categories share these definitions, so their lists begin with the same
  // three entries in the same order.
  static const COPCEventAttribute kPrevValue{OPCTK_ATTR_PREV_VALUE, u"PREV VALUE", VT_R8};
  static const COPCEventAttribute kNewValue{OPCTK_ATTR_NEW_VALUE, u"NEW VALUE", VT_R8};
  static const COPCEventAttribute kNameOfParameter{OPCTK_ATTR_NAME_OF_PARAMETER,
                                                   u"NAME OF PARAMETER", VT_BSTR};
  // Position within each attribute list is what AttributeIndex returns, so reordering a list
  // changes every index callers get.
  static const std::vector<COPCEventCategory> categories = {
      {OPCTK_CATEGORY_ALARM_ACTIVE,
       u"Alarm Active",
       OPC_CONDITION_EVENT,
       {{OPCTK_ATTR_ACK_COMMENT, u"ACK COMMENT", VT_BSTR}},
       {kConditionAlarmActive}},
      {OPCTK_CATEGORY_LIMIT,
       u"Limit",
       OPC_CONDITION_EVENT,
       {{OPCTK_ATTR_CV, u"CV", VT_R8},
        {OPCTK_ATTR_LIMIT_VALUE_EXCEEDED, u"LIMIT VALUE EXCEEDED", VT_R8},
        {OPCTK_ATTR_NEXT_LIM, u"NEXT LIM", VT_R8},
        {OPCTK_ATTR_PREV_LIM, u"PREV LIM", VT_R8},
        {OPCTK_ATTR_DEADBAND, u"DEADBAND", VT_R8},
        {OPCTK_ATTR_LOOP_DESC, u"LOOP DESC", VT_BSTR}},
       {kConditionAlarmActive, kConditionDigitalException, kConditionLimitExceeded}},
      {OPCTK_CATEGORY_DIGITAL,
       u"Digital",
       OPC_CONDITION_EVENT,
       {{OPCTK_ATTR_NORMAL_STATE, u"NORMAL STATE", VT_BOOL},
        {OPCTK_ATTR_CV, u"CV", VT_BOOL},
        {OPCTK_ATTR_LOOP_DESC, u"LOOP DESC", VT_BSTR},
        {OPCTK_ATTR_ACK_COMMENT, u"ACK COMMENT", VT_BSTR}},
       {kConditionDigitalException}},
      {OPCTK_CATEGORY_OPERATOR_PROCESS_CHANGE,
       u"Operator Process Change",
       OPC_TRACKING_EVENT,
       {kPrevValue, kNewValue, kNameOfParameter, {OPCTK_ATTR_COMMENT, u"COMMENT", VT_BSTR}},
       {}},
      {OPCTK_CATEGORY_SYSTEM_CONFIGURATION,
       u"System Configuration",
       OPC_TRACKING_EVENT,
       {kPrevValue, kNewValue, kNameOfParameter},
       {}},
      {OPCTK_CATEGORY_ADVANCED_CONTROL,
       u"Advanced Control",
       OPC_TRACKING_EVENT,
       {kPrevValue, kNewValue, kNameOfParameter},
       {}},
      {OPCTK_CATEGORY_SYSTEM_MESSAGE, u"System Message", OPC_SIMPLE_EVENT, {}, {}},
      {OPCTK_CATEGORY_BATCH_STATUS,
       u"Batch Status",
       OPC_SIMPLE_EVENT,
       {{OPCTK_ATTR_BATCHID, u"BATCHID", VT_R8}},
       {}},
      {OPCTK_CATEGORY_DEVICE_FAILURE,
       u"Device Failure",
       OPC_SIMPLE_EVENT,
       {{OPCTK_ATTR_DEVICE_NAME, u"DEVICE NAME", VT_BSTR},
        {OPCTK_ATTR_ERROR_CODE, u"ERROR CODE/STRING", VT_BSTR}},
       {}},
  };
  return categories;
}

const COPCEventCategory* FindEventCategory(DWORD id) {
  for (const COPCEventCategory& category : EventCategories()) {
    if (category.id == id) return &category;
  }
  return nullptr;
}

// Single-state conditions list their own name as their only sub-condition; LIMIT_EXCEEDED lists
// four in index order, so index 0 is LO_LO and 3 is HI_HI. Names are compared exactly, so a name
// that differs only in case finds nothing.
const COPCEventCondition* FindEventCondition(WStringView name) {
  static const std::vector<COPCEventCondition> conditions = {
      {kConditionAlarmActive, {kConditionAlarmActive}},
      {kConditionDigitalException, {kConditionDigitalException}},
      {kConditionLimitExceeded, {u"LO_LO", u"LO", u"HI", u"HI_HI"}},
  };
  for (const COPCEventCondition& condition : conditions) {
    if (name == condition.name) return &condition;
  }
  return nullptr;
}
