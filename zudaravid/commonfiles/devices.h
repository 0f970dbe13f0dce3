// Row record of the Devices table: one slave device per row, 19 columns by position.
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kDevicesTable[] = "Devices";

struct CDevicesRecord {
  LONG m_ID;                     //  1 long: row key
  LONG m_PortID;                 //  2 long: ID of the parent port
  char m_Name[DBTextBytes(51)];  //  3 text(51)
  LONG m_Sequence;               //  4 long
  BOOL m_BranchFlag;             //  5 yes/no
  LONG m_StationAddress;         //  6 long: low byte used
  LONG m_DeviceType;             //  7 long: built-in profile key; 0: the parameter set applies
  LONG m_ParameterSetID;         //  8 long, nullable: ID of a DeviceParameters row
  DBSTATUS m_ParameterSetIDStatus;
  LONG m_ResponseTimeout;        //  9 long: ms
  LONG m_WriteTimeout;           // 10 long: ms
  LONG m_TimeoutsToSuspend;      // 11 long
  LONG m_SuspendPeriod;          // 12 long: ms
  LONG m_MaxBitGap;              // 13 long: low 16 bits used
  LONG m_MaxRegisterGap;         // 14 long: low 16 bits used
  SHORT m_UseTemplate1;          // 15 short: −1 yes (1 is not yes)
  LONG m_Template1RootID;        // 16 long: ID of a Template1FoldersRoot row; 0: none
  SHORT m_UseTemplate2;          // 17 short: −1 yes
  LONG m_Template2RootID;        // 18 long: ID of a Template2FoldersRoot row; 0: none
  LONG m_TemplateBaseAddress;    // 19 long: low 16 bits used

  static const DBRecordLayout kLayout;
};
