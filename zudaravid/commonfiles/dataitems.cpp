/*
 * Binds each of the 37 column positions of the data item tables to a field of CDataItemsRecord, or
 * marks it unread, and gathers the bindings with the record's size into CDataItemsRecord::kLayout.
 */
#include "zudaravid/commonfiles/dataitems.h"

namespace {

using R = CDataItemsRecord;
// Positions run 1 to 37 with none skipped, so the unread entries (5 and 15 to 26) hold their
// places; the nullable columns 7, 14, 36 and 37 each name a second field that receives the
// column's status.
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_COLUMN(R, 2, Long, m_ParentID),
    ZV_DB_COLUMN(R, 3, Text, m_Name),
    ZV_DB_COLUMN(R, 4, Long, m_Sequence),
    ZV_DB_UNREAD_COLUMN(5),
    ZV_DB_COLUMN(R, 6, YesNo, m_SimulationFlag),
    ZV_DB_NULLABLE_COLUMN(R, 7, Long, m_SimulationSignalID, m_SimulationSignalIDStatus),
    ZV_DB_COLUMN(R, 8, YesNo, m_ArrayFlag),
    ZV_DB_COLUMN(R, 9, Long, m_ArrayDimension1),
    ZV_DB_COLUMN(R, 10, Long, m_ArrayElementCount),
    ZV_DB_COLUMN(R, 11, YesNo, m_InitialValueFlag),
    ZV_DB_COLUMN(R, 12, Text, m_InitialValue),
    ZV_DB_COLUMN(R, 13, YesNo, m_ConversionFlag),
    ZV_DB_NULLABLE_COLUMN(R, 14, Long, m_ConversionID, m_ConversionIDStatus),
    ZV_DB_UNREAD_COLUMN(15),
    ZV_DB_UNREAD_COLUMN(16),
    ZV_DB_UNREAD_COLUMN(17),
    ZV_DB_UNREAD_COLUMN(18),
    ZV_DB_UNREAD_COLUMN(19),
    ZV_DB_UNREAD_COLUMN(20),
    ZV_DB_UNREAD_COLUMN(21),
    ZV_DB_UNREAD_COLUMN(22),
    ZV_DB_UNREAD_COLUMN(23),
    ZV_DB_UNREAD_COLUMN(24),
    ZV_DB_UNREAD_COLUMN(25),
    ZV_DB_UNREAD_COLUMN(26),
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

// constinit has the compiler build the layout as a constant, so code that reads it while other
// files are being statically initialized never sees it unset.
constinit const DBRecordLayout CDataItemsRecord::kLayout{"CDataItemsRecord", kColumns, sizeof(R)};
