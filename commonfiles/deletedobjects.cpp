/*
 * Binds the DeletedObjects columns, by position, to CDeletedObjectsRecord as that record's layout.
 */
#include "commonfiles/deletedobjects.h"

namespace {

using R = CDeletedObjectsRecord;
// Column 1 is the only nullable binding: its status goes to m_ObjectIDStatus beside the ID.
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_NULLABLE_COLUMN(R, 1, Long, m_ObjectID, m_ObjectIDStatus),
    ZV_DB_UNREAD_COLUMN(2),
    ZV_DB_COLUMN(R, 3, Long, m_TableID),
    ZV_DB_COLUMN(R, 4, Long, m_Sequence),
};

}  // namespace

constinit const DBRecordLayout CDeletedObjectsRecord::kLayout{"CDeletedObjectsRecord", kColumns,
                                                              sizeof(R)};
