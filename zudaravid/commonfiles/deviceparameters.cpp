/*
 * Binds the 39 column positions of the DeviceParameters table to fields of
 * CDeviceParametersRecord, leaving columns 2 to 4 unread, and gathers the bindings with the
 * record's size into CDeviceParametersRecord::kLayout.
 */
#include "zudaravid/commonfiles/deviceparameters.h"

namespace {

using R = CDeviceParametersRecord;
// The array fields are bound one element per column: column 9 + k fills m_OptionFlags[k] for k 0
// to 3, columns 15 and 16 fill m_OptionValues[0] and [1], and column 17 + k fills
// m_FunctionFlags[k] for k 0 to 20 (column 25 goes to m_FunctionFlags[8], column 37 to [20]);
// every position from 1 to 39 appears once and in order.
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_UNREAD_COLUMN(2),
    ZV_DB_UNREAD_COLUMN(3),
    ZV_DB_UNREAD_COLUMN(4),
    ZV_DB_COLUMN(R, 5, Long, m_MaxReadCoils),
    ZV_DB_COLUMN(R, 6, Long, m_MaxReadInputs),
    ZV_DB_COLUMN(R, 7, Long, m_MaxReadHoldingRegisters),
    ZV_DB_COLUMN(R, 8, Long, m_MaxReadInputRegisters),
    ZV_DB_COLUMN(R, 9, YesNo, m_OptionFlags[0]),
    ZV_DB_COLUMN(R, 10, YesNo, m_OptionFlags[1]),
    ZV_DB_COLUMN(R, 11, YesNo, m_OptionFlags[2]),
    ZV_DB_COLUMN(R, 12, YesNo, m_OptionFlags[3]),
    ZV_DB_COLUMN(R, 13, Long, m_MaxWriteCoils),
    ZV_DB_COLUMN(R, 14, Long, m_MaxWriteHoldingRegisters),
    ZV_DB_COLUMN(R, 15, Long, m_OptionValues[0]),
    ZV_DB_COLUMN(R, 16, Long, m_OptionValues[1]),
    ZV_DB_COLUMN(R, 17, YesNo, m_FunctionFlags[0]),
    ZV_DB_COLUMN(R, 18, YesNo, m_FunctionFlags[1]),
    ZV_DB_COLUMN(R, 19, YesNo, m_FunctionFlags[2]),
    ZV_DB_COLUMN(R, 20, YesNo, m_FunctionFlags[3]),
    ZV_DB_COLUMN(R, 21, YesNo, m_FunctionFlags[4]),
    ZV_DB_COLUMN(R, 22, YesNo, m_FunctionFlags[5]),
    ZV_DB_COLUMN(R, 23, YesNo, m_FunctionFlags[6]),
    ZV_DB_COLUMN(R, 24, YesNo, m_FunctionFlags[7]),
    ZV_DB_COLUMN(R, 25, YesNo, m_FunctionFlags[8]),
    ZV_DB_COLUMN(R, 26, YesNo, m_FunctionFlags[9]),
    ZV_DB_COLUMN(R, 27, YesNo, m_FunctionFlags[10]),
    ZV_DB_COLUMN(R, 28, YesNo, m_FunctionFlags[11]),
    ZV_DB_COLUMN(R, 29, YesNo, m_FunctionFlags[12]),
    ZV_DB_COLUMN(R, 30, YesNo, m_FunctionFlags[13]),
    ZV_DB_COLUMN(R, 31, YesNo, m_FunctionFlags[14]),
    ZV_DB_COLUMN(R, 32, YesNo, m_FunctionFlags[15]),
    ZV_DB_COLUMN(R, 33, YesNo, m_FunctionFlags[16]),
    ZV_DB_COLUMN(R, 34, YesNo, m_FunctionFlags[17]),
    ZV_DB_COLUMN(R, 35, YesNo, m_FunctionFlags[18]),
    ZV_DB_COLUMN(R, 36, YesNo, m_FunctionFlags[19]),
    ZV_DB_COLUMN(R, 37, YesNo, m_FunctionFlags[20]),
    ZV_DB_COLUMN(R, 38, YesNo, m_WordOrder),
    ZV_DB_COLUMN(R, 39, YesNo, m_ByteSwap),
};

}  // namespace

// constinit builds the layout at compile time, so nothing depends on the order of static
// initialization across files.
constinit const DBRecordLayout CDeviceParametersRecord::kLayout{"CDeviceParametersRecord",
                                                                kColumns, sizeof(R)};
