// Row record of the TableIDs table: one configuration table per row, 2 columns by position.
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kTableIDsTable[] = "TableIDs";

struct CTableIDsRecord {
  LONG m_TableID;                     // 1 long
  char m_TableName[DBTextBytes(51)];  // 2 text(51)

  static const DBRecordLayout kLayout;
};
