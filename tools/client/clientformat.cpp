/*
 * Turns server data into the client's output: VARIANT values as JSON or plain text, FILETIMEs as
 * ISO 8601 UTC, OPC quality words, result codes and VARTYPE names, plus a small JSON object
 * writer. Value formats one-dimensional arrays element by element through Scalar, which dispatches
 * on the VARTYPE. The one kTypes table serves both VarTypeName and ParseVarType, so a printed name
 * reads back through the other. JsonString is the only escaping step for every quoted text,
 * JsonObject's keys included.
 */
#include "tools/client/clientformat.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/com/olestr.h"
#include "platform/com/vardate.h"
#include "runtimelib/opcda.h"

namespace zvclient {

namespace {

// The shortest text that reads back as the same number (JSON's number syntax); empty for a NaN
// or an infinity.
template <typename Float>
std::string FloatText(Float value) {
  if (!std::isfinite(value)) return {};
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// A value converted to text by the server's own conversion rules (exact for CY and DECIMAL).
std::string ConvertedText(const VARIANT& value) {
  ComVariant text;
  if (FAILED(VariantChangeType(text.GetAddress(), &value, 0, VT_BSTR))) return "?";
  return WideToUtf8(BStrView(text.Get().bstrVal));
}

std::string DateText(DATE date) {
  FILETIME time;
  // A DATE that fits a FILETIME prints as ISO UTC like every other time; one outside that range
  // falls back to DateToText, and to "?" when neither works.
  if (SUCCEEDED(VariantTimeToFileTime(date, &time))) return IsoTime(time);
  std::string text;
  return SUCCEEDED(DateToText(date, &text)) ? text : "?";
}

enum class Style { Json, Text };

// A scalar value; `quoteText` puts texts in JSON quotes (JSON, and text inside an array).
std::string Scalar(const VARIANT& value, Style style, bool quoteText) {
  auto quoted = [&](const std::string& text) { return quoteText ? JsonString(text) : text; };
  // In text style an empty or null value prints as nothing; in JSON as null.
  const std::string null = style == Style::Json ? "null" : "";
  switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL: return null;
    // Cast so the signed char prints as a number, not as a character.
    case VT_I1: return std::to_string(static_cast<int>(value.cVal));
    case VT_UI1: return std::to_string(value.bVal);
    case VT_I2: return std::to_string(value.iVal);
    case VT_UI2: return std::to_string(value.uiVal);
    case VT_I4: return std::to_string(value.lVal);
    case VT_UI4: return std::to_string(value.ulVal);
    case VT_INT: return std::to_string(value.intVal);
    case VT_UINT: return std::to_string(value.uintVal);
    case VT_R4: {
      const std::string text = FloatText(value.fltVal);
      // A NaN or infinity has no JSON form: JSON gets null, text gets std::to_string's spelling
      // ("nan", "inf").
      return !text.empty() ? text : style == Style::Json ? "null" : std::to_string(value.fltVal);
    }
    case VT_R8: {
      const std::string text = FloatText(value.dblVal);
      return !text.empty() ? text : style == Style::Json ? "null" : std::to_string(value.dblVal);
    }
    // Any nonzero VARIANT_BOOL counts as true, not only VARIANT_TRUE.
    case VT_BOOL: return value.boolVal != 0 ? "true" : "false";
    case VT_BSTR: return quoted(WideToUtf8(BStrView(value.bstrVal)));
    case VT_CY:
    case VT_DECIMAL: return quoted(ConvertedText(value));
    case VT_DATE: return quoted(DateText(value.date));
    case VT_ERROR: return quoted(HexCode(value.scode));
    default: return quoted("?");
  }
}

std::string Value(const VARIANT& value, Style style) {
  // A scalar is quoted only in JSON style, so in text a string prints bare.
  if ((value.vt & VT_ARRAY) == 0) return Scalar(value, style, style == Style::Json);
  SAFEARRAY* array = value.parray;
  LONG low = 0, high = -1;
  // Only the first dimension's bounds are read; a null array or a failed bound query gives null in
  // JSON and nothing in text.
  if (array == nullptr || FAILED(SafeArrayGetLBound(array, 1, &low)) ||
      FAILED(SafeArrayGetUBound(array, 1, &high))) {
    return style == Style::Json ? "null" : "";
  }
  std::string text = "[";
  for (LONG i = low; i <= high; ++i) {
    // JSON separates with a bare comma, text with ", "; the elements are JSON in both styles, so a
    // text-style BSTR array prints as ["a", "b"].
    if (i > low) text += style == Style::Json ? "," : ", ";
    const VARIANT element = BorrowArrayElement(array, static_cast<ULONG>(i - low));
    // Elements of a VARIANT array may be empty: null either way, so the positions stay.
    const std::string item = Scalar(element, Style::Json, true);
    text += item;
  }
  return text + "]";
}

struct NamedType {
  const char* name;
  VARTYPE vt;
};
// Shared by VarTypeName and ParseVarType: a type needs an entry here to have a name in either
// direction.
constexpr NamedType kTypes[] = {
    {"EMPTY", VT_EMPTY}, {"NULL", VT_NULL}, {"I2", VT_I2},       {"I4", VT_I4},
    {"R4", VT_R4},       {"R8", VT_R8},     {"CY", VT_CY},       {"DATE", VT_DATE},
    {"BSTR", VT_BSTR},   {"ERROR", VT_ERROR}, {"BOOL", VT_BOOL}, {"VARIANT", VT_VARIANT},
    {"DECIMAL", VT_DECIMAL}, {"I1", VT_I1}, {"UI1", VT_UI1},     {"UI2", VT_UI2},
    {"UI4", VT_UI4},     {"INT", VT_INT},   {"UINT", VT_UINT},
};

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  // Bytes from 0x80 up pass through unchanged, so UTF-8 sequences stay whole.
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void JsonObject::Key(std::string_view key) {
  // A comma precedes every member but the first; m_Members holds only the members, without braces.
  if (!m_Members.empty()) m_Members += ',';
  m_Members += JsonString(key);
  m_Members += ':';
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view text) {
  Key(key);
  m_Members += JsonString(text);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, long long number) {
  Key(key);
  m_Members += std::to_string(number);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, bool flag) {
  Key(key);
  m_Members += flag ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
  Key(key);
  // Inserted verbatim: the caller must pass valid JSON, such as ValueToJson's output.
  m_Members += json;
  return *this;
}

std::string ValueToJson(const VARIANT& value) { return Value(value, Style::Json); }
std::string ValueToText(const VARIANT& value) { return Value(value, Style::Text); }

std::string IsoTime(const FILETIME& time) {
  using namespace std::chrono;
  // Milliseconds since the Unix epoch (negative before 1970), split into days and the time of
  // day by floor division so that times before 1970 come out right too.
  const long long ms =
      static_cast<long long>(FileTimeToTicks(time) / kFileTimeTicksPerMs) -
      static_cast<long long>(kUnixEpochTicks / kFileTimeTicksPerMs);
  // Example: ms = -1 floors to day 1969-12-31 and inDay = 86399999, giving
  // 1969-12-31T23:59:59.999Z; flooring keeps inDay within 0..86399999 for times before 1970.
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
  const long long inDay = ms - duration_cast<milliseconds>(day.time_since_epoch()).count();
  const year_month_day date(day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), inDay / 3600000, inDay / 60000 % 60,
                inDay / 1000 % 60, inDay % 1000);
  return text;
}

std::string TimeToJson(const FILETIME& time) {
  return IsZero(time) ? "null" : JsonString(IsoTime(time));
}

std::string QualityText(WORD quality) {
  std::string text;
  // The quality word has three fields, the quality bits, the substatus bits below them and the two
  // limit bits; each switch reads one and appends its text, e.g. 0x44 gives "Uncertain, Last Known
  // Value".
  switch (quality & OPC_QUALITY_MASK) {
    case OPC_QUALITY_GOOD: text = "Good"; break;
    case OPC_QUALITY_UNCERTAIN: text = "Uncertain"; break;
    case OPC_QUALITY_BAD: text = "Bad"; break;
    default: text = "Quality 0x" + std::to_string(quality & OPC_QUALITY_MASK); break;
  }
  switch (quality & OPC_STATUS_MASK) {
    case OPC_QUALITY_CONFIG_ERROR: text += ", Config Error"; break;
    case OPC_QUALITY_NOT_CONNECTED: text += ", Not Connected"; break;
    case OPC_QUALITY_DEVICE_FAILURE: text += ", Device Failure"; break;
    case OPC_QUALITY_SENSOR_FAILURE: text += ", Sensor Failure"; break;
    case OPC_QUALITY_LAST_KNOWN: text += ", Last Known Value"; break;
    case OPC_QUALITY_COMM_FAILURE: text += ", Comm Failure"; break;
    case OPC_QUALITY_OUT_OF_SERVICE: text += ", Out of Service"; break;
    case OPC_QUALITY_WAITING_FOR_INITIAL_DATA: text += ", Waiting for Initial Data"; break;
    case OPC_QUALITY_LAST_USABLE: text += ", Last Usable Value"; break;
    case OPC_QUALITY_SENSOR_CAL: text += ", Sensor Not Accurate"; break;
    case OPC_QUALITY_EGU_EXCEEDED: text += ", EU Units Exceeded"; break;
    case OPC_QUALITY_SUB_NORMAL: text += ", Sub-Normal"; break;
    case OPC_QUALITY_LOCAL_OVERRIDE: text += ", Local Override"; break;
    default:
      // A substatus that matches no case is printed by number, shifted down past the limit bits; a
      // zero substatus adds nothing.
      if ((quality & ~OPC_QUALITY_MASK & OPC_STATUS_MASK) != 0) {
        char substatus[24];
        std::snprintf(substatus, sizeof substatus, ", Substatus %u",
                      static_cast<unsigned>((quality & OPC_STATUS_MASK & ~OPC_QUALITY_MASK) >> 2));
        text += substatus;
      }
  }
  switch (quality & OPC_LIMIT_MASK) {
    case OPC_LIMIT_LOW: text += ", Low"; break;
    case OPC_LIMIT_HIGH: text += ", High"; break;
    case OPC_LIMIT_CONST: text += ", Constant"; break;
    default: break;
  }
  return text;
}

std::string HexCode(long code) {
  char text[16];
  // Eight lowercase hex digits of the code's 32 bits, e.g. -2147467259 gives 0x80004005.
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
  return text;
}

std::string VarTypeName(VARTYPE vt) {
  const VARTYPE base = vt & VT_TYPEMASK;
  for (const NamedType& type : kTypes) {
    // Only a base type from kTypes, alone or with VT_ARRAY, gets a name, e.g. VT_I4 | VT_ARRAY
    // (8195) gives "I4[]"; any other flag such as VT_BYREF, or an unknown base, falls back to the
    // decimal number.
    if (type.vt == base && (vt & ~(VT_TYPEMASK | VT_ARRAY)) == 0) {
      return std::string(type.name) + ((vt & VT_ARRAY) != 0 ? "[]" : "");
    }
  }
  return std::to_string(vt);
}

bool ParseVarType(std::string_view text, VARTYPE* vt) {
  // An all-digit text is taken as the VARTYPE number itself; a sign or any other character sends
  // it to the name path.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned number = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
    // Out-of-range numbers fail here, in from_chars or against 0xFFFF, before the cast could cut
    // them down.
    if (result.ec != std::errc() || number > 0xFFFF || !IsValidVariantType(static_cast<VARTYPE>(number))) {
      return false;
    }
    *vt = static_cast<VARTYPE>(number);
    return true;
  }
  // The VT_ prefix and the [] suffix are both optional and case is ignored, so "vt_r8[]" parses as
  // VT_R8 | VT_ARRAY.
  if (text.size() > 3 && strncasecmp(text.data(), "VT_", 3) == 0) text.remove_prefix(3);
  VARTYPE array = 0;
  if (text.size() > 2 && text.substr(text.size() - 2) == "[]") {
    text.remove_suffix(2);
    array = VT_ARRAY;
  }
  for (const NamedType& type : kTypes) {
    if (text.size() == std::strlen(type.name) &&
        strncasecmp(text.data(), type.name, text.size()) == 0) {
      const VARTYPE found = static_cast<VARTYPE>(type.vt | array);
      // EMPTY and NULL are refused by name, as is any combination IsValidVariantType rejects.
      if (!IsValidVariantType(found) || found == VT_EMPTY || found == VT_NULL) return false;
      *vt = found;
      return true;
    }
  }
  return false;
}

}  // namespace zvclient
