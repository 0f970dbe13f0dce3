/*
 * Turns description text into Station and Entry values and works out each entry's value over time.
 * ParseDescription cuts each line at '#' and splits it into words. A 'station' line opens a new
 * station; any other line builds an Entry from table, address, optional type, source and its
 * arguments, and appends it to the last station. Words are looked up through the Named tables,
 * numbers through Number and times through Seconds. Each problem throws DescriptionError with a
 * 'source:line: ' prefix at the first fault, and stations appended before it stay in the vector.
 */
#include "tools/sim/simdescription.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace zvsim {

namespace {

// Maps a description word to the number of the enum it stands for.
struct Named {
  const char* name;
  int value;
};

// The values are the Table enum numbers. TableName returns the first word listed for each value,
// so the singular full names here are the ones messages and logs print.
constexpr Named kTables[] = {{"coil", 0},
                             {"coils", 0},
                             {"discrete-input", 1},
                             {"discrete-inputs", 1},
                             {"discrete", 1},
                             {"input-register", 3},
                             {"input-registers", 3},
                             {"holding-register", 4},
                             {"holding-registers", 4},
                             {"holding", 4}};
// The numbers follow the order of the Type enumerators, so a static_cast turns a found value
// straight into a Type.
constexpr Named kTypes[] = {{"bool", 0},  {"boolean", 0}, {"int16", 1}, {"uint16", 2},
                            {"int32", 3}, {"uint32", 4},  {"float", 5}, {"float32", 5}};
// The numbers follow Shape's order; the number found for a shape also selects its usage text in
// ParseDescription.
constexpr Named kShapes[] = {{"const", 0}, {"ramp", 1}, {"sine", 2}, {"counter", 3}};

// Matching is case-insensitive through strcasecmp, so "HOLDING" and "Float" are accepted; on no
// match *value is left as it was.
template <size_t N>
bool Find(const Named (&names)[N], const std::string& word, int* value) {
  for (const Named& named : names) {
    if (strcasecmp(named.name, word.c_str()) == 0) {
      *value = named.value;
      return true;
    }
  }
  return false;
}

// Besides strtod syntax, it accepts exactly "true" and "false" in lower case. The whole word must
// be consumed, so "12x" and "" fail; overflow, "inf" and "nan" are refused through ERANGE and
// isfinite.
bool Number(const std::string& word, double* value) {
  if (word == "true" || word == "false") {
    *value = word == "true" ? 1 : 0;
    return true;
  }
  errno = 0;
  char* end = nullptr;
  *value = std::strtod(word.c_str(), &end);
  return !word.empty() && end == word.c_str() + word.size() && errno != ERANGE &&
         std::isfinite(*value);
}

// Suffixes are tried in this order, and "ms" comes before "s": otherwise "500ms" would match "s"
// and fail on "500m". A suffix needs a number before it, so a bare "s" falls through to Number and
// fails. Example: "2min" gives 2 × 60 = 120.
bool Seconds(const std::string& word, double* seconds) {
  static const std::pair<const char*, double> kUnits[] = {
      {"ms", 0.001}, {"min", 60}, {"h", 3600}, {"s", 1}};
  for (const auto& [unit, scale] : kUnits) {
    const std::string suffix = unit;
    if (word.size() > suffix.size() &&
        word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0) {
      if (!Number(word.substr(0, word.size() - suffix.size()), seconds)) return false;
      *seconds *= scale;
      return true;
    }
  }
  return Number(word, seconds);
}

bool IsBits(Table table) { return table == Table::Coils || table == Table::DiscreteInputs; }

}  // namespace

// Int32, UInt32 and Float span two consecutive addresses; the other types take one.
int Entry::Count() const {
  return type == Type::Int32 || type == Type::UInt32 || type == Type::Float ? 2 : 1;
}

// Ramp takes the fractional part of elapsed/seconds: ramp 0 100 10s at 25 s gives fraction 0.5 and
// 50, dropping back to 0 at each multiple of 10 s. Sine reaches centre plus amplitude at a quarter
// period. Counter 0 1 1s at 3.7 s gives 3. The parser makes seconds positive for the
// three-argument shapes, and Const ignores it.
double Entry::ValueAt(double elapsed) const {
  switch (shape) {
    case Shape::Const: return a;
    case Shape::Ramp: {
      const double fraction = elapsed / seconds - std::floor(elapsed / seconds);
      return a + (b - a) * fraction;
    }
    case Shape::Sine: return a + b * std::sin(2 * M_PI * elapsed / seconds);
    case Shape::Counter: return a + b * std::floor(elapsed / seconds);
  }
  return 0;
}

// Returns "?" only for a number that has no word in kTables.
const char* TableName(Table table) {
  for (const Named& named : kTables) {
    if (named.value == static_cast<int>(table)) return named.name;
  }
  return "?";
}

void ParseDescription(const std::string& text, const std::string& source,
                      std::vector<Station>* stations) {
  std::istringstream lines(text);
  std::string line;
  // Every line is counted, blank and comment lines too, so messages match the source's own line
  // numbers.
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const std::string where = source + ":" + std::to_string(number) + ": ";
    const size_t hash = line.find('#');
    // With no '#', find gives npos and substr keeps the whole line.
    std::istringstream words(line.substr(0, hash));
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;

    if (w[0] == "station") {
      Station station;
      char* end = nullptr;
      // strtol's end pointer must reach the end of the word, so "3x" is refused. When the number
      // is missing, the w.size() < 2 test comes first and end is never read.
      station.address = w.size() >= 2 ? static_cast<int>(std::strtol(w[1].c_str(), &end, 10)) : 0;
      if (w.size() < 2 || *end != '\0' || station.address < 1 || station.address > 247) {
        throw DescriptionError(where + "a station is 'station N' with N from 1 to 247");
      }
      // Repeating high-word-first is accepted and has the same effect as writing it once.
      for (size_t i = 2; i < w.size(); ++i) {
        if (w[i] != "high-word-first") {
          throw DescriptionError(where + "unknown station option '" + w[i] + "'");
        }
        station.highWordFirst = true;
      }
      // Compared against every station so far, including those from earlier sources.
      for (const Station& other : *stations) {
        if (other.address == station.address) {
          throw DescriptionError(where + "station " + w[1] + " is described already");
        }
      }
      stations->push_back(station);
      continue;
    }

    if (stations->empty()) throw DescriptionError(where + "describe a station first: 'station N'");
    Entry entry;
    // The entry keeps its text without the comment, for overlap messages.
    entry.text = line.substr(0, hash);
    size_t i = 0;
    int value = 0;
    if (!Find(kTables, w[i++], &value)) {
      throw DescriptionError(where + "unknown table '" + w[0] +
                             "' (coil, discrete-input, input-register, holding-register)");
    }
    entry.table = static_cast<Table>(value);
    double address = 0;
    // Number also takes fractions and "true". The floor test refuses 1.5, while "true" passes as
    // address 1.
    if (i >= w.size() || !Number(w[i++], &address) || address != std::floor(address) ||
        address < 1 || address > 65536) {
      throw DescriptionError(where + "an address is a whole number from 1 to 65536");
    }
    entry.address = static_cast<int>(address);
    entry.type = IsBits(entry.table) ? Type::Bool : Type::UInt16;
    // The type word is optional: a word that is not a type name is left for the source lookup
    // below.
    if (i < w.size() && Find(kTypes, w[i], &value)) {
      entry.type = static_cast<Type>(value);
      ++i;
    }
    if (IsBits(entry.table) && entry.type != Type::Bool) {
      throw DescriptionError(where + "coils and discrete inputs hold bool values");
    }
    if (i >= w.size() || !Find(kShapes, w[i++], &value)) {
      throw DescriptionError(where + "say what feeds it: const, ramp, sine or counter");
    }
    entry.shape = static_cast<Shape>(value);
    const size_t arguments = entry.shape == Shape::Const ? 1 : 3;
    // value now holds the shape number, so kUsage is indexed by shape.
    if (w.size() - i != arguments) {
      static const char* const kUsage[] = {"const VALUE", "ramp FROM TO PERIOD",
                                           "sine CENTRE AMPLITUDE PERIOD",
                                           "counter START STEP INTERVAL"};
      throw DescriptionError(where + "write " + kUsage[value]);
    }
    // For const only the first argument is read, and b stays 0.
    if (!Number(w[i], &entry.a) || (arguments == 3 && !Number(w[i + 1], &entry.b))) {
      throw DescriptionError(where + "'" + w[i] + "' and the values after it must be numbers");
    }
    // !(seconds > 0) refuses zero and negative times.
    if (arguments == 3 && (!Seconds(w[i + 2], &entry.seconds) || !(entry.seconds > 0))) {
      throw DescriptionError(where + "'" + w[i + 2] +
                             "' is not a time above 0 (such as 10s, 500ms)");
    }
    // Example: holding 65536 float needs addresses 65536 and 65537, so it is refused.
    if (entry.address + entry.Count() - 1 > 65536) {
      throw DescriptionError(where + "it runs past address 65536");
    }
    Station& station = stations->back();
    // Entries of the same table overlap when each starts before the other ends. Holding 1 float
    // (1-2) and holding 2 uint16 overlap, as 2 < 3 and 1 < 3; a coil and a holding register at the
    // same address never collide.
    for (const Entry& other : station.entries) {
      if (other.table == entry.table && entry.address < other.address + other.Count() &&
          other.address < entry.address + entry.Count()) {
        throw DescriptionError(where + "it overlaps '" + other.text + "'");
      }
    }
    station.entries.push_back(entry);
  }
}

}  // namespace zvsim
