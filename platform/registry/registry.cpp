#include "platform/registry/registry.h"
bool RegReadDword(HKEY, WStringView, WStringView, DWORD*) { return false; }
bool RegReadString(HKEY, WStringView, WStringView, WString*) { return false; }
