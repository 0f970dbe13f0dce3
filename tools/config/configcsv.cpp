/*
 * Reads and writes the CSV records that item import and export use. ReadCsv loads the whole stream
 * into memory and splits it with a small state machine that tracks whether it is inside quotes and
 * which file line it is on. WriteCsvRecord quotes only the fields that need it, so a field written
 * by one reads back unchanged by the other.
 */
#include "tools/config/configcsv.h"

#include <istream>
#include <iterator>
#include <ostream>

#include "tools/config/configdatabase.h"

namespace zvconfig {

std::vector<CsvRecord> ReadCsv(std::istream& in, const std::string& source) {
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Starts past a leading byte order mark of three bytes; rfind with position 0 only matches at
  // the very start of the text.
  size_t i = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  std::vector<CsvRecord> records;
  size_t line = 1;
  while (i < text.size()) {
    CsvRecord record;
    record.line = line;
    std::string field;
    bool quoted = false;     // inside quotes
    bool wasQuoted = false;  // the field began with a quote
    bool ended = false;
    for (; i < text.size() && !ended; ++i) {
      const char c = text[i];
      if (quoted) {
        if (c == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            ++i;
          } else {
            quoted = false;
          }
        } else {
          // A line break inside quotes belongs to the field but still advances the count, so later
          // records report the file line they start on.
          if (c == '\n') ++line;
          field += c;
        }
      } else if (c == '"' && field.empty() && !wasQuoted) {
        quoted = wasQuoted = true;
      } else if (c == ',') {
        record.fields.push_back(std::move(field));
        field.clear();
        wasQuoted = false;
      } else if (c == '\n' || c == '\r') {
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        ++line;
        ended = true;
      } else {
        field += c;
      }
    }
    if (quoted) {
      throw ConfigError(source + ":" + std::to_string(record.line) + ": a quote is not closed");
    }
    record.fields.push_back(std::move(field));
    // A line with no characters gives one empty unquoted field and is dropped; a line holding only
    // "" is kept as a record with one empty field.
    const bool blank = record.fields.size() == 1 && record.fields[0].empty() && !wasQuoted;
    if (!blank) records.push_back(std::move(record));
  }
  return records;
}

void WriteCsvRecord(std::ostream& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& field = fields[i];
    if (i != 0) out << ',';
    // Quotes a field with a comma, quote or line break, or with a space at either end; every other
    // field goes out as it stands.
    const bool quote = field.find_first_of(",\"\r\n") != std::string::npos ||
                       (!field.empty() && (field.front() == ' ' || field.back() == ' '));
    if (!quote) {
      out << field;
      continue;
    }
    out << '"';
    for (char c : field) {
      if (c == '"') out << '"';
      out << c;
    }
    out << '"';
  }
  out << "\r\n";
}

}  // namespace zvconfig
