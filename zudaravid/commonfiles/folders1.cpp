/*
 * Binds the 11 column positions of the Folders table to fields of CFoldersRecord and gathers them
 * with the record's size into CFoldersRecord::kLayout.
 */
#include "zudaravid/commonfiles/folders1.h"

namespace {

using R = CFoldersRecord;
// Columns 3, 8 and 10 are nullable and each fill a status field; columns 7 and 9 are bound as
// Short.
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_COLUMN(R, 2, Long, m_DeviceID),
    ZV_DB_NULLABLE_COLUMN(R, 3, Long, m_ParentFolderID, m_ParentFolderIDStatus),
    ZV_DB_COLUMN(R, 4, Text, m_Name),
    ZV_DB_COLUMN(R, 5, Long, m_Sequence),
    ZV_DB_COLUMN(R, 6, YesNo, m_BranchFlag),
    ZV_DB_COLUMN(R, 7, Short, m_UseTemplate1),
    ZV_DB_NULLABLE_COLUMN(R, 8, Long, m_Template1RootID, m_Template1RootIDStatus),
    ZV_DB_COLUMN(R, 9, Short, m_UseTemplate2),
    ZV_DB_NULLABLE_COLUMN(R, 10, Long, m_Template2RootID, m_Template2RootIDStatus),
    ZV_DB_COLUMN(R, 11, Long, m_TemplateBaseAddress),
};

}  // namespace

// constinit makes this a compile-time constant.
constinit const DBRecordLayout CFoldersRecord::kLayout{"CFoldersRecord", kColumns, sizeof(R)};
