// Initialisation strings ("Provider=...;Data Source=...;...") and data link files that hold one.
//
// Syntax of an initialisation string: properties "key=value" separated by ";". Keys are
// case-insensitive and trimmed; "==" in a key stands for "=". A value is trimmed, or quoted with
// " or ' to keep spaces, ";" and "=", a doubled quote standing for the quote itself. Empty
// pairs are skipped; when a key repeats, the last value wins.
//
// Property values can carry secrets (a database password): nothing here traces a value.
#pragma once

#include <vector>

#include "platform/com/hresult.h"
#include "platform/com/olestr.h"

struct DBProperty {
  WString key;    // as written, trimmed
  WString value;  // unquoted
};

// Parses `text` into its properties in order of appearance. E_INVALIDARG (with a trace that
// names the position, never a value) for a pair without "=", an empty key, an unterminated
// quote, or text after a closing quote.
[[nodiscard]] HRESULT ParseConnectionString(WStringView text, std::vector<DBProperty>* properties);

// The value of the last property named `key` (case-insensitive), or nullptr.
const WString* FindProperty(const std::vector<DBProperty>& properties, WStringView key);

// Reads the initialisation string of a data link file: the file starts with the line "[oledb]"
// (case-insensitive), then comment lines beginning with ";", then the string on the next line.
// The file is UTF-16LE with its byte order mark, or UTF-8 (with or without one).
// Errors: STG_E_FILENOTFOUND, STG_E_ACCESSDENIED, E_FAIL for another read error or a file larger
// than 64 KiB, E_INVALIDARG for a file that is not a data link file; each with a trace.
[[nodiscard]] HRESULT LoadStringFromStorage(WStringView fileName, WString* initString);
