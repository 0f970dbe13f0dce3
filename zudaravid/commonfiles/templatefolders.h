// Row records of the template tables: template roots (Template1FoldersRoot and
// Template2FoldersRoot, 5 columns) and template folders (Template1Folders and Template2Folders,
// 6 columns, folder layout), by position.
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kTemplate1FoldersRootTable[] = "Template1FoldersRoot";
inline constexpr char kTemplate2FoldersRootTable[] = "Template2FoldersRoot";
inline constexpr char kTemplate1FoldersTable[] = "Template1Folders";
inline constexpr char kTemplate2FoldersTable[] = "Template2Folders";

struct CTemplateRootsRecord {
  LONG m_ID;                     // 1 long: row key; the template is registered under (table, ID)
                                 // 2 long: not read
  char m_Name[DBTextBytes(51)];  // 3 text(51)
  LONG m_Sequence;               // 4 long
                                 // 5 text(256) (description): not read

  static const DBRecordLayout kLayout;
};

struct CTemplateFoldersRecord {
  LONG m_ID;                     // 1 long: row key
  LONG m_TemplateRootID;         // 2 long: ID of the root row of the same template
  LONG m_ParentFolderID;         // 3 long: parent folder inside the template; 0: the root
  char m_Name[DBTextBytes(51)];  // 4 text(51)
  LONG m_Sequence;               // 5 long
  BOOL m_BranchFlag;             // 6 yes/no

  static const DBRecordLayout kLayout;
};
