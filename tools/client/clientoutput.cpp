/*
 * Lays out a Table as aligned text lines and writes an Output's JSON objects one per line,
 * flushing each at once. Column widths are measured in UTF-8 code points rather than bytes.
 */
#include "tools/client/clientoutput.h"

#include <algorithm>


namespace zvclient {

namespace {

// Width on a terminal: code points, not bytes (item names and texts may hold any character).
size_t Width(const std::string& text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "Füll" has 5
  // bytes but a width of 4.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::vector<std::string> Table::Lines() const {
  std::vector<size_t> widths(m_Header.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], Width(row[i]));
    }
  };
  measure(m_Header);
  for (const auto& row : m_Rows) measure(row);
  auto line = [&](const std::vector<std::string>& row) {
    std::string text;
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      if (i > 0) text += "  ";
      text += row[i];
      // The last cell of a row gets no padding. Cells beyond the header's column count are
      // dropped.
      if (i + 1 < row.size()) text.append(widths[i] - Width(row[i]), ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  };
  std::vector<std::string> lines{line(m_Header)};
  for (const auto& row : m_Rows) lines.push_back(line(row));
  return lines;
}

void Table::Print(std::ostream& out) const {
  for (const std::string& line : Lines()) out << line << '\n';
  out.flush();
}

void Output::Record(const JsonObject& object) {
  m_Out << object.Text() << '\n';
  m_Out.flush();
}

}  // namespace zvclient
