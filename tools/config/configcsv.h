// CSV as spreadsheets write it (RFC 4180): fields separated by commas, a field with a comma,
// quote, line break or outer space in double quotes, a quote inside doubled. A UTF-8 byte order
// mark at the start is skipped; lines may end in CR LF or LF.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zvconfig {

struct CsvRecord {
  size_t line = 0;  // the line it starts on, from 1
  std::vector<std::string> fields;
};

// Every record of `in`; blank lines are skipped. An unterminated quote throws ConfigError with
// `source` and its line.
std::vector<CsvRecord> ReadCsv(std::istream& in, const std::string& source);

// One record, ended with CR LF.
void WriteCsvRecord(std::ostream& out, const std::vector<std::string>& fields);

}  // namespace zvconfig
