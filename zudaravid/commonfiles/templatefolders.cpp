/*
 * Binds the columns of the template root and template folder tables, by position, to the fields of
 * their row records. Each record gets a layout made of its name, its column list and its size.
 */
#include "zudaravid/commonfiles/templatefolders.h"

namespace {

// Columns 2 and 5 stay in the list as unread entries, and the record has no fields for them.
constexpr DBColumnBinding kRootColumns[] = {
    ZV_DB_COLUMN(CTemplateRootsRecord, 1, Long, m_ID),
    ZV_DB_UNREAD_COLUMN(2),
    ZV_DB_COLUMN(CTemplateRootsRecord, 3, Text, m_Name),
    ZV_DB_COLUMN(CTemplateRootsRecord, 4, Long, m_Sequence),
    ZV_DB_UNREAD_COLUMN(5),
};

// All six columns are bound, in table order.
constexpr DBColumnBinding kFolderColumns[] = {
    ZV_DB_COLUMN(CTemplateFoldersRecord, 1, Long, m_ID),
    ZV_DB_COLUMN(CTemplateFoldersRecord, 2, Long, m_TemplateRootID),
    ZV_DB_COLUMN(CTemplateFoldersRecord, 3, Long, m_ParentFolderID),
    ZV_DB_COLUMN(CTemplateFoldersRecord, 4, Text, m_Name),
    ZV_DB_COLUMN(CTemplateFoldersRecord, 5, Long, m_Sequence),
    ZV_DB_COLUMN(CTemplateFoldersRecord, 6, YesNo, m_BranchFlag),
};

}  // namespace

// Being constinit, both layouts are initialized statically, before any dynamic initialization
// could read rows with them.
constinit const DBRecordLayout CTemplateRootsRecord::kLayout{"CTemplateRootsRecord", kRootColumns,
                                                             sizeof(CTemplateRootsRecord)};
constinit const DBRecordLayout CTemplateFoldersRecord::kLayout{
    "CTemplateFoldersRecord", kFolderColumns, sizeof(CTemplateFoldersRecord)};
