// Row record of the Conversions table: one scaling conversion per row, 12 columns by position.
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kConversionsTable[] = "Conversions";

struct CConversionsRecord {
  LONG m_ID;                     //  1 long: row key, referred to by data items
                                 //  2 long: not read
  char m_Name[DBTextBytes(51)];  //  3 text(51)
                                 //  4 long (Sequence): not read
  LONG m_ConversionType;         //  5 long: 0 none, 1 linear, 2 square root
  double m_EULow;                //  6 double
  double m_EUHigh;               //  7 double
  double m_RawLow;               //  8 double
  double m_RawHigh;              //  9 double
  LONG m_ClampingMode;           // 10 long: 0 none, 1 clamp to the EU range,
                                 //    2 clamp to the clamp limits
  double m_ClampLow;             // 11 double
  double m_ClampHigh;            // 12 double

  static const DBRecordLayout kLayout;
};
