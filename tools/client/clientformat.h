// How the client writes what it got from the server: values, qualities, times and result codes,
// as plain text for a person and as JSON for scripts.
//
// JSON: one object per line, built with JsonObject. Values keep their kind: numbers are JSON
// numbers (a NaN or an infinity is null, JSON has no such numbers), booleans true/false, texts
// strings, arrays JSON arrays of their elements, and CY, DECIMAL and DATE strings (a currency or
// decimal as its exact digits, a date as an ISO 8601 UTC time), so that no digit is lost to a
// reader's floating point. Empty and null values are null.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/filetime.h"
#include "platform/com/variant.h"

namespace zvclient {

// `text` as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// A JSON object written member by member, in the order they are added.
class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view text);
  JsonObject& Add(std::string_view key, const char* text) { return Add(key, std::string_view(text)); }
  JsonObject& Add(std::string_view key, long long number);
  JsonObject& Add(std::string_view key, bool flag);
  // `json` is already JSON (a number, null, an array, an object).
  JsonObject& AddRaw(std::string_view key, std::string_view json);
  std::string Text() const { return "{" + m_Members + "}"; }

 private:
  void Key(std::string_view key);
  std::string m_Members;
};

// A value as JSON (see above).
std::string ValueToJson(const VARIANT& value);
// A value as a person reads it: numbers as in JSON, texts as they are, booleans true/false,
// arrays as [a, b, c] with texts quoted inside, dates as ISO 8601 UTC, nothing for empty.
std::string ValueToText(const VARIANT& value);

// A time as ISO 8601 UTC with milliseconds ("2026-12-13T12:43:17.120Z").
std::string IsoTime(const FILETIME& time);
// A time as JSON: its ISO string, or null for the zero time (no time).
std::string TimeToJson(const FILETIME& time);

// A quality word as text: its status with the substatus and limit when they are not plain
// ("Good", "Bad, Comm Failure", "Uncertain, Last Usable Value, Low").
std::string QualityText(WORD quality);

// A result code as the JSON and the tables show it: "0x%08x".
std::string HexCode(long code);

// A VARTYPE's name ("I2", "R8", "BSTR", "R4[]" for an array of R4); its number when it has none.
std::string VarTypeName(VARTYPE vt);
// Parses a type as --type takes it: a name of VarTypeName (any letter case, "VT_" before it
// allowed, "[]" after it for an array) or a number. False when it names no value type.
bool ParseVarType(std::string_view text, VARTYPE* vt);

}  // namespace zvclient
