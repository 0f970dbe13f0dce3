// The event categories the event server publishes: a fixed table, in the order clients see it,
// with each category's attributes (ID, name, type), and for the conditional categories their
// conditions and each condition's sub-conditions.
#pragma once

#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

// Category IDs.
constexpr DWORD OPCTK_CATEGORY_ALARM_ACTIVE = 0xEC000102;
constexpr DWORD OPCTK_CATEGORY_LIMIT = 0xEC000100;
constexpr DWORD OPCTK_CATEGORY_DIGITAL = 0xEC000101;
constexpr DWORD OPCTK_CATEGORY_OPERATOR_PROCESS_CHANGE = 0xEC000008;
constexpr DWORD OPCTK_CATEGORY_SYSTEM_CONFIGURATION = 0xEC000009;
constexpr DWORD OPCTK_CATEGORY_ADVANCED_CONTROL = 0xEC00000A;
constexpr DWORD OPCTK_CATEGORY_SYSTEM_MESSAGE = 0xEC000007;
constexpr DWORD OPCTK_CATEGORY_BATCH_STATUS = 0xEC000006;
constexpr DWORD OPCTK_CATEGORY_DEVICE_FAILURE = 0xEC000005;

// Attribute IDs.
constexpr DWORD OPCTK_ATTR_ACK_COMMENT = 0xEA000000;
constexpr DWORD OPCTK_ATTR_CV = 0xEA000002;
constexpr DWORD OPCTK_ATTR_LIMIT_VALUE_EXCEEDED = 0xEA000003;
constexpr DWORD OPCTK_ATTR_NEXT_LIM = 0xEA000004;
constexpr DWORD OPCTK_ATTR_PREV_LIM = 0xEA000005;
constexpr DWORD OPCTK_ATTR_DEADBAND = 0xEA000006;
constexpr DWORD OPCTK_ATTR_LOOP_DESC = 0xEA000007;
constexpr DWORD OPCTK_ATTR_NORMAL_STATE = 0xEA000008;
constexpr DWORD OPCTK_ATTR_DEVICE_NAME = 0xEA00000B;
constexpr DWORD OPCTK_ATTR_ERROR_CODE = 0xEA00000C;
constexpr DWORD OPCTK_ATTR_BATCHID = 0xEA00000D;
constexpr DWORD OPCTK_ATTR_PREV_VALUE = 0xEA00000F;
constexpr DWORD OPCTK_ATTR_NEW_VALUE = 0xEA000010;
constexpr DWORD OPCTK_ATTR_NAME_OF_PARAMETER = 0xEA000011;
constexpr DWORD OPCTK_ATTR_COMMENT = 0xEA000012;

// Condition names.
inline constexpr char16_t kConditionAlarmActive[] = u"ALARM_ACTIVE";
inline constexpr char16_t kConditionDigitalException[] = u"DIGITAL_EXCEPTION";
inline constexpr char16_t kConditionLimitExceeded[] = u"LIMIT_EXCEEDED";

struct COPCEventAttribute {
  DWORD id;
  const char16_t* name;
  VARTYPE type;
};

struct COPCEventCondition {
  const char16_t* name;
  std::vector<const char16_t*> subConditions;  // in index order
};

struct COPCEventCategory {
  DWORD id;
  const char16_t* description;
  DWORD eventType;  // OPC_SIMPLE_EVENT, OPC_TRACKING_EVENT or OPC_CONDITION_EVENT
  std::vector<COPCEventAttribute> attributes;
  std::vector<const char16_t*> conditions;

  // The index of an attribute in `attributes`, or -1.
  int AttributeIndex(DWORD attributeId) const;
};

// The categories in the order they are made and listed.
const std::vector<COPCEventCategory>& EventCategories();
// The category of an ID; null for an unknown one.
const COPCEventCategory* FindEventCategory(DWORD id);
// A condition by name (the table of every category's conditions); null for an unknown one.
const COPCEventCondition* FindEventCondition(WStringView name);
