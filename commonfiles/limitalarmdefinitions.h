// Row record of the LimitAlarmDefinitions table: one limit alarm definition per row, 28 columns
// by position. Columns 5 to 8 belong to the definition as a whole (the alarm definition gives them
// their roles, so they are named by position); columns 9 to 28 are the four sub-conditions,
// five columns each.
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kLimitAlarmDefinitionsTable[] = "LimitAlarmDefinitions";

// Sub-condition indexes, in column order.
enum LimitSubCondition { kLoLo = 0, kLo = 1, kHi = 2, kHiHi = 3 };

struct CLimitSubConditionColumns {
  BOOL m_Enabled;                    // yes/no
  double m_Limit;                    // double
  char m_Message[DBTextBytes(256)];  // text(256)
  LONG m_Severity;                   // long
  BOOL m_AcknowledgeRequired;        // yes/no
};

struct CLimitAlarmDefinitionsRecord {
  LONG m_ID;                                 //  1 long: row key, referred to by data items
                                             //  2 long: not read
  char m_Name[DBTextBytes(51)];              //  3 text(51)
                                             //  4 long (Sequence): not read
  double m_DefinitionValue5;                 //  5 double
  BOOL m_DefinitionFlag6;                    //  6 yes/no
  char m_DefinitionText7[DBTextBytes(256)];  //  7 text(256)
  double m_DefinitionValue8;                 //  8 double
  // 9-13 "LO_LO", 14-18 "LO", 19-23 "HI", 24-28 "HI_HI"
  CLimitSubConditionColumns m_SubConditions[4];

  static const DBRecordLayout kLayout;
};
