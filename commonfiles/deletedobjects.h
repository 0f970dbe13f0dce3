// Row record of the DeletedObjects table: one row per deleted configuration row, 4 columns by
// position. The statements select on TableID and Sequence by name; the deleted row's ID is
// column 1 (NULL there names no row: a deletion loader refuses such a row).
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kDeletedObjectsTable[] = "DeletedObjects";

struct CDeletedObjectsRecord {
  LONG m_ObjectID;  // 1 long, nullable: ID of the deleted row
  DBSTATUS m_ObjectIDStatus;
                    // 2 double, nullable: when it was deleted; not read
  LONG m_TableID;   // 3 long: TableID of the row's table
  LONG m_Sequence;  // 4 long: number drawn from the table's "$Del$" counter

  static const DBRecordLayout kLayout;
};
