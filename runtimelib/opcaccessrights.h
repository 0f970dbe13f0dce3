// OPC access rights of an item: a bit mask, bit 0 readable and bit 1 writeable (the published
// values). A data item reports them as its "AccessRights" property and writes are refused to
// items without OPC_WRITEABLE.
#pragma once

#include "platform/com/types.h"

constexpr DWORD OPC_READABLE = 0x1;
constexpr DWORD OPC_WRITEABLE = 0x2;
