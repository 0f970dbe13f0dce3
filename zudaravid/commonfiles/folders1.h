// Row record of the Folders table: one folder below a device or another folder, 11 columns by
// position (folder layout: owner and parent folder before the name).
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kFoldersTable[] = "Folders";

struct CFoldersRecord {
  LONG m_ID;                     //  1 long: row key
  LONG m_DeviceID;               //  2 long: ID of the owning device
  LONG m_ParentFolderID;         //  3 long, nullable: NULL: directly below the device
  DBSTATUS m_ParentFolderIDStatus;
  char m_Name[DBTextBytes(51)];  //  4 text(51)
  LONG m_Sequence;               //  5 long
  BOOL m_BranchFlag;             //  6 yes/no
  SHORT m_UseTemplate1;          //  7 short: −1 yes
  LONG m_Template1RootID;        //  8 long, nullable
  DBSTATUS m_Template1RootIDStatus;
  SHORT m_UseTemplate2;          //  9 short: −1 yes
  LONG m_Template2RootID;        // 10 long, nullable
  DBSTATUS m_Template2RootIDStatus;
  LONG m_TemplateBaseAddress;    // 11 long: low 16 bits used

  static const DBRecordLayout kLayout;
};
