#include "zudaravid/commonfiles/dataitems.h"

namespace {

using R = CDataItemsRecord;
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_COLUMN(R, 2, Long, m_ParentID),
    ZV_DB_COLUMN(R, 3, Text, m_Name),
    ZV_DB_COLUMN(R, 4, Long, m_Sequence),
    ZV_DB_COLUMN(R, 5, YesNo, m_ToolFlag5),
    ZV_DB_COLUMN(R, 6, YesNo, m_SimulationFlag),
    ZV_DB_NULLABLE_COLUMN(R, 7, Long, m_SimulationSignalID, m_SimulationSignalIDStatus),
    ZV_DB_COLUMN(R, 8, YesNo, m_ArrayFlag),
    ZV_DB_COLUMN(R, 9, Long, m_ArrayDimension1),
    ZV_DB_COLUMN(R, 10, Long, m_ArrayElementCount),
    ZV_DB_COLUMN(R, 11, YesNo, m_InitialValueFlag),
    ZV_DB_COLUMN(R, 12, Text, m_InitialValue),
    ZV_DB_COLUMN(R, 13, YesNo, m_ConversionFlag),
    ZV_DB_NULLABLE_COLUMN(R, 14, Long, m_ConversionID, m_ConversionIDStatus),
    ZV_DB_COLUMN(R, 15, Text, m_ToolText15),
    ZV_DB_COLUMN(R, 16, Text, m_ToolText16),
    ZV_DB_COLUMN(R, 17, Text, m_ToolText17),
    ZV_DB_COLUMN(R, 18, Text, m_ToolText18),
    ZV_DB_COLUMN(R, 19, Text, m_ToolText19),
    ZV_DB_COLUMN(R, 20, Long, m_ToolNumber20),
    ZV_DB_COLUMN(R, 21, Long, m_ToolNumber21),
    ZV_DB_COLUMN(R, 22, YesNo, m_ToolFlag22),
    ZV_DB_COLUMN(R, 23, Text, m_ToolText23),
    ZV_DB_COLUMN(R, 24, Text, m_ToolText24),
    ZV_DB_COLUMN(R, 25, Text, m_ToolText25),
    ZV_DB_COLUMN(R, 26, Text, m_ToolText26),
    ZV_DB_COLUMN(R, 27, Long, m_DataKind),
    ZV_DB_COLUMN(R, 28, Long, m_Address),
    ZV_DB_COLUMN(R, 29, YesNo, m_BitField),
    ZV_DB_COLUMN(R, 30, Long, m_BitOffset),
    ZV_DB_COLUMN(R, 31, Long, m_BitCount),
    ZV_DB_COLUMN(R, 32, Long, m_DataTypeCode),
    ZV_DB_COLUMN(R, 33, Long, m_DataLength),
    ZV_DB_COLUMN(R, 34, YesNo, m_ItemFlag),
    ZV_DB_COLUMN(R, 35, Text, m_ItemText),
    ZV_DB_NULLABLE_COLUMN(R, 36, Long, m_DigitalAlarmDefinitionID,
                          m_DigitalAlarmDefinitionIDStatus),
    ZV_DB_NULLABLE_COLUMN(R, 37, Long, m_LimitAlarmDefinitionID, m_LimitAlarmDefinitionIDStatus),
};

}  // namespace

constinit const DBRecordLayout CDataItemsRecord::kLayout{"CDataItemsRecord", kColumns, sizeof(R)};
