// Where the client's answers go: JSON lines for scripts, or aligned text tables for a person.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/client/clientformat.h"

namespace zvclient {

// A text table: a header row and rows of cells, printed with each column as wide as its widest
// cell, two blanks between columns (the last column is not padded).
class Table {
 public:
  explicit Table(std::vector<std::string> header) : m_Header(std::move(header)) {}
  void AddRow(std::vector<std::string> row) { m_Rows.push_back(std::move(row)); }
  bool Empty() const { return m_Rows.empty(); }
  // The header and the rows, one string per line (without line ends).
  std::vector<std::string> Lines() const;
  void Print(std::ostream& out) const;

 private:
  std::vector<std::string> m_Header;
  std::vector<std::vector<std::string>> m_Rows;
};

// One command's output: JSON objects, one per line, or text.
class Output {
 public:
  Output(std::ostream& out, bool json) : m_Out(out), m_Json(json) {}
  bool Json() const { return m_Json; }
  std::ostream& Stream() { return m_Out; }
  // Writes one object as a line and flushes it, so that a reader sees it at once.
  void Record(const JsonObject& object);

 private:
  std::ostream& m_Out;
  bool m_Json;
};

}  // namespace zvclient
