/*
 * Binds all 19 column positions of the Devices table to fields of CDevicesRecord and gathers them
 * with the record's size into CDevicesRecord::kLayout.
 */
#include "zudaravid/commonfiles/devices.h"

namespace {

using R = CDevicesRecord;
// No column is unread; column 8 is the only nullable one and takes a status field, and columns 15
// and 17 are bound as Short to match their SHORT fields.
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_COLUMN(R, 2, Long, m_PortID),
    ZV_DB_COLUMN(R, 3, Text, m_Name),
    ZV_DB_COLUMN(R, 4, Long, m_Sequence),
    ZV_DB_COLUMN(R, 5, YesNo, m_BranchFlag),
    ZV_DB_COLUMN(R, 6, Long, m_StationAddress),
    ZV_DB_COLUMN(R, 7, Long, m_DeviceType),
    ZV_DB_NULLABLE_COLUMN(R, 8, Long, m_ParameterSetID, m_ParameterSetIDStatus),
    ZV_DB_COLUMN(R, 9, Long, m_ResponseTimeout),
    ZV_DB_COLUMN(R, 10, Long, m_WriteTimeout),
    ZV_DB_COLUMN(R, 11, Long, m_TimeoutsToSuspend),
    ZV_DB_COLUMN(R, 12, Long, m_SuspendPeriod),
    ZV_DB_COLUMN(R, 13, Long, m_MaxBitGap),
    ZV_DB_COLUMN(R, 14, Long, m_MaxRegisterGap),
    ZV_DB_COLUMN(R, 15, Short, m_UseTemplate1),
    ZV_DB_COLUMN(R, 16, Long, m_Template1RootID),
    ZV_DB_COLUMN(R, 17, Short, m_UseTemplate2),
    ZV_DB_COLUMN(R, 18, Long, m_Template2RootID),
    ZV_DB_COLUMN(R, 19, Long, m_TemplateBaseAddress),
};

}  // namespace

// constinit makes this a compile-time constant.
constinit const DBRecordLayout CDevicesRecord::kLayout{"CDevicesRecord", kColumns, sizeof(R)};
