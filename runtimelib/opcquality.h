// OPC quality words (the published values): the top two bits give the status (0xC0 good, 0x40
// uncertain, 0x00 bad), the next four the substatus.
#pragma once

#include "platform/com/types.h"

constexpr WORD OPC_QUALITY_GOOD = 0xC0;
constexpr WORD OPC_QUALITY_BAD = 0x00;
constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
constexpr WORD OPC_QUALITY_CONFIG_ERROR = 0x04;
constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
constexpr WORD OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;
