// The registry: keys holding typed values, stored in text hive files in the Windows ".reg"
// export syntax. The machine hive holds HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT, the user hive
// HKEY_CURRENT_USER. Hive folders: /etc/zudaravid (machine) and $XDG_CONFIG_HOME/zudaravid
// (user, default ~/.config/zudaravid); ZUDARAVID_REGISTRY names one folder that holds both.
//
// The calls follow the Win32 registry functions: they return a Win32 error code (ERROR_SUCCESS
// on success) and key and value names compare without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/filetime.h"
#include "platform/com/olestr.h"
#include "platform/com/types.h"

struct RegistryKey;
using HKEY = RegistryKey*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

// Predefined roots (their values as published).
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002)))

// Win32 error codes used by the registry and the serial calls.
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_OUTOFMEMORY = 14;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_CANTWRITE = 1013;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

// Access rights (accepted and ignored beyond read versus write).
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

LONG RegOpenKeyEx(HKEY parent, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
// Opens or creates the key and any missing keys above it.
LONG RegCreateKeyEx(HKEY parent, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                    REGSAM access, void* security, PHKEY result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// Win32 contract: `data` may be null to ask for the size; a too small buffer gives
// ERROR_MORE_DATA with the needed size in *dataSize. Strings are UTF-16 with terminator.
LONG RegQueryValueEx(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                     DWORD* dataSize);
LONG RegSetValueEx(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                   DWORD dataSize);
LONG RegDeleteValue(HKEY key, LPCWSTR valueName);
// Deletes the key with all its subkeys and values.
LONG RegDeleteTree(HKEY key, LPCWSTR subKey);
LONG RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved,
                  LPWSTR keyClass, DWORD* classLength, FILETIME* lastWriteTime);
LONG RegEnumValue(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved,
                  DWORD* type, BYTE* data, DWORD* dataSize);

// Convenience readers for settings: true when the value exists with the right type (a value of
// another type reads as missing).
bool RegReadDword(HKEY root, WStringView subKey, WStringView valueName, DWORD* value);
bool RegReadString(HKEY root, WStringView subKey, WStringView valueName, WString* value);

// The hive files in use (resolved from the environment at each call).
std::string MachineHivePath();
std::string UserHivePath();

// The last problem met while loading a hive ("file:line: message"), empty when none.
std::string RegLastHiveError();
