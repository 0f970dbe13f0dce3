// What a person says about each kind of configuration object: its settings, named as the
// command-line options and the CSV columns name them (`--baud 19200`, column "address"), with
// their types, ranges, default values and help. The translation between settings and the
// columns of the configuration tables is in configobjects.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "tools/config/configdatabase.h"

namespace zvconfig {

enum class SettingType {
  Integer,    // a whole number in [min, max]
  Real,       // a finite number
  Flag,       // yes or no (stored as -1 or 0)
  Text,       // UTF-8 text of at most `width` bytes
  Choice,     // one of `choices` by name
  Reference,  // the name of a row of `table`
  Numbers,    // a set of the numbers 1 to `max`, such as "1-3,5", "all" or "none"
};

// A name of a choice. Several names may give one value: the first is the one shown.
struct ChoiceName {
  const char* name;
  int64_t value;
};

struct Setting {
  const char* name;  // option without "--", CSV column
  SettingType type;
  const char* help;
  const char* fallback = nullptr;  // the value of a new object without it, as typed; none: nullptr
  int64_t min = 0;                 // Integer
  int64_t max = 0;                 // Integer; Numbers: the highest number
  std::span<const ChoiceName> choices = {};
  size_t width = 0;             // Text: most bytes
  const char* table = nullptr;  // Reference
  bool required = false;        // a new object needs it
};

// Setting values by setting name: int64_t for Integer, Flag (1 or 0), Choice (the value) and
// Numbers (bit n-1 for number n); double for Real; the text for Text and the row's name for
// Reference. std::monostate: not set (no reference, no limit, an empty text).
using Settings = std::map<std::string, Value>;

enum class KindID {
  Port,
  Device,
  Folder,
  Item,
  Template,
  TemplateFolder,
  TemplateItem,
  Parameters,
  Conversion,
  Signal,
  LimitAlarm,
  DigitalAlarm,
};

struct Kind {
  KindID id;
  const char* name;  // as typed: "port", "template-item"
  const char* path;  // the shape of its path, for help: "PORT.DEVICE"
  const char* help;
  std::span<const Setting> settings;
};

std::span<const Kind> Kinds();
const Kind& KindOf(KindID id);
const Kind* FindKind(const std::string& name);
const Setting* FindSetting(const Kind& kind, const std::string& name);

// Whether a setting has a value, and the value as a number or text (no value: 0, "").
bool IsSet(const Settings& settings, const std::string& name);
int64_t IntSetting(const Settings& settings, const std::string& name);
std::string TextSetting(const Settings& settings, const std::string& name);

// The text `text` given for `setting` as a value; "none" (or an empty text) is no value for a
// setting that may be unset. Throws ConfigError naming the setting when the text does not fit.
Value ParseSetting(const Setting& setting, const std::string& text);
// A value as the person types it ("" for no value).
std::string FormatSetting(const Setting& setting, const Value& value);
// The help line of an option: its help, its choices and its default.
std::string SettingHelp(const Setting& setting);

// The name of a choice value ("" when the value has no name).
std::string ChoiceText(std::span<const ChoiceName> choices, int64_t value);

// Choice lists that other parts show.
extern const std::span<const ChoiceName> kDataKindNames;
extern const std::span<const ChoiceName> kDataTypeNames;
extern const std::span<const ChoiceName> kTransmissionModeNames;

// Object names: 1 to 50 bytes of letters, digits, space, '_', '-', '(' and ')' (the characters
// the address space allows in an item ID's segments; '.' separates them). Throws ConfigError.
void CheckName(const std::string& name);

// A shortest text of a real that reads back as the same number.
std::string FormatReal(double value);

}  // namespace zvconfig
