// Row record of the SimulationSignals table: one simulation signal per row, 11 columns by
// position. Which parameters a signal type uses: offset and amplitude from type 2, period and
// phase from type 3, split for types 5 and 6, steps for type 7.
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kSimulationSignalsTable[] = "SimulationSignals";

struct CSimulationSignalsRecord {
  LONG m_ID;                     //  1 long: row key, referred to by data items
                                 //  2 long: not read
  char m_Name[DBTextBytes(51)];  //  3 text(51)
                                 //  4 long (Sequence): not read
  LONG m_SignalType;             //  5 long: 0 read count, 1 write count, 2 random, 3 ramp,
                                 //    4 sine, 5 square, 6 triangle, 7 step
  double m_Offset;               //  6 double: B
  double m_Amplitude;            //  7 double: A
  double m_Period;               //  8 double: P, seconds
  double m_Phase;                //  9 double: phi
  double m_Split;                // 10 double: D, a fraction of the period
  LONG m_Steps;                  // 11 long: N

  static const DBRecordLayout kLayout;
};
