/*
 * Binds the 28 LimitAlarmDefinitions columns by position to CLimitAlarmDefinitionsRecord,
 * producing the bindings of the four sub-conditions through one macro.
 */
#include "commonfiles/limitalarmdefinitions.h"

namespace {

using R = CLimitAlarmDefinitionsRecord;

// Expands to five bindings for sub-condition `index`, columns first to first + 4 in field order;
// for example kLo at 14 fills columns 14 to 18.
#define ZV_SUB_CONDITION(index, first)                                                 \
  ZV_DB_COLUMN(R, (first), YesNo, m_SubConditions[index].m_Enabled),                   \
      ZV_DB_COLUMN(R, (first) + 1, Double, m_SubConditions[index].m_Limit),            \
      ZV_DB_COLUMN(R, (first) + 2, Text, m_SubConditions[index].m_Message),            \
      ZV_DB_COLUMN(R, (first) + 3, Long, m_SubConditions[index].m_Severity),           \
      ZV_DB_COLUMN(R, (first) + 4, YesNo, m_SubConditions[index].m_AcknowledgeRequired)

// The first columns 9, 14, 19 and 24 step by five, so the four blocks cover 9 to 28 with no gap or
// overlap.
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_UNREAD_COLUMN(2),
    ZV_DB_COLUMN(R, 3, Text, m_Name),
    ZV_DB_UNREAD_COLUMN(4),
    ZV_DB_COLUMN(R, 5, Double, m_DefinitionValue5),
    ZV_DB_COLUMN(R, 6, YesNo, m_DefinitionFlag6),
    ZV_DB_COLUMN(R, 7, Text, m_DefinitionText7),
    ZV_DB_COLUMN(R, 8, Double, m_DefinitionValue8),
    ZV_SUB_CONDITION(kLoLo, 9),
    ZV_SUB_CONDITION(kLo, 14),
    ZV_SUB_CONDITION(kHi, 19),
    ZV_SUB_CONDITION(kHiHi, 24),
};

#undef ZV_SUB_CONDITION

}  // namespace

constinit const DBRecordLayout CLimitAlarmDefinitionsRecord::kLayout{
    "CLimitAlarmDefinitionsRecord", kColumns, sizeof(R)};
