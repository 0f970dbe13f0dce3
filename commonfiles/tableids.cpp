/*
 * Binds the two TableIDs columns, table ID then table name, to CTableIDsRecord as its layout.
 */
#include "commonfiles/tableids.h"

namespace {

using R = CTableIDsRecord;
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_TableID),
    ZV_DB_COLUMN(R, 2, Text, m_TableName),
};

}  // namespace

constinit const DBRecordLayout CTableIDsRecord::kLayout{"CTableIDsRecord", kColumns, sizeof(R)};
