/*
 * Describes every kind of object the tool edits and turns setting text into stored values and
 * back. Each Kind carries a constant table of Settings, and each Setting holds a type plus range,
 * width, default or choice list. ParseSetting checks text against one Setting and yields a Value;
 * FormatSetting and ChoiceText render a stored Value back, and SettingHelp builds the help line
 * from the same fields. Choice lists map names to stored numbers, several names may share a
 * number, and the first listed is the one shown. All tables are constant, so every lookup is a
 * linear scan.
 */
#include "tools/config/configmodel.h"

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zvconfig {

namespace {

// --- Choice lists -----------------------------------------------------------------------------

// Transmission modes of a port (Ports column 6). A new mode is one more line here.
constexpr ChoiceName kModes[] = {{"rtu", 1}, {"ascii", 0}};

// Each name stores its number; ParseSetting matches the names without regard to case.
constexpr ChoiceName kParities[] = {
    {"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
// One and a half stop bits (1) is not offered: the serial layer cannot set it.
constexpr ChoiceName kStopBits[] = {{"1", 0}, {"2", 2}};
constexpr ChoiceName kRtsControl[] = {
    {"enable", 1}, {"disable", 0}, {"handshake", 2}, {"toggle", 3}};

// Several names map to one value. The first name of each value is the one ChoiceText shows and a
// refusal lists, so a stored 0 prints as coil, never coils.
constexpr ChoiceName kDataKinds[] = {{"coil", 0},
                                     {"coils", 0},
                                     {"discrete-input", 1},
                                     {"discrete-inputs", 1},
                                     {"discrete", 1},
                                     {"input-register", 3},
                                     {"input-registers", 3},
                                     {"holding-register", 4},
                                     {"holding-registers", 4},
                                     {"holding", 4}};
// bool and boolean share a value, as do float and float32; the first of each pair is the printed
// name.
constexpr ChoiceName kDataTypes[] = {{"bool", 1},   {"boolean", 1},  {"int16", 3},
                                     {"int32", 4},  {"uint16", 7},   {"uint32", 8},
                                     {"float", 10}, {"float32", 10}, {"string", 16}};

constexpr ChoiceName kFamilies[] = {{"1", 1}, {"2", 2}};
// high-first stores -1, not 1.
constexpr ChoiceName kWordOrders[] = {{"low-first", 0}, {"high-first", -1}};
constexpr ChoiceName kConversionTypes[] = {
    {"linear", 1}, {"none", 0}, {"square-root", 2}, {"sqrt", 2}};
constexpr ChoiceName kClampingModes[] = {{"none", 0}, {"eu-range", 1}, {"eu", 1}, {"limits", 2}};
constexpr ChoiceName kSignalTypes[] = {{"read-count", 0}, {"write-count", 1}, {"random", 2},
                                       {"ramp", 3},       {"sine", 4},        {"square", 5},
                                       {"triangle", 6},   {"step", 7}};
// true, on and 1 store -1; false, off and 0 store 0. false comes first, so a stored 0 prints as
// false and -1 as true.
constexpr ChoiceName kStates[] = {{"false", 0}, {"true", -1}, {"off", 0},
                                  {"on", -1},   {"0", 0},     {"1", -1}};

// Used only for reading. FormatSetting prints any nonzero flag as yes and 0 as no, so on, true and
// 1 never appear in output.
constexpr ChoiceName kFlagNames[] = {{"yes", 1},  {"no", 0},    {"on", 1}, {"off", 0},
                                     {"true", 1}, {"false", 0}, {"1", 1},  {"0", 0}};

// --- Settings of each kind --------------------------------------------------------------------

constexpr Setting kPortSettings[] = {
    {.name = "device",
     .type = SettingType::Text,
     .help = "serial device the server opens (e.g. /dev/ttyUSB0)",
     .width = 50,
     .required = true},
    {.name = "mode",
     .type = SettingType::Choice,
     .help = "framing on the line",
     .fallback = "rtu",
     .choices = kModes},
    {.name = "baud",
     .type = SettingType::Integer,
     .help = "line speed in bits per second",
     .fallback = "19200",
     .min = 50,
     .max = 4000000},
    {.name = "data-bits",
     .type = SettingType::Integer,
     .help = "data bits per character (RTU needs 8)",
     .fallback = "8",
     .min = 7,
     .max = 8},
    {.name = "parity",
     .type = SettingType::Choice,
     .help = "parity bit",
     .fallback = "none",
     .choices = kParities},
    {.name = "parity-check",
     .type = SettingType::Flag,
     .help = "check the parity of received characters (default: yes unless --parity none)"},
    {.name = "stop-bits",
     .type = SettingType::Choice,
     .help = "stop bits",
     .fallback = "1",
     .choices = kStopBits},
    {.name = "rts",
     .type = SettingType::Choice,
     .help = "RTS line: enable, disable, handshake, or toggle around each request (RS-485)",
     .fallback = "enable",
     .choices = kRtsControl},
    {.name = "cts-flow",
     .type = SettingType::Flag,
     .help = "hold sending while CTS is off",
     .fallback = "no"},
};

// station is required, so ParseSetting refuses an empty text or none for it; the other settings
// here accept none and store NULL.
constexpr Setting kDeviceSettings[] = {
    {.name = "station",
     .type = SettingType::Integer,
     .help = "Modbus station address of the device",
     .min = 1,
     .max = 247,
     .required = true},
    {.name = "profile",
     .type = SettingType::Integer,
     .help = "built-in device profile 1 to 11 (request limits; see `zudaravid-config DB list "
             "profiles`); default 4 unless --parameters is given",
     .min = 1,
     .max = 11},
    {.name = "parameters",
     .type = SettingType::Reference,
     .help = "a device parameter set by name, instead of a built-in profile",
     .table = "DeviceParameters"},
    {.name = "response-timeout",
     .type = SettingType::Integer,
     .help = "time a reply may take, in milliseconds",
     .fallback = "1000",
     .min = 1,
     .max = 600000},
    {.name = "write-timeout",
     .type = SettingType::Integer,
     .help = "time sending a request may take, in milliseconds",
     .fallback = "1000",
     .min = 1,
     .max = 600000},
    {.name = "timeouts-to-suspend",
     .type = SettingType::Integer,
     .help = "timeouts in a row after which the device is suspended (0: never)",
     .fallback = "3",
     .min = 0,
     .max = 1000000},
    {.name = "suspend-period",
     .type = SettingType::Integer,
     .help = "how long a suspended device is left alone, in milliseconds",
     .fallback = "10000",
     .min = 0,
     .max = 86400000},
    {.name = "bit-gap",
     .type = SettingType::Integer,
     .help = "unused coils or inputs one read request may bridge",
     .fallback = "0",
     .min = 0,
     .max = 65535},
    {.name = "register-gap",
     .type = SettingType::Integer,
     .help = "unused registers one read request may bridge",
     .fallback = "0",
     .min = 0,
     .max = 65535},
    {.name = "base-address",
     .type = SettingType::Integer,
     .help = "added to the addresses of the template items shown below the device",
     .fallback = "0",
     .min = 0,
     .max = 65535},
};

constexpr Setting kFolderSettings[] = {
    {.name = "base-address",
     .type = SettingType::Integer,
     .help = "added to the addresses of the template items shown below the folder",
     .fallback = "0",
     .min = 0,
     .max = 65535},
};

// Shared by the item and template-item kinds, so both get the same checks, including an address
// from 0 to 65535.
constexpr Setting kItemSettings[] = {
    {.name = "kind",
     .type = SettingType::Choice,
     .help = "Modbus table of the value",
     .choices = kDataKinds,
     .required = true},
    {.name = "address",
     .type = SettingType::Integer,
     .help = "first Modbus address, from 1 (in a template: added to the holder's base address, "
             "from 0)",
     .min = 0,
     .max = 65535,
     .required = true},
    {.name = "type",
     .type = SettingType::Choice,
     .help = "data type (default: bool for coils and discrete inputs, uint16 for registers)",
     .choices = kDataTypes},
    {.name = "length",
     .type = SettingType::Integer,
     .help = "length of a string in bytes, two per register",
     .min = 1,
     .max = 512},
    {.name = "elements",
     .type = SettingType::Integer,
     .help = "make the item an array of this many elements (numeric types)",
     .min = 1,
     .max = 65535},
    {.name = "bit-offset",
     .type = SettingType::Integer,
     .help = "make the item a bit field starting at this bit of the register (read-only)",
     .min = 0,
     .max = 15},
    {.name = "bit-count",
     .type = SettingType::Integer,
     .help = "bits of a bit field (default 1)",
     .min = 1,
     .max = 16},
    {.name = "conversion",
     .type = SettingType::Reference,
     .help = "scale the value with this conversion",
     .table = "Conversions"},
    {.name = "signal",
     .type = SettingType::Reference,
     .help = "feed the value from this simulation signal instead of the device",
     .table = "SimulationSignals"},
    {.name = "initial-value",
     .type = SettingType::Text,
     .help = "value the item holds before the first read ([1,2,3] for an array)",
     .width = 255},
    {.name = "digital-alarm",
     .type = SettingType::Reference,
     .help = "digital alarm definition on the value",
     .table = "DigitalAlarmDefinitions"},
    {.name = "limit-alarm",
     .type = SettingType::Reference,
     .help = "limit alarm definition on the value",
     .table = "LimitAlarmDefinitions"},
};

constexpr Setting kTemplateSettings[] = {
    {.name = "family",
     .type = SettingType::Choice,
     .help = "template family: a device or folder holds at most one template of each",
     .fallback = "1",
     .choices = kFamilies},
    {.name = "description",
     .type = SettingType::Text,
     .help = "what the template is for",
     .width = 255},
};

// Every request limit is an integer from 1 to its max. The default may sit below the max; for
// example, max-write-holding defaults to 100 of 123.
constexpr Setting Limit(const char* name, const char* help, const char* fallback, int64_t max) {
  return {.name = name,
          .type = SettingType::Integer,
          .help = help,
          .fallback = fallback,
          .min = 1,
          .max = max};
}

// option-flags and function-flags store bit masks, flag n in bit n-1. Their fallbacks are texts in
// the form ParseNumbers reads, so 1-19 means the low 19 bits set.
constexpr Setting kParametersSettings[] = {
    Limit("max-read-coils", "coils per read request", "2000", 2000),
    Limit("max-read-inputs", "discrete inputs per read request", "2000", 2000),
    Limit("max-read-holding", "holding registers per read request", "125", 125),
    Limit("max-read-input-registers", "input registers per read request", "125", 125),
    Limit("max-write-coils", "coils per write request", "800", 1968),
    Limit("max-write-holding", "holding registers per write request", "100", 123),
    {.name = "option-flags",
     .type = SettingType::Numbers,
     .help = "option flags 1 to 4 that are set",
     .fallback = "none",
     .max = 4},
    {.name = "option-value1",
     .type = SettingType::Integer,
     .help = "option value 1",
     .fallback = "0",
     .min = INT32_MIN,
     .max = UINT32_MAX},
    {.name = "option-value2",
     .type = SettingType::Integer,
     .help = "option value 2",
     .fallback = "0",
     .min = INT32_MIN,
     .max = UINT32_MAX},
    {.name = "function-flags",
     .type = SettingType::Numbers,
     .help = "function flags 1 to 21 that are set",
     .fallback = "1-19",
     .max = 21},
    {.name = "word-order",
     .type = SettingType::Choice,
     .help = "which register of a 32-bit value holds its low-order half",
     .fallback = "low-first",
     .choices = kWordOrders},
    {.name = "byte-swap",
     .type = SettingType::Flag,
     .help = "swap the two bytes of every register read",
     .fallback = "no"},
};

// A Real carries no min or max, and ParseSetting checks only that it is a finite number.
constexpr Setting Real(const char* name, const char* help, const char* fallback = nullptr) {
  return {.name = name, .type = SettingType::Real, .help = help, .fallback = fallback};
}

constexpr Setting kConversionSettings[] = {
    {.name = "type",
     .type = SettingType::Choice,
     .help = "scaling law",
     .fallback = "linear",
     .choices = kConversionTypes},
    Real("raw-low", "device value of the low end (needed unless --type none)"),
    Real("raw-high", "device value of the high end"),
    Real("eu-low", "engineering value of the low end"),
    Real("eu-high", "engineering value of the high end"),
    {.name = "clamp",
     .type = SettingType::Choice,
     .help = "clamp what clients read",
     .fallback = "none",
     .choices = kClampingModes},
    Real("clamp-low", "lower clamp limit (--clamp limits)"),
    Real("clamp-high", "upper clamp limit (--clamp limits)"),
};

constexpr Setting kSignalSettings[] = {
    {.name = "type",
     .type = SettingType::Choice,
     .help = "signal shape",
     .choices = kSignalTypes,
     .required = true},
    Real("offset", "value added to the shape", "0"),
    Real("amplitude", "height of the shape", "100"),
    Real("period", "period in seconds", "60"),
    Real("phase", "phase", "0"),
    Real("split", "square and triangle: fraction of the period before the turn", "0.5"),
    {.name = "steps",
     .type = SettingType::Integer,
     .help = "step: number of steps",
     .fallback = "5",
     .min = 2,
     .max = 1000000},
};

// Every text setting made here allows 255 bytes.
constexpr Setting Text(const char* name, const char* help) {
  return {.name = name, .type = SettingType::Text, .help = help, .width = 255};
}

constexpr Setting Flag(const char* name, const char* help, const char* fallback) {
  return {.name = name, .type = SettingType::Flag, .help = help, .fallback = fallback};
}

constexpr Setting Severity(const char* name, const char* help, const char* fallback) {
  return {.name = name,
          .type = SettingType::Integer,
          .help = help,
          .fallback = fallback,
          .min = 1,
          .max = 1000};
}

// The five settings of a limit sub-condition.
#define ZV_LIMIT_SETTINGS(prefix, label, severity)               \
  Real(prefix, label " limit; none: the sub-condition is off"),  \
      Severity(prefix "-severity", label " severity", severity), \
      Text(prefix "-message", label " message"),                 \
      Flag(prefix "-ack", label " needs an acknowledgement", "yes")

// Each ZV_LIMIT_SETTINGS line yields a limit, its severity, message and acknowledgement flag,
// named with the prefix, such as lolo, lolo-severity, lolo-message and lolo-ack.
constexpr Setting kLimitAlarmSettings[] = {
    Real("deadband", "deadband of the limits", "0"),
    Flag("ack-return", "the return to normal needs an acknowledgement", "no"),
    Text("description", "what is watched (LOOP DESC)"),
    ZV_LIMIT_SETTINGS("lolo", "LO_LO", "800"),
    ZV_LIMIT_SETTINGS("lo", "LO", "500"),
    ZV_LIMIT_SETTINGS("hi", "HI", "500"),
    ZV_LIMIT_SETTINGS("hihi", "HI_HI", "800"),
};
#undef ZV_LIMIT_SETTINGS

constexpr Setting kDigitalAlarmSettings[] = {
    {.name = "normal",
     .type = SettingType::Choice,
     .help = "value of the normal state",
     .fallback = "false",
     .choices = kStates},
    Flag("enabled", "the alarm is evaluated", "yes"),
    Text("message", "message of the alarm"),
    Severity("severity", "severity", "500"),
    Flag("ack", "the alarm needs an acknowledgement", "yes"),
    Flag("ack-return", "the return to normal needs an acknowledgement", "no"),
    Text("description", "what is watched (LOOP DESC)"),
};

// Kinds() hands out kinds in this order. template-folder has no settings, only a path.
const Kind kKinds[] = {
    {KindID::Port, "port", "PORT", "a serial line", kPortSettings},
    {KindID::Device, "device", "PORT.DEVICE", "a Modbus slave on a port", kDeviceSettings},
    {KindID::Folder, "folder", "PORT.DEVICE[.FOLDER...].FOLDER",
     "a folder below a device or folder", kFolderSettings},
    {KindID::Item, "item", "PORT.DEVICE[.FOLDER...].ITEM", "a data item", kItemSettings},
    {KindID::Template, "template", "TEMPLATE",
     "a template: folders and items shown below every device or folder that names it",
     kTemplateSettings},
    {KindID::TemplateFolder,
     "template-folder",
     "TEMPLATE[.FOLDER...].FOLDER",
     "a folder of a template",
     {}},
    {KindID::TemplateItem, "template-item", "TEMPLATE[.FOLDER...].ITEM",
     "a data item of a template", kItemSettings},
    {KindID::Parameters, "parameters", "NAME",
     "a device parameter set: request limits and options for devices without a built-in profile",
     kParametersSettings},
    {KindID::Conversion, "conversion", "NAME", "a scaling between device and client values",
     kConversionSettings},
    {KindID::Signal, "signal", "NAME", "a simulation signal that feeds items instead of a device",
     kSignalSettings},
    {KindID::LimitAlarm, "limit-alarm", "NAME", "a limit alarm definition", kLimitAlarmSettings},
    {KindID::DigitalAlarm, "digital-alarm", "NAME", "a digital alarm definition",
     kDigitalAlarmSettings},
};

// strcasecmp ignores ASCII case. It is used for choice and flag names only, while kind and setting
// names must match exactly.
bool SameName(const char* a, const std::string& b) { return strcasecmp(a, b.c_str()) == 0; }

// Example: baud given as fast throws --baud 'fast': not a whole number; an empty text shows as "".
[[noreturn]] void Refuse(const Setting& setting, const std::string& text, const std::string& why) {
  throw ConfigError("--" + std::string(setting.name) + " " +
                    (text.empty() ? std::string("\"\"") : "'" + text + "'") + ": " + why);
}

// Reads decimal, or hex after 0x, and the whole text must be used: "12 " and "1.5" fail. "0x"
// alone is read as decimal and fails, and from_chars reports overflow as an error, so a too-large
// number fails too.
bool ParseWhole(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    begin += 2;
    base = 16;
  }
  const auto [stop, error] = std::from_chars(begin, end, *value, base);
  return error == std::errc() && stop == end;
}

// Number n sets bit n-1. Example: 1,3-5 with highest 21 gives 1+4+8+16 = 29, and all with highest
// 4 gives 15. An empty part, a number outside 1 to highest, or a reversed range such as 5-3 fails
// the whole text.
bool ParseNumbers(const std::string& text, int64_t highest, int64_t* mask) {
  *mask = 0;
  if (text == "none") return true;
  if (text == "all") {
    *mask = (int64_t{1} << highest) - 1;
    return true;
  }
  size_t start = 0;
  // start may equal the size after a final comma, so one more empty part is read, and 1, fails.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string part = text.substr(start, comma - start);
    const size_t dash = part.find('-');
    int64_t first = 0, last = 0;
    if (dash == std::string::npos) {
      if (!ParseWhole(part, &first)) return false;
      last = first;
    } else if (!ParseWhole(part.substr(0, dash), &first) ||
               !ParseWhole(part.substr(dash + 1), &last)) {
      return false;
    }
    if (first < 1 || last > highest || first > last) return false;
    for (int64_t n = first; n <= last; ++n) *mask |= int64_t{1} << (n - 1);
    start = comma + 1;
  }
  return true;
}

// Runs of set bits collapse to first-last. Example: mask 29 with highest 21 gives 1,3-5. Mask 0
// gives none, which ParseNumbers reads back as 0, and bits above highest are not printed.
std::string FormatNumbers(int64_t mask, int64_t highest) {
  std::string text;
  for (int64_t n = 1; n <= highest; ++n) {
    if ((mask & (int64_t{1} << (n - 1))) == 0) continue;
    int64_t last = n;
    while (last < highest && (mask & (int64_t{1} << last)) != 0) ++last;
    if (!text.empty()) text += ",";
    text += std::to_string(n);
    if (last > n) text += "-" + std::to_string(last);
    n = last;
  }
  return text.empty() ? "none" : text;
}

// Decodes each sequence and refuses stray continuation bytes, lead bytes of five or more bytes,
// cut-off sequences, overlong forms, surrogates and values above 0x10FFFF. Example: C0 80 decodes
// to 0, below 0x80, and is refused.
bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, which must be below the size; a two-byte lead
    // as the final byte fails here.
    if (i + extra >= text.size()) return false;  // cut off
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by the count of continuation bytes: the smallest code that needs that many bytes.
    constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

const std::span<const ChoiceName> kDataKindNames = kDataKinds;
const std::span<const ChoiceName> kDataTypeNames = kDataTypes;
const std::span<const ChoiceName> kTransmissionModeNames = kModes;

std::span<const Kind> Kinds() { return kKinds; }

// A stored NULL counts as unset, the same as an absent name.
bool IsSet(const Settings& settings, const std::string& name) {
  const auto found = settings.find(name);
  return found != settings.end() && !std::holds_alternative<std::monostate>(found->second);
}

// Unset gives 0, so only IsSet tells an unset value from a stored 0.
int64_t IntSetting(const Settings& settings, const std::string& name) {
  return IsSet(settings, name) ? IntOf(settings.at(name)) : 0;
}

// Unset gives an empty string; a set value is read as the text alternative.
std::string TextSetting(const Settings& settings, const std::string& name) {
  return IsSet(settings, name) ? std::get<std::string>(settings.at(name)) : std::string();
}

// Every KindID listed in kKinds resolves; any other value is a programming error, hence
// logic_error.
const Kind& KindOf(KindID id) {
  for (const Kind& kind : kKinds) {
    if (kind.id == id) return kind;
  }
  throw std::logic_error("unknown kind");
}

// Matches exactly, with case; nullptr lets the caller report an unknown kind.
const Kind* FindKind(const std::string& name) {
  for (const Kind& kind : kKinds) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

const Setting* FindSetting(const Kind& kind, const std::string& name) {
  for (const Setting& setting : kind.settings) {
    if (name == setting.name) return &setting;
  }
  return nullptr;
}

// The first match wins, so an alias never comes back; no match gives an empty string.
std::string ChoiceText(std::span<const ChoiceName> choices, int64_t value) {
  for (const ChoiceName& choice : choices) {
    if (choice.value == value) return choice.name;
  }
  return {};
}

Value ParseSetting(const Setting& setting, const std::string& text) {
  // An empty text and the word none both mean no value, but each type below decides whether it
  // accepts that.
  const bool none = text.empty() || text == "none";
  switch (setting.type) {
    case SettingType::Integer: {
      // A required integer skips this, so none goes on to ParseWhole and is refused as not a whole
      // number.
      if (none && !setting.required) return std::monostate{};
      int64_t value = 0;
      if (!ParseWhole(text, &value)) Refuse(setting, text, "not a whole number");
      if (value < setting.min || value > setting.max) {
        Refuse(
            setting, text,
            "out of range " + std::to_string(setting.min) + " to " + std::to_string(setting.max));
      }
      return value;
    }
    case SettingType::Real: {
      if (none && !setting.required) return std::monostate{};
      // errno is cleared so that ERANGE afterwards comes from this call; an overflow such as 1e999
      // is refused as not a number.
      errno = 0;
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE) {
        Refuse(setting, text, "not a number");
      }
      // strtod accepts inf and nan, so they are refused here.
      if (!std::isfinite(value)) Refuse(setting, text, "not a finite number");
      return value;
    }
    // A flag has no none path: an empty text is refused with say yes or no.
    case SettingType::Flag:
      for (const ChoiceName& choice : kFlagNames) {
        if (SameName(choice.name, text)) return choice.value;
      }
      Refuse(setting, text, "say yes or no");
    case SettingType::Text:
      // Width and encoding are checked before none. The literal text none stores NULL, so a text
      // setting cannot hold that word.
      if (text.size() > setting.width) {
        Refuse(setting, text, "longer than " + std::to_string(setting.width) + " bytes");
      }
      if (!IsValidUtf8(text)) Refuse(setting, text, "not UTF-8 text");
      // CSV fields may carry NUL bytes, which std::string keeps.
      if (text.find('\0') != std::string::npos) Refuse(setting, text, "holds a NUL character");
      if (none) return std::monostate{};
      return text;
    // No none path: none works only where a choice has that name; for example, parity none stores
    // 0.
    case SettingType::Choice: {
      for (const ChoiceName& choice : setting.choices) {
        if (SameName(choice.name, text)) return choice.value;
      }
      std::string names;
      for (const ChoiceName& choice : setting.choices) {
        // Lists only the first name of each value; for data kinds the refusal lists coil,
        // discrete-input, input-register and holding-register.
        if (ChoiceText(setting.choices, choice.value) != choice.name) continue;  // an alias
        names += names.empty() ? "" : ", ";
        names += choice.name;
      }
      Refuse(setting, text, "choose one of " + names);
    }
    case SettingType::Reference:
      // The name is checked with CheckName and stored as text; whether a row of that name exists
      // is not looked up here.
      if (none) return std::monostate{};
      CheckName(text);
      return text;
    // max doubles as the highest number; none yields mask 0, a number, not NULL.
    case SettingType::Numbers: {
      int64_t mask = 0;
      if (!ParseNumbers(text, setting.max, &mask)) {
        Refuse(
            setting, text,
            "give numbers 1 to " + std::to_string(setting.max) + " such as 1,3-5, or all, or none");
      }
      return mask;
    }
  }
  throw std::logic_error("unknown setting type");
}

// Dispatches on the alternative the value holds: NULL gives empty text, text comes back unchanged
// and a real goes through FormatReal. Only integers depend on the setting type.
std::string FormatSetting(const Setting& setting, const Value& value) {
  if (std::holds_alternative<std::monostate>(value)) return {};
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* real = std::get_if<double>(&value)) return FormatReal(*real);
  const int64_t number = std::get<int64_t>(value);
  switch (setting.type) {
    case SettingType::Flag: return number != 0 ? "yes" : "no";
    case SettingType::Choice: {
      const std::string name = ChoiceText(setting.choices, number);
      // A stored number with no name prints as decimal; for example, mode 5 gives 5.
      return name.empty() ? std::to_string(number) : name;
    }
    case SettingType::Numbers: return FormatNumbers(number, setting.max);
    // A real setting whose value came back as an integer is still printed as a real.
    case SettingType::Real: return FormatReal(static_cast<double>(number));
    default: return std::to_string(number);
  }
}

// Example: baud gives line speed in bits per second (50 to 4000000); default 19200. A choice lists
// every name, aliases included, separated by |.
std::string SettingHelp(const Setting& setting) {
  std::string help = setting.help;
  if (setting.type == SettingType::Choice) {
    std::string names;
    for (const ChoiceName& choice : setting.choices) {
      names += names.empty() ? "" : "|";
      names += choice.name;
    }
    help += " (" + names + ")";
  } else if (setting.type == SettingType::Flag) {
    help += " (yes|no)";
  } else if (setting.type == SettingType::Integer) {
    help += " (" + std::to_string(setting.min) + " to " + std::to_string(setting.max) + ")";
  }
  if (setting.required) help += "; required";
  if (setting.fallback != nullptr) help += "; default " + std::string(setting.fallback);
  return help;
}

// Allows ASCII letters, digits, space, _, -, ( and ) up to 50 bytes; the message quotes the first
// character not allowed.
void CheckName(const std::string& name) {
  static constexpr char kValid[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ _-()0123456789";
  if (name.empty()) throw ConfigError("a name cannot be empty");
  if (name.size() > 50) throw ConfigError("name '" + name + "' is longer than 50 characters");
  const size_t bad = name.find_first_not_of(kValid);
  if (bad != std::string::npos) {
    throw ConfigError("name '" + name + "' holds '" + name.substr(bad, 1) +
                      "': names take letters, digits, space, _ - ( and ) only");
  }
}

std::string FormatReal(double value) {
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

}  // namespace zvconfig
