#include "tools/config/configmodel.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <strings.h>

namespace zvconfig {

namespace {

// --- Choice lists -----------------------------------------------------------------------------

// Transmission modes of a port (Ports column 6). A new mode is one more line here.
constexpr ChoiceName kModes[] = {{"rtu", 1}, {"ascii", 0}};

constexpr ChoiceName kParities[] = {
    {"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
// One and a half stop bits (1) is not offered: the serial layer cannot set it.
constexpr ChoiceName kStopBits[] = {{"1", 0}, {"2", 2}};
constexpr ChoiceName kRtsControl[] = {
    {"enable", 1}, {"disable", 0}, {"handshake", 2}, {"toggle", 3}};

constexpr ChoiceName kDataKinds[] = {
    {"coil", 0},           {"coils", 0},
    {"discrete-input", 1}, {"discrete-inputs", 1}, {"discrete", 1},
    {"input-register", 3}, {"input-registers", 3},
    {"holding-register", 4}, {"holding-registers", 4}, {"holding", 4}};
constexpr ChoiceName kDataTypes[] = {
    {"bool", 1},    {"boolean", 1}, {"int16", 3},  {"int32", 4}, {"uint16", 7},
    {"uint32", 8},  {"float", 10},  {"float32", 10}, {"string", 16}};

constexpr ChoiceName kFamilies[] = {{"1", 1}, {"2", 2}};
constexpr ChoiceName kWordOrders[] = {{"low-first", 0}, {"high-first", -1}};
constexpr ChoiceName kConversionTypes[] = {
    {"linear", 1}, {"none", 0}, {"square-root", 2}, {"sqrt", 2}};
constexpr ChoiceName kClampingModes[] = {
    {"none", 0}, {"eu-range", 1}, {"eu", 1}, {"limits", 2}};
constexpr ChoiceName kSignalTypes[] = {
    {"read-count", 0}, {"write-count", 1}, {"random", 2}, {"ramp", 3},
    {"sine", 4},       {"square", 5},      {"triangle", 6}, {"step", 7}};
constexpr ChoiceName kStates[] = {{"false", 0}, {"true", -1}, {"off", 0}, {"on", -1},
                                  {"0", 0},     {"1", -1}};

constexpr ChoiceName kFlagNames[] = {{"yes", 1}, {"no", 0},  {"on", 1},  {"off", 0},
                                     {"true", 1}, {"false", 0}, {"1", 1}, {"0", 0}};

// --- Settings of each kind --------------------------------------------------------------------

constexpr Setting kPortSettings[] = {
    {"device", SettingType::Text, "serial device the server opens (e.g. /dev/ttyUSB0)",
     nullptr, 0, 0, {}, 50, nullptr, true},
    {"mode", SettingType::Choice, "framing on the line", "rtu", 0, 0, kModes},
    {"baud", SettingType::Integer, "line speed in bits per second", "19200", 50, 4000000},
    {"data-bits", SettingType::Integer, "data bits per character (RTU needs 8)", "8", 7, 8},
    {"parity", SettingType::Choice, "parity bit", "none", 0, 0, kParities},
    {"parity-check", SettingType::Flag,
     "check the parity of received characters (default: yes unless --parity none)"},
    {"stop-bits", SettingType::Choice, "stop bits", "1", 0, 0, kStopBits},
    {"rts", SettingType::Choice,
     "RTS line: enable, disable, handshake, or toggle around each request (RS-485)", "enable",
     0, 0, kRtsControl},
    {"cts-flow", SettingType::Flag, "hold sending while CTS is off", "no"},
};

constexpr Setting kDeviceSettings[] = {
    {"station", SettingType::Integer, "Modbus station address of the device", nullptr, 1, 247,
     {}, 0, nullptr, true},
    {"profile", SettingType::Integer,
     "built-in device profile 1 to 11 (request limits; see `zudaravid-config list profiles`); "
     "default 4 unless --parameters is given",
     nullptr, 1, 11},
    {"parameters", SettingType::Reference,
     "a device parameter set by name, instead of a built-in profile", nullptr, 0, 0, {}, 0,
     "DeviceParameters"},
    {"response-timeout", SettingType::Integer, "time a reply may take, in milliseconds", "1000",
     1, 600000},
    {"write-timeout", SettingType::Integer, "time sending a request may take, in milliseconds",
     "1000", 1, 600000},
    {"timeouts-to-suspend", SettingType::Integer,
     "timeouts in a row after which the device is suspended (0: never)", "3", 0, 1000000},
    {"suspend-period", SettingType::Integer,
     "how long a suspended device is left alone, in milliseconds", "10000", 0, 86400000},
    {"bit-gap", SettingType::Integer,
     "unused coils or inputs one read request may bridge", "0", 0, 65535},
    {"register-gap", SettingType::Integer,
     "unused registers one read request may bridge", "0", 0, 65535},
    {"base-address", SettingType::Integer,
     "added to the addresses of the template items shown below the device", "0", 0, 65535},
};

constexpr Setting kFolderSettings[] = {
    {"base-address", SettingType::Integer,
     "added to the addresses of the template items shown below the folder", "0", 0, 65535},
};

constexpr Setting kItemSettings[] = {
    {"kind", SettingType::Choice, "Modbus table of the value", nullptr, 0, 0, kDataKinds, 0,
     nullptr, true},
    {"address", SettingType::Integer,
     "first Modbus address, from 1 (in a template: added to the holder's base address, from 0)",
     nullptr, 0, 65535, {}, 0, nullptr, true},
    {"type", SettingType::Choice,
     "data type (default: bool for coils and discrete inputs, uint16 for registers)", nullptr,
     0, 0, kDataTypes},
    {"length", SettingType::Integer, "length of a string in bytes, two per register", nullptr,
     1, 512},
    {"elements", SettingType::Integer,
     "make the item an array of this many elements (numeric types)", nullptr, 1, 65535},
    {"bit-offset", SettingType::Integer,
     "make the item a bit field starting at this bit of the register (read-only)", nullptr, 0,
     15},
    {"bit-count", SettingType::Integer, "bits of a bit field (default 1)", nullptr, 1, 16},
    {"conversion", SettingType::Reference, "scale the value with this conversion", nullptr, 0,
     0, {}, 0, "Conversions"},
    {"signal", SettingType::Reference,
     "feed the value from this simulation signal instead of the device", nullptr, 0, 0, {}, 0,
     "SimulationSignals"},
    {"initial-value", SettingType::Text,
     "value the item holds before the first read ([1,2,3] for an array)", nullptr, 0, 0, {},
     255},
    {"digital-alarm", SettingType::Reference, "digital alarm definition on the value", nullptr,
     0, 0, {}, 0, "DigitalAlarmDefinitions"},
    {"limit-alarm", SettingType::Reference, "limit alarm definition on the value", nullptr, 0,
     0, {}, 0, "LimitAlarmDefinitions"},
};

constexpr Setting kTemplateSettings[] = {
    {"family", SettingType::Choice,
     "template family: a device or folder holds at most one template of each", "1", 0, 0,
     kFamilies},
    {"description", SettingType::Text, "what the template is for", nullptr, 0, 0, {}, 255},
};

constexpr Setting kParametersSettings[] = {
    {"max-read-coils", SettingType::Integer, "coils per read request", "2000", 1, 2000},
    {"max-read-inputs", SettingType::Integer, "discrete inputs per read request", "2000", 1,
     2000},
    {"max-read-holding", SettingType::Integer, "holding registers per read request", "125", 1,
     125},
    {"max-read-input-registers", SettingType::Integer, "input registers per read request",
     "125", 1, 125},
    {"max-write-coils", SettingType::Integer, "coils per write request", "800", 1, 1968},
    {"max-write-holding", SettingType::Integer, "holding registers per write request", "100", 1,
     123},
    {"option-flags", SettingType::Numbers, "option flags 1 to 4 that are set", "none", 0, 4},
    {"option-value1", SettingType::Integer, "option value 1", "0", INT32_MIN, UINT32_MAX},
    {"option-value2", SettingType::Integer, "option value 2", "0", INT32_MIN, UINT32_MAX},
    {"function-flags", SettingType::Numbers, "function flags 1 to 21 that are set", "1-19", 0,
     21},
    {"word-order", SettingType::Choice,
     "which register of a 32-bit value holds its low-order half", "low-first", 0, 0,
     kWordOrders},
    {"byte-swap", SettingType::Flag, "swap the two bytes of every register read", "no"},
};

constexpr Setting kConversionSettings[] = {
    {"type", SettingType::Choice, "scaling law", "linear", 0, 0, kConversionTypes},
    {"raw-low", SettingType::Real, "device value of the low end (needed unless --type none)"},
    {"raw-high", SettingType::Real, "device value of the high end"},
    {"eu-low", SettingType::Real, "engineering value of the low end"},
    {"eu-high", SettingType::Real, "engineering value of the high end"},
    {"clamp", SettingType::Choice, "clamp what clients read", "none", 0, 0, kClampingModes},
    {"clamp-low", SettingType::Real, "lower clamp limit (--clamp limits)"},
    {"clamp-high", SettingType::Real, "upper clamp limit (--clamp limits)"},
};

constexpr Setting kSignalSettings[] = {
    {"type", SettingType::Choice, "signal shape", nullptr, 0, 0, kSignalTypes, 0, nullptr, true},
    {"offset", SettingType::Real, "value added to the shape", "0"},
    {"amplitude", SettingType::Real, "height of the shape", "100"},
    {"period", SettingType::Real, "period in seconds", "60"},
    {"phase", SettingType::Real, "phase", "0"},
    {"split", SettingType::Real, "square and triangle: fraction of the period before the turn",
     "0.5"},
    {"steps", SettingType::Integer, "step: number of steps", "5", 2, 1000000},
};

#define ZV_LIMIT_SETTINGS(prefix, label, severity)                                            \
  {prefix, SettingType::Real, label " limit; none: the sub-condition is off"},                \
      {prefix "-severity", SettingType::Integer, label " severity", severity, 1, 1000},       \
      {prefix "-message", SettingType::Text, label " message", nullptr, 0, 0, {}, 255},       \
      {prefix "-ack", SettingType::Flag, label " needs an acknowledgement", "yes"}

constexpr Setting kLimitAlarmSettings[] = {
    {"deadband", SettingType::Real, "deadband of the limits", "0"},
    {"ack-return", SettingType::Flag, "the return to normal needs an acknowledgement", "no"},
    {"description", SettingType::Text, "what is watched (LOOP DESC)", nullptr, 0, 0, {}, 255},
    ZV_LIMIT_SETTINGS("lolo", "LO_LO", "800"),
    ZV_LIMIT_SETTINGS("lo", "LO", "500"),
    ZV_LIMIT_SETTINGS("hi", "HI", "500"),
    ZV_LIMIT_SETTINGS("hihi", "HI_HI", "800"),
};
#undef ZV_LIMIT_SETTINGS

constexpr Setting kDigitalAlarmSettings[] = {
    {"normal", SettingType::Choice, "value of the normal state", "false", 0, 0, kStates},
    {"enabled", SettingType::Flag, "the alarm is evaluated", "yes"},
    {"message", SettingType::Text, "message of the alarm", nullptr, 0, 0, {}, 255},
    {"severity", SettingType::Integer, "severity", "500", 1, 1000},
    {"ack", SettingType::Flag, "the alarm needs an acknowledgement", "yes"},
    {"ack-return", SettingType::Flag, "the return to normal needs an acknowledgement", "no"},
    {"description", SettingType::Text, "what is watched (LOOP DESC)", nullptr, 0, 0, {}, 255},
};

const Kind kKinds[] = {
    {KindID::Port, "port", "PORT", "a serial line", kPortSettings},
    {KindID::Device, "device", "PORT.DEVICE", "a Modbus slave on a port", kDeviceSettings},
    {KindID::Folder, "folder", "PORT.DEVICE[.FOLDER...].FOLDER",
     "a folder below a device or folder", kFolderSettings},
    {KindID::Item, "item", "PORT.DEVICE[.FOLDER...].ITEM", "a data item", kItemSettings},
    {KindID::Template, "template", "TEMPLATE",
     "a template: folders and items shown below every device or folder that names it",
     kTemplateSettings},
    {KindID::TemplateFolder, "template-folder", "TEMPLATE[.FOLDER...].FOLDER",
     "a folder of a template", {}},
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

bool SameName(const char* a, const std::string& b) { return strcasecmp(a, b.c_str()) == 0; }

[[noreturn]] void Refuse(const Setting& setting, const std::string& text, const std::string& why) {
  throw ConfigError("--" + std::string(setting.name) + " " +
                    (text.empty() ? std::string("\"\"") : "'" + text + "'") + ": " + why);
}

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

bool ParseNumbers(const std::string& text, int64_t highest, int64_t* mask) {
  *mask = 0;
  if (text == "none") return true;
  if (text == "all") {
    *mask = (int64_t{1} << highest) - 1;
    return true;
  }
  size_t start = 0;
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
    if (i + extra >= text.size()) return false;  // cut off
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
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

const Kind& KindOf(KindID id) {
  for (const Kind& kind : kKinds) {
    if (kind.id == id) return kind;
  }
  throw std::logic_error("unknown kind");
}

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

std::string ChoiceText(std::span<const ChoiceName> choices, int64_t value) {
  for (const ChoiceName& choice : choices) {
    if (choice.value == value) return choice.name;
  }
  return {};
}

Value ParseSetting(const Setting& setting, const std::string& text) {
  const bool none = text.empty() || text == "none";
  switch (setting.type) {
    case SettingType::Integer: {
      if (none && !setting.required) return std::monostate{};
      int64_t value = 0;
      if (!ParseWhole(text, &value)) Refuse(setting, text, "not a whole number");
      if (value < setting.min || value > setting.max) {
        Refuse(setting, text,
               "out of range " + std::to_string(setting.min) + " to " + std::to_string(setting.max));
      }
      return value;
    }
    case SettingType::Real: {
      if (none && !setting.required) return std::monostate{};
      errno = 0;
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE) {
        Refuse(setting, text, "not a number");
      }
      if (!std::isfinite(value)) Refuse(setting, text, "not a finite number");
      return value;
    }
    case SettingType::Flag:
      for (const ChoiceName& choice : kFlagNames) {
        if (SameName(choice.name, text)) return choice.value;
      }
      Refuse(setting, text, "say yes or no");
    case SettingType::Text:
      if (text.size() > setting.width) {
        Refuse(setting, text, "longer than " + std::to_string(setting.width) + " bytes");
      }
      if (!IsValidUtf8(text)) Refuse(setting, text, "not UTF-8 text");
      if (text.find('\0') != std::string::npos) Refuse(setting, text, "holds a NUL character");
      if (none) return std::monostate{};
      return text;
    case SettingType::Choice: {
      for (const ChoiceName& choice : setting.choices) {
        if (SameName(choice.name, text)) return choice.value;
      }
      std::string names;
      for (const ChoiceName& choice : setting.choices) {
        if (ChoiceText(setting.choices, choice.value) != choice.name) continue;  // an alias
        names += names.empty() ? "" : ", ";
        names += choice.name;
      }
      Refuse(setting, text, "choose one of " + names);
    }
    case SettingType::Reference:
      if (none) return std::monostate{};
      CheckName(text);
      return text;
    case SettingType::Numbers: {
      int64_t mask = 0;
      if (!ParseNumbers(text, setting.max, &mask)) {
        Refuse(setting, text,
               "give numbers 1 to " + std::to_string(setting.max) +
                   " such as 1,3-5, or all, or none");
      }
      return mask;
    }
  }
  throw std::logic_error("unknown setting type");
}

std::string FormatSetting(const Setting& setting, const Value& value) {
  if (std::holds_alternative<std::monostate>(value)) return {};
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* real = std::get_if<double>(&value)) return FormatReal(*real);
  const int64_t number = std::get<int64_t>(value);
  switch (setting.type) {
    case SettingType::Flag: return number != 0 ? "yes" : "no";
    case SettingType::Choice: {
      const std::string name = ChoiceText(setting.choices, number);
      return name.empty() ? std::to_string(number) : name;
    }
    case SettingType::Numbers: return FormatNumbers(number, setting.max);
    case SettingType::Real: return FormatReal(static_cast<double>(number));
    default: return std::to_string(number);
  }
}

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
