// OPC quality words as the published OPC Data Access headers define them. The low byte carries
// the quality (bits 7-6), its substatus (bits 5-2) and the limit (bits 1-0).
#pragma once

#include "platform/com/types.h"

constexpr WORD OPC_QUALITY_BAD = 0x00;
constexpr WORD OPC_QUALITY_CONFIG_ERROR = 0x04;
constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
constexpr WORD OPC_QUALITY_GOOD = 0xC0;
constexpr WORD OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;
