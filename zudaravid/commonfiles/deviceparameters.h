// Row record of the DeviceParameters table: one device parameter set per row, 39 columns by
// position. Yes/no columns read as −1 (true) or 0, as the parameter set keeps them.
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kDeviceParametersTable[] = "DeviceParameters";

struct CDeviceParametersRecord {
  LONG m_ID;                        //  1 long: row key, referred to by devices
                                    //  2 long: not read
                                    //  3 text(51) (name): not read
                                    //  4 long (Sequence): not read
  LONG m_MaxReadCoils;              //  5 long: limit 1
  LONG m_MaxReadInputs;             //  6 long: limit 2
  LONG m_MaxReadHoldingRegisters;   //  7 long: limit 3
  LONG m_MaxReadInputRegisters;     //  8 long: limit 4
  BOOL m_OptionFlags[4];            //  9-12 yes/no: limits 5 to 8
  LONG m_MaxWriteCoils;             // 13 long: limit 9
  LONG m_MaxWriteHoldingRegisters;  // 14 long: limit 10
  LONG m_OptionValues[2];           // 15, 16 long: limits 11 and 12
  BOOL m_FunctionFlags[21];         // 17-37 yes/no: function flags 1 to 21
  BOOL m_WordOrder;                 // 38 yes/no: parameter flag 1
  BOOL m_ByteSwap;                  // 39 yes/no: parameter flag 2

  static const DBRecordLayout kLayout;
};
