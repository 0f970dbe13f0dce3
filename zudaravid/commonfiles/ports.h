// Row record of the Ports table: one serial port per row, 14 columns by position.
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kPortsTable[] = "Ports";

struct CPortsRecord {
  LONG m_ID;                         // 1 long: row key
                                     // 2 long: not read
  char m_Name[DBTextBytes(51)];      // 3 text(51): node name
  LONG m_Sequence;                   // 4 long
  BOOL m_BranchFlag;                 // 5 yes/no
  LONG m_TransmissionMode;           // 6 long: 0 ASCII, 1 RTU
  char m_PortName[DBTextBytes(51)];  // 7 text(51): serial device to open
  LONG m_BaudRate;                   // 8 long
  LONG m_DataBits;                   // 9 long: low byte used
  BOOL m_CtsFlowControl;             // 10 yes/no
  BOOL m_ParityCheck;                // 11 yes/no
  LONG m_Parity;                     // 12 long: low byte: 0 none, 1 odd, 2 even, 3 mark, 4 space
  LONG m_RtsControl;                 // 13 long: low byte: 0 disable, 1 enable, 2 handshake,
                                     //    3 toggle
  LONG m_StopBits;                   // 14 long: low byte: 0 one, 1 one and a half, 2 two

  static const DBRecordLayout kLayout;
};
