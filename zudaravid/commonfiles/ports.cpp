/*
 * Binds the 14 column positions of the Ports table to fields of CPortsRecord, leaving column 2
 * unread, and gathers them with the record's size into CPortsRecord::kLayout.
 */
#include "zudaravid/commonfiles/ports.h"

namespace {

using R = CPortsRecord;
// The unread entry for column 2 keeps columns 3 to 14 in their positions; no column here is
// nullable.
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_UNREAD_COLUMN(2),
    ZV_DB_COLUMN(R, 3, Text, m_Name),
    ZV_DB_COLUMN(R, 4, Long, m_Sequence),
    ZV_DB_COLUMN(R, 5, YesNo, m_BranchFlag),
    ZV_DB_COLUMN(R, 6, Long, m_TransmissionMode),
    ZV_DB_COLUMN(R, 7, Text, m_PortName),
    ZV_DB_COLUMN(R, 8, Long, m_BaudRate),
    ZV_DB_COLUMN(R, 9, Long, m_DataBits),
    ZV_DB_COLUMN(R, 10, YesNo, m_CtsFlowControl),
    ZV_DB_COLUMN(R, 11, YesNo, m_ParityCheck),
    ZV_DB_COLUMN(R, 12, Long, m_Parity),
    ZV_DB_COLUMN(R, 13, Long, m_RtsControl),
    ZV_DB_COLUMN(R, 14, Long, m_StopBits),
};

}  // namespace

// constinit makes this a compile-time constant.
constinit const DBRecordLayout CPortsRecord::kLayout{"CPortsRecord", kColumns, sizeof(R)};
