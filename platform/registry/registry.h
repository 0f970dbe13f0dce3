// The registry: keys holding typed values, stored in text hive files in the Windows ".reg"
// export syntax (hive.h describes the syntax, hivefile.h the files and how they are written).
// The machine hive holds HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT, the user hive
// HKEY_CURRENT_USER. Hive files: /etc/zudaravid/machine.reg and
// $XDG_CONFIG_HOME/zudaravid/user.reg (default ~/.config/zudaravid/user.reg); ZUDARAVID_REGISTRY
// names one folder that holds both (machine.reg and user.reg). HKEY_CLASSES_ROOT is a root of
// its own in the machine hive: it is not merged with HKEY_CURRENT_USER\Software\Classes.
//
// The calls follow the Win32 registry functions: they return a Win32 error code (ERROR_SUCCESS
// on success), key and value names compare without regard to case, and every call is safe from
// any thread and any process. Each call reads the hive file afresh, so changes made by other
// processes are seen at once; a change is written to disk before the call returns.
//
// Errors every call may return besides those listed with it:
//   ERROR_INVALID_HANDLE     the key is neither a root nor an open handle
//   ERROR_KEY_DELETED        the handle's key has been deleted since it was opened
//   ERROR_BADDB              the hive file has a malformed line; RegLastHiveError() tells
//                            "file:line: what". The file is never written while it is so.
//   ERROR_ACCESS_DENIED      the hive file or its folder may not be read (or, for a change,
//                            written); a change through a handle opened without write rights
//   ERROR_CANTREAD, ERROR_CANTWRITE   other failures to read or save the hive file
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
constexpr LONG ERROR_BAD_PATHNAME = 161;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_BADDB = 1009;
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_KEY_DELETED = 1018;

// Value types. Values of any other type number are kept and handed out as they are.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights. Only read versus write matters: a handle may change its key (set or delete
// values, create subkeys, delete the tree) when it was opened with KEY_SET_VALUE,
// KEY_CREATE_SUB_KEY or DELETE (0x10000) among its rights; the roots always may. Any handle
// may read.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyEx options (every key is stored) and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Key paths are names joined by "\"; an empty (or null) path means the key itself. A path with
// an empty name ("\A", "A\\B", "A\"), a name longer than 255 characters or a name with a line
// break is ERROR_BAD_PATHNAME.

// Opens an existing key. ERROR_FILE_NOT_FOUND when it does not exist; ERROR_INVALID_PARAMETER
// for a null `result`. On failure *result is null.
LONG RegOpenKeyEx(HKEY parent, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
// Opens the key, or creates it and any missing keys above it (that needs a parent handle with
// write rights). *disposition (when not null) tells REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY. `keyClass`, `options` and `security` are ignored.
// ERROR_INVALID_PARAMETER for a null `subKey` or `result`. On failure *result is null.
LONG RegCreateKeyEx(HKEY parent, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                    REGSAM access, void* security, PHKEY result, DWORD* disposition);
// Closes an open handle; closing a root does nothing. ERROR_INVALID_HANDLE for anything else
// (including a handle already closed).
LONG RegCloseKey(HKEY key);
// A null or empty name is the key's default value. `data` may be null to ask for the size; a
// too small buffer gives ERROR_MORE_DATA with the needed size in *dataSize. The bytes are the
// stored ones (strings as UTF-16 with their terminator). ERROR_FILE_NOT_FOUND when there is no
// such value; ERROR_INVALID_PARAMETER for `data` without `dataSize`.
LONG RegQueryValueEx(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                     DWORD* dataSize);
// Creates or replaces a value; the bytes are stored as given, of any type. A REG_SZ that is
// not a terminated string without line breaks is stored all the same (written as hex(1)).
// ERROR_INVALID_PARAMETER for null `data` with a non-zero size, or a name longer than 16383
// characters or with a line break.
LONG RegSetValueEx(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                   DWORD dataSize);
// ERROR_FILE_NOT_FOUND when there is no such value.
LONG RegDeleteValue(HKEY key, LPCWSTR valueName);
// Deletes the subkey with all its subkeys and values; with a null or empty `subKey`, deletes
// the subkeys and values of `key` itself and keeps the key, except for a predefined root
// (ERROR_ACCESS_DENIED: the whole hive would go). ERROR_FILE_NOT_FOUND when the subkey does not
// exist.
LONG RegDeleteTree(HKEY key, LPCWSTR subKey);
// The name of the subkey at `index` (subkeys in case-blind alphabetical order). On input
// *nameLength is the buffer size in characters; on output the name's length without the
// terminator, also when the buffer is too small (ERROR_MORE_DATA). A non-null `keyClass` gets
// an empty string; `lastWriteTime` gets the hive file's modification time.
// ERROR_NO_MORE_ITEMS past the last subkey; ERROR_INVALID_PARAMETER for a null `name` or
// `nameLength`.
LONG RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved,
                  LPWSTR keyClass, DWORD* classLength, FILETIME* lastWriteTime);
// The value at `index` (values in order of creation): its name as in RegEnumKeyEx (the default
// value has an empty name), its type and data as in RegQueryValueEx.
// ERROR_NO_MORE_ITEMS past the last value; ERROR_MORE_DATA when either buffer is too small.
LONG RegEnumValue(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved,
                  DWORD* type, BYTE* data, DWORD* dataSize);

// Convenience readers for settings: true when the value exists with the right type, REG_DWORD
// of 4 bytes or REG_SZ; anything else (no key, no value, another type, an unreadable hive)
// reads as missing and leaves *value untouched. A REG_SZ ends at its first terminator.
bool RegReadDword(HKEY root, WStringView subKey, WStringView valueName, DWORD* value);
bool RegReadString(HKEY root, WStringView subKey, WStringView valueName, WString* value);

// The hive files in use (resolved from the environment at each call). The user hive path is
// empty when the user has no home folder; that hive then reads empty and cannot be written.
std::string MachineHivePath();
std::string UserHivePath();

// The problem the calling thread met in its last registry call that read or wrote a hive
// ("file:line: what" for a malformed line, "file: what" for a failed read or write); empty when
// that call met none.
std::string RegLastHiveError();
