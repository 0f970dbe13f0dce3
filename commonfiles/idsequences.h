// Row record of the IDSequences table: one named counter per row, 2 columns by position.
// "$" + a table name counts the writes of that table, "$Del$" + a table name its deletions;
// m_ID is the next number to hand out, so the last one handed out is m_ID − 1.
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kIDSequencesTable[] = "IDSequences";

struct CIDSequencesRecord {
  char m_SeqName[DBTextBytes(51)];  // 1 text(51)
  LONG m_ID;                        // 2 long

  static const DBRecordLayout kLayout;
};
