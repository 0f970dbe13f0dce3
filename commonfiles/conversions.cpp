/*
 * Binds the Conversions table's columns, by position, to the fields of CConversionsRecord and
 * publishes that binding as the record's layout.
 */
#include "commonfiles/conversions.h"


namespace {

using R = CConversionsRecord;
// Entries run in column order, 1 to 12, with columns 2 and 4 listed as unread rather than left
// out.
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_UNREAD_COLUMN(2),
    ZV_DB_COLUMN(R, 3, Text, m_Name),
    ZV_DB_UNREAD_COLUMN(4),
    ZV_DB_COLUMN(R, 5, Long, m_ConversionType),
    ZV_DB_COLUMN(R, 6, Double, m_EULow),
    ZV_DB_COLUMN(R, 7, Double, m_EUHigh),
    ZV_DB_COLUMN(R, 8, Double, m_RawLow),
    ZV_DB_COLUMN(R, 9, Double, m_RawHigh),
    ZV_DB_COLUMN(R, 10, Long, m_ClampingMode),
    ZV_DB_COLUMN(R, 11, Double, m_ClampLow),
    ZV_DB_COLUMN(R, 12, Double, m_ClampHigh),
};

}  // namespace

// constinit makes the layout constant-initialized, so it is ready before any dynamic initializer
// reads it.
constinit const DBRecordLayout CConversionsRecord::kLayout{
    "CConversionsRecord", kColumns, sizeof(R)};
