// Row record of the DigitalAlarmDefinitions table: one digital alarm definition per row,
// 12 columns by position. Columns 5 to 9 and 12 belong to the definition as a whole; the alarm
// definition gives them their roles (normal state, acknowledgement, description, ...), so the
// fields are named by position.
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kDigitalAlarmDefinitionsTable[] = "DigitalAlarmDefinitions";

struct CDigitalAlarmDefinitionsRecord {
  LONG m_ID;                                 //  1 long: row key, referred to by data items
                                             //  2 long: not read
  char m_Name[DBTextBytes(51)];              //  3 text(51)
                                             //  4 long (Sequence): not read
  double m_DefinitionValue5;                 //  5 double
  BOOL m_DefinitionFlag6;                    //  6 yes/no
  char m_DefinitionText7[DBTextBytes(256)];  //  7 text(256)
  BOOL m_DefinitionFlag8;                    //  8 yes/no
  BOOL m_DefinitionFlag9;                    //  9 yes/no
  char m_Message[DBTextBytes(256)];          // 10 text(256)
  LONG m_Severity;                           // 11 long
  BOOL m_DefinitionFlag12;                   // 12 yes/no

  static const DBRecordLayout kLayout;
};
