/*
 * Binds the SimulationSignals columns, 1 to 11 by position, to CSimulationSignalsRecord as its
 * layout.
 */
#include "commonfiles/signals.h"


namespace {

using R = CSimulationSignalsRecord;
// Every parameter column is bound whatever the signal type; columns 2 and 4 stay unread.
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_UNREAD_COLUMN(2),
    ZV_DB_COLUMN(R, 3, Text, m_Name),
    ZV_DB_UNREAD_COLUMN(4),
    ZV_DB_COLUMN(R, 5, Long, m_SignalType),
    ZV_DB_COLUMN(R, 6, Double, m_Offset),
    ZV_DB_COLUMN(R, 7, Double, m_Amplitude),
    ZV_DB_COLUMN(R, 8, Double, m_Period),
    ZV_DB_COLUMN(R, 9, Double, m_Phase),
    ZV_DB_COLUMN(R, 10, Double, m_Split),
    ZV_DB_COLUMN(R, 11, Long, m_Steps),
};

}  // namespace

constinit const DBRecordLayout CSimulationSignalsRecord::kLayout{
    "CSimulationSignalsRecord", kColumns, sizeof(R)};
