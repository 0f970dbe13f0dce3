// A hive in memory, and its text form: the Windows ".reg" export syntax.
//
// Text form (what ParseHive reads):
//
//   Windows Registry Editor Version 5.00        first non-blank line; or "REGEDIT4"
//   ; a comment                                 kept with the key or value that follows it
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Orvane]        a key (created with every key above it);
//                                               HKLM, HKCR and HKCU are accepted as roots too
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Old]          deletes that key with its subkeys
//   "DormantTime"=dword:000927c0                REG_DWORD, 1 to 8 hexadecimal digits
//   "FileName"="C:\\Data\\x.mdb"                REG_SZ; only \\ and \" are escapes
//   @="default"                                 the key's default (unnamed) value
//   "Path"=hex(2):25,00,00,00                   REG_EXPAND_SZ as UTF-16LE bytes, terminator
//   "List"=hex(7):61,00,00,00,00,00             REG_MULTI_SZ as UTF-16LE bytes
//   "Blob"=hex:01,02,\                          REG_BINARY; ",\" continues the list on the
//     03                                        next line
//   "Other"=hex(b):01,00,00,00,00,00,00,00      any other type by its number, bytes as they are
//   "Gone"=-                                    deletes the value
//
// Lines end with CRLF or LF. The file is applied from top to bottom, as an import would be.
// In a "REGEDIT4" file the hex bytes of string types (hex(1), hex(2), hex(7)) are single-byte
// characters of the process code page (Windows-1252) and are widened on reading.
//
// Byte encodings: UTF-16LE with BOM (as the Windows registry editor exports), UTF-8 with or
// without BOM; a file without BOM that is not valid UTF-8 is read as Windows-1252. A hive is
// written back in the encoding and line ending it was read in; a new hive, and one read from
// Windows-1252 text, is written as UTF-8 with LF line ends. A written hive always carries the
// "Windows Registry Editor Version 5.00" header.
//
// In memory a value keeps its Win32 form: a type number and the bytes RegQueryValueEx hands
// out (strings as UTF-16LE with their terminator).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/filetime.h"
#include "platform/com/olestr.h"
#include "platform/com/types.h"

enum class RegRoot { ClassesRoot, CurrentUser, LocalMachine };

// The machine hive holds HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT; the user hive
// HKEY_CURRENT_USER.
enum class HiveKind { Machine, User };

HiveKind HiveOf(RegRoot root);
// "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE".
const char16_t* RootName(RegRoot root);

struct HiveValue {
  WString name;  // empty for the default value
  DWORD type = 0;
  std::vector<BYTE> data;
  std::vector<WString> comments;  // comment lines written before the value
};

struct HiveKey {
  WString name;
  std::vector<WString> comments;  // comment lines written before the key's header
  std::vector<HiveValue> values;  // in order of creation, as the registry enumerates them
  std::vector<HiveKey> subkeys;   // sorted by name without regard to case

  HiveValue* FindValue(WStringView valueName);
  const HiveValue* FindValue(WStringView valueName) const;
  HiveKey* FindSubkey(WStringView keyName);
  const HiveKey* FindSubkey(WStringView keyName) const;
  // The subkey of that name, added (in sorted place) when missing.
  HiveKey& AddSubkey(WStringView keyName);
  // False when there is no such subkey.
  bool RemoveSubkey(WStringView keyName);
  bool RemoveValue(WStringView valueName);
};

// How a hive file was stored, so that a rewrite keeps it.
enum class HiveEncoding { Utf8, Utf8Bom, Utf16LeBom };

struct Hive {
  HiveKind kind = HiveKind::Machine;
  // One top-level key per root of the hive's kind, named by RootName.
  std::vector<HiveKey> roots;
  std::vector<WString> trailingComments;  // comment lines after the last key or value
  HiveEncoding encoding = HiveEncoding::Utf8;
  bool crlf = false;
  FILETIME modified{};  // the file's modification time (zero for a hive without file)

  explicit Hive(HiveKind hiveKind);
  HiveKey& Root(RegRoot root);
  const HiveKey& Root(RegRoot root) const;
};

// Names compare without regard to case.
bool SameName(WStringView a, WStringView b);

// Key and value names the text form can carry: no line breaks and no NUL. Key names also
// exclude "\" and are 1 to 255 characters.
bool IsValidKeyName(WStringView name);
bool IsValidValueName(WStringView name);

// Reads a hive from the bytes of its file. On a malformed line answers false with
// *error = "<fileName>:<line>: <what>"; *hive then holds what was read before the fault.
bool ParseHive(std::string_view bytes, const std::string& fileName, Hive* hive,
               std::string* error);
// The bytes of a hive file, in the hive's encoding and line ending.
std::string SerializeHive(const Hive& hive);
