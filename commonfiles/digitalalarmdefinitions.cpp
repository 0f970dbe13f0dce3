/*
 * Binds the DigitalAlarmDefinitions columns, 1 to 12 by position, to
 * CDigitalAlarmDefinitionsRecord and publishes the binding as its constant-initialized layout.
 */
#include "commonfiles/digitalalarmdefinitions.h"

namespace {

using R = CDigitalAlarmDefinitionsRecord;
// Each entry pairs a column number with its data kind (Long, Text, Double, YesNo) and the field it
// fills; columns 2 and 4 are not read.
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_UNREAD_COLUMN(2),
    ZV_DB_COLUMN(R, 3, Text, m_Name),
    ZV_DB_UNREAD_COLUMN(4),
    ZV_DB_COLUMN(R, 5, Double, m_DefinitionValue5),
    ZV_DB_COLUMN(R, 6, YesNo, m_DefinitionFlag6),
    ZV_DB_COLUMN(R, 7, Text, m_DefinitionText7),
    ZV_DB_COLUMN(R, 8, YesNo, m_DefinitionFlag8),
    ZV_DB_COLUMN(R, 9, YesNo, m_DefinitionFlag9),
    ZV_DB_COLUMN(R, 10, Text, m_Message),
    ZV_DB_COLUMN(R, 11, Long, m_Severity),
    ZV_DB_COLUMN(R, 12, YesNo, m_DefinitionFlag12),
};

}  // namespace

constinit const DBRecordLayout CDigitalAlarmDefinitionsRecord::kLayout{
    "CDigitalAlarmDefinitionsRecord", kColumns, sizeof(R)};
