/*
 * Reads and writes the registry editor's export text into an in-memory Hive of keys and values.
 * ParseHive decodes the bytes into UTF-16 lines and records the encoding and line ending on the
 * hive. It then applies each key header, value line and deletion in file order, and attaches
 * waiting comment lines to the next key or value. SerializeHive writes the hive back with the
 * version 5 header, using the recorded encoding and line ending. Subkeys are kept sorted by
 * case-blind name, so lookup and insertion use binary search; values stay in the order they were
 * first seen.
 */
#include "platform/registry/hive.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// Both headers are accepted when reading, but the writer always emits kHeader5.
constexpr char16_t kHeader5[] = u"Windows Registry Editor Version 5.00";
constexpr char16_t kHeader4[] = u"REGEDIT4";

// Value types that the parser and writer handle specially. Any other type passes through as
// hex(<type>).
constexpr DWORD kRegSz = 1;
constexpr DWORD kRegExpandSz = 2;
constexpr DWORD kRegBinary = 3;
constexpr DWORD kRegDword = 4;
constexpr DWORD kRegMultiSz = 7;

// Limits checked by IsValidKeyName and IsValidValueName, counted in UTF-16 code units.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

struct RootInfo {
  RegRoot root;
  const char16_t* name;
  const char16_t* shortName;
};
// Each root's long and short name. ParseKeyLine accepts either, case-blind, while RootName, and so
// the writer, gives the long one.
constexpr RootInfo kRoots[] = {
    {RegRoot::ClassesRoot, u"HKEY_CLASSES_ROOT", u"HKCR"},
    {RegRoot::CurrentUser, u"HKEY_CURRENT_USER", u"HKCU"},
    {RegRoot::LocalMachine, u"HKEY_LOCAL_MACHINE", u"HKLM"},
};

// The roots of each hive, in the order they are written.
std::vector<RegRoot> RootsOf(HiveKind kind) {
  // This order fixes both the roots the Hive constructor creates and the order in which
  // Writer::Run emits them.
  if (kind == HiveKind::User) return {RegRoot::CurrentUser};
  return {RegRoot::LocalMachine, RegRoot::ClassesRoot};
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Only spaces and tabs are trimmed. SplitLines has already removed the CR of each line.
WStringView Trim(WStringView s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(WStringView s, WStringView prefix) {
  // Case-blind prefix test for the type tags "dword:", "hex:" and "hex(".
  return s.size() >= prefix.size() && SameName(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 1 to `maxDigits` hexadecimal digits, nothing else.
bool ParseHex(WStringView s, size_t maxDigits, DWORD* value) {
  // The digit limit keeps the value inside a DWORD: 8 digits fill 32 bits and 2 fill a byte. For
  // example, "1F" with maxDigits 2 gives 31, while "" or "123" fails and leaves *value unchanged.
  if (s.empty() || s.size() > maxDigits) return false;
  DWORD v = 0;
  for (char16_t c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<DWORD>(d);
  }
  *value = v;
  return true;
}

// Reports a high surrogate not followed by a low one, or a lone low surrogate. Such text is
// refused for names and keeps a string out of the quoted form on writing.
bool HasUnpairedSurrogate(WStringView s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return true;
      ++i;
    } else if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// Characters a line of the text form cannot carry inside a name or a quoted string.
bool HasLineBreakOrNul(WStringView s) {
  // The explicit length 3 keeps the NUL inside the set. A view built from the literal alone would
  // stop at it.
  return s.find_first_of(WStringView(u"\r\n\0", 3)) != WStringView::npos;
}

// Writes each code unit low byte first, which is the layout of string value data and of UTF-16LE
// files.
void AppendUtf16Le(std::vector<BYTE>& out, WStringView s) {
  for (char16_t c : s) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
}

// UTF-8 copy used only to put file text into error messages.
std::string Utf8(WStringView s) { return WideToUtf8(s); }

// ---------------------------------------------------------------------------------------------
// Reading

class Parser {
 public:
  // Keeps a reference to the file name, so the string must outlive the parser. ParseHive passes
  // its own argument, which does.
  Parser(Hive& hive, const std::string& fileName) : m_Hive(hive), m_FileName(fileName) {}

  // The hive is filled while lines are parsed, so after a failure it may already hold the
  // encoding, keys and values of earlier lines.
  bool Run(std::string_view bytes, std::string* error) {
    if (!Decode(bytes) || !ParseLines()) {
      *error = m_Error;
      return false;
    }
    return true;
  }

 private:
  bool Fail(size_t lineIndex, const std::string& what) {
    // Messages take the form file:line: text, turning the 0-based index into a 1-based line
    // number.
    m_Error = m_FileName + ":" + std::to_string(lineIndex + 1) + ": " + what;
    return false;
  }

  // Bytes → lines of UTF-16 text; notes the encoding and line ending for the rewrite.
  bool Decode(std::string_view bytes) {
    WString text;
    auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
    // With a UTF-16LE mark, byte pairs become code units, low byte first. An odd final byte is
    // reported only after splitting, so the error names the last line.
    if (starts("\xFF\xFE")) {
      m_Hive.encoding = HiveEncoding::Utf16LeBom;
      bytes.remove_prefix(2);
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<char16_t>(static_cast<BYTE>(bytes[i]) |
                                             (static_cast<BYTE>(bytes[i + 1]) << 8)));
      }
      if (bytes.size() % 2 != 0) {
        SplitLines(text);
        return Fail(m_Lines.empty() ? 0 : m_Lines.size() - 1,
                    "the UTF-16 text ends in the middle of a character");
      }
    } else if (starts("\xFE\xFF")) {
      return Fail(0, "UTF-16 big-endian text is not supported; save it as UTF-16LE or UTF-8");
    } else if (starts("\xEF\xBB\xBF")) {
      m_Hive.encoding = HiveEncoding::Utf8Bom;
      // Drops the 3-byte mark before converting. The recorded encoding makes the writer put the
      // mark back.
      text = Utf8ToWide(bytes.substr(3));
    } else {
      m_Hive.encoding = HiveEncoding::Utf8;
      // The hive stays marked Utf8 even when the code page is used below, so a rewrite produces
      // UTF-8.
      text = Utf8ToWide(bytes);
      // Not UTF-8 (ill-formed sequences do not survive the round trip): the single-byte
      // code page, as a "REGEDIT4" file from Windows is written.
      if (WideToUtf8(text) != bytes) text = CodePageToWide(bytes);
    }
    SplitLines(text);
    return true;
  }

  // Splits at each LF and strips one trailing CR per line. Text ending in a line break yields a
  // final empty line, and empty text yields one empty line. The first line that has a break
  // decides crlf for the whole rewrite: "a\r\nb\n" gives true. A file with no line break leaves
  // crlf unchanged.
  void SplitLines(const WString& text) {
    size_t start = 0;
    bool first = true;
    // The <= lets text ending in LF produce its final empty line. Afterwards start is size + 1,
    // which ends the loop.
    while (start <= text.size()) {
      size_t end = text.find(u'\n', start);
      if (end == WString::npos) end = text.size();
      WString line = text.substr(start, end - start);
      const bool cr = !line.empty() && line.back() == u'\r';
      if (cr) line.pop_back();
      if (first && end < text.size()) {
        m_Hive.crlf = cr;
        first = false;
      }
      m_Lines.push_back(std::move(line));
      start = end + 1;
    }
  }

  bool ParseLines() {
    size_t i = 0;
    while (i < m_Lines.size() && Trim(m_Lines[i]).empty()) ++i;
    if (i == m_Lines.size()) return true;  // an empty file is an empty hive
    if (!TakeHeader(Trim(m_Lines[i]))) {
      return Fail(i, "expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
    }
    for (++i; i < m_Lines.size(); ++i) {
      const WStringView line = Trim(m_Lines[i]);
      // A header further down starts the next of several files joined with cat (its BOM
      // included); the format may change there.
      if (line.empty() || TakeHeader(line)) continue;
      // Comments wait in m_Comments until the next key or value line claims them. Those still
      // waiting at the end become the hive's trailing comments.
      if (line.front() == u';') {
        m_Comments.emplace_back(line);
      } else if (line.front() == u'[') {
        if (!ParseKeyLine(i, line)) return false;
      } else if (line.front() == u'"' || line.front() == u'@') {
        if (!ParseValueLine(i, line)) return false;
      } else {
        return Fail(i, "expected a key in brackets, a value or a comment");
      }
    }
    m_Hive.trailingComments = std::move(m_Comments);
    return true;
  }

  // True for a header line; notes the format of the lines that follow it.
  bool TakeHeader(WStringView line) {
    // Strips a U+FEFF left inside the text, so a header after it still matches. Only the exact
    // header text counts, case included.
    if (!line.empty() && line.front() == u'\uFEFF') line.remove_prefix(1);
    if (line != kHeader5 && line != kHeader4) return false;
    // m_Regedit4 decides whether string-type hex data on the lines that follow is code-page text.
    m_Regedit4 = line == kHeader4;
    return true;
  }

  // Handles "[path]" and "[-path]". The first part must be a root of this hive's kind, and later
  // parts must be valid key names. Example: "[-HKCU\Software\Old]" in a user hive walks to
  // Software and removes Old; if either is missing, nothing happens and no error is raised.
  bool ParseKeyLine(size_t i, WStringView line) {
    if (line.back() != u']') return Fail(i, "expected \"]\" at the end of the key");
    // Strips the brackets. "[]" leaves an empty path whose single empty part fails as an unknown
    // root.
    WStringView path = line.substr(1, line.size() - 2);
    const bool remove = !path.empty() && path.front() == u'-';
    if (remove) path.remove_prefix(1);

    // Splitting always yields at least one part, so parts[0] exists. Two consecutive backslashes
    // give an empty part, which IsValidKeyName refuses.
    std::vector<WStringView> parts;
    for (size_t start = 0;;) {
      size_t end = path.find(u'\\', start);
      parts.push_back(path.substr(start, end == WStringView::npos ? WStringView::npos : end - start));
      if (end == WStringView::npos) break;
      start = end + 1;
    }
    const RootInfo* root = nullptr;
    for (const auto& info : kRoots) {
      if (SameName(parts[0], info.name) || SameName(parts[0], info.shortName)) root = &info;
    }
    if (root == nullptr) return Fail(i, "unknown root key \"" + Utf8(parts[0]) + "\"");
    if (HiveOf(root->root) != m_Hive.kind) {
      return Fail(i, Utf8(root->name) + " keys belong in the " +
                         (m_Hive.kind == HiveKind::Machine ? "user" : "machine") + " hive");
    }
    for (size_t k = 1; k < parts.size(); ++k) {
      if (!IsValidKeyName(parts[k])) {
        return Fail(i, "invalid key name \"" + Utf8(parts[k]) + "\" (empty, too long or with " +
                           "a control character)");
      }
    }

    // Cleared before the deletion branch too, so value lines after a deletion fail as "a value
    // outside a key".
    m_Current = nullptr;
    HiveKey* key = &m_Hive.Root(root->root);
    if (remove) {
      if (parts.size() == 1) return Fail(i, "a root key cannot be deleted");
      // Walks to the parent only. A missing intermediate key stops the walk and makes the deletion
      // a no-op.
      for (size_t k = 1; key != nullptr && k + 1 < parts.size(); ++k) key = key->FindSubkey(parts[k]);
      if (key != nullptr) key->RemoveSubkey(parts.back());
      m_Comments.clear();  // they described the deleted key
      return true;
    }
    // AddSubkey creates missing keys along the path and returns existing ones, so a repeated
    // header merges into the same key and its comments are appended.
    for (size_t k = 1; k < parts.size(); ++k) key = &key->AddSubkey(parts[k]);
    key->comments.insert(key->comments.end(), m_Comments.begin(), m_Comments.end());
    m_Comments.clear();
    m_Current = key;
    return true;
  }

  // A string in double quotes starting at line[*pos]; on return *pos is past the closing quote.
  bool ParseQuoted(size_t i, WStringView line, size_t* pos, WString* out) {
    size_t p = *pos + 1;
    out->clear();
    while (p < line.size() && line[p] != u'"') {
      if (line[p] == u'\\') {
        if (p + 1 >= line.size()) break;
        if (line[p + 1] != u'\\' && line[p + 1] != u'"') {
          return Fail(i, "unknown escape \"\\" + Utf8(line.substr(p + 1, 1)) +
                             "\" (only \\\\ and \\\" are escapes)");
        }
        ++p;
      }
      out->push_back(line[p++]);
    }
    if (p >= line.size()) return Fail(i, "missing closing quote");
    *pos = p + 1;
    return true;
  }

  // Moves `i` past the continuation lines of a hex list.
  bool ParseValueLine(size_t& i, WStringView line) {
    WString name;
    size_t pos = 0;
    if (line.front() == u'@') {
      pos = 1;
    } else {
      if (!ParseQuoted(i, line, &pos, &name)) return false;
      if (!IsValidValueName(name)) return Fail(i, "invalid value name");
    }
    WStringView rest = Trim(line.substr(pos));
    if (rest.empty() || rest.front() != u'=') return Fail(i, "expected \"=\" after the value name");
    rest = Trim(rest.substr(1));
    // Checked after the syntax, so a malformed line reports its syntax error first.
    if (m_Current == nullptr) return Fail(i, "a value outside a key");

    HiveValue value;
    value.name = name;
    if (rest == u"-") {
      // Deleting a value that does not exist is no error. The waiting comments are dropped along
      // with it.
      m_Current->RemoveValue(name);
      m_Comments.clear();
      return true;
    }
    if (!rest.empty() && rest.front() == u'"') {
      WString text;
      size_t end = 0;
      if (!ParseQuoted(i, rest, &end, &text)) return false;
      if (!Trim(rest.substr(end)).empty()) return Fail(i, "unexpected text after the string");
      value.type = kRegSz;
      AppendUtf16Le(value.data, text);
      // The terminator is stored as part of the data, so "ab" yields 6 bytes: 61 00 62 00 00 00.
      AppendUtf16Le(value.data, WStringView(u"\0", 1));
    } else if (StartsWithNoCase(rest, u"dword:")) {
      DWORD v = 0;
      if (!ParseHex(rest.substr(6), 8, &v)) return Fail(i, "expected 1 to 8 hexadecimal digits after \"dword:\"");
      value.type = kRegDword;
      for (int b = 0; b < 4; ++b) value.data.push_back(static_cast<BYTE>(v >> (8 * b)));
    } else if (StartsWithNoCase(rest, u"hex:")) {
      value.type = kRegBinary;
      if (!ParseHexList(i, rest.substr(4), &value.data)) return false;
    } else if (StartsWithNoCase(rest, u"hex(")) {
      size_t close = rest.find(u')');
      if (close == WStringView::npos || close + 1 >= rest.size() || rest[close + 1] != u':' ||
          !ParseHex(rest.substr(4, close - 4), 8, &value.type)) {
        return Fail(i, "expected hex(<type>): with the type in hexadecimal");
      }
      if (!ParseHexList(i, rest.substr(close + 2), &value.data)) return false;
      // A REGEDIT4 file writes string types as code-page bytes. They are widened to UTF-16LE so
      // the hive holds one form whichever header came before.
      if (m_Regedit4 && (value.type == kRegSz || value.type == kRegExpandSz || value.type == kRegMultiSz)) {
        value.data = WidenCodePage(value.data);
      }
    } else {
      return Fail(i, "unknown value type (expected a string, dword:, hex:, hex(<type>): or -)");
    }

    value.comments = std::move(m_Comments);
    m_Comments.clear();
    // A repeated name, matched case-blind, replaces the type and data but keeps the first spelling
    // of the name, and the comments accumulate.
    if (HiveValue* existing = m_Current->FindValue(name)) {
      existing->type = value.type;
      existing->data = std::move(value.data);
      existing->comments.insert(existing->comments.end(), value.comments.begin(), value.comments.end());
    } else {
      m_Current->values.push_back(std::move(value));
    }
    return true;
  }

  // Comma-separated bytes; a line ending in "\" continues on the next line. *lineIndex moves
  // to the last line of the list, so that errors name the line that holds the fault.
  bool ParseHexList(size_t& i, WStringView first, std::vector<BYTE>* out) {
    WStringView piece = Trim(first);
    for (;;) {
      const bool more = !piece.empty() && piece.back() == u'\\';
      if (more) piece = Trim(piece.substr(0, piece.size() - 1));
      size_t start = 0;
      while (start < piece.size()) {
        size_t comma = piece.find(u',', start);
        WStringView token = Trim(piece.substr(start, comma == WStringView::npos ? WStringView::npos : comma - start));
        DWORD byte = 0;
        if (!ParseHex(token, 2, &byte)) return Fail(i, "bad hexadecimal byte \"" + Utf8(token) + "\"");
        out->push_back(static_cast<BYTE>(byte));
        if (comma == WStringView::npos) break;
        start = comma + 1;  // a comma at the end of the piece is allowed
      }
      if (!more) return true;
      // The split leaves an empty last line after the file's final line break.
      const bool atEnd = i + 1 >= m_Lines.size() || (i + 2 == m_Lines.size() && Trim(m_Lines[i + 1]).empty());
      if (atEnd) return Fail(i, "the hex list continues past the end of the file");
      // The next line is taken whatever it starts with, so a continuation line is never read as a
      // key, value or comment.
      piece = Trim(m_Lines[++i]);
      if (piece.empty()) return Fail(i, "the hex list continues on a blank line");
    }
  }

  // Used only for REGEDIT4 string data: the bytes go through the code page and come back as
  // UTF-16LE.
  static std::vector<BYTE> WidenCodePage(const std::vector<BYTE>& bytes) {
    std::vector<BYTE> out;
    AppendUtf16Le(out, CodePageToWide(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    return out;
  }

  Hive& m_Hive;
  const std::string& m_FileName;
  // All decoded lines. ParseValueLine and ParseHexList index them directly to consume continuation
  // lines.
  std::vector<WString> m_Lines;
  // Set by each header line, so a file joined from several exports can switch format midway.
  bool m_Regedit4 = false;
  HiveKey* m_Current = nullptr;     // the key of the last header; null after a deletion
  std::vector<WString> m_Comments;  // comment lines waiting for the next key or value
  std::string m_Error;
};

// ---------------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  // Holds a reference to the hive, which must stay unchanged until Run returns.
  explicit Writer(const Hive& hive) : m_Hive(hive) {}

  // Writes the version 5 header and a blank line, then each root of the hive's kind in RootsOf
  // order with its subtree, then the trailing comments. The text is encoded as the hive's recorded
  // encoding says.
  std::string Run() {
    Line(kHeader5);
    Line(u"");
    for (RegRoot root : RootsOf(m_Hive.kind)) {
      WriteKey(RootName(root), m_Hive.Root(root), true);
    }
    for (const auto& comment : m_Hive.trailingComments) Line(comment);
    return Encode();
  }

 private:
  // Every line, the last one included, ends in the hive's line ending.
  void Line(WStringView text) {
    m_Text += text;
    m_Text += m_Hive.crlf ? u"\r\n" : u"\n";
  }

  // A key with neither values nor comments is implied by the header of a subkey.
  void WriteKey(const WString& path, const HiveKey& key, bool isRoot) {
    // A root without values or comments appears only through its subkeys, while a leaf below a
    // root is always written, so an empty key survives a round trip. Example: if HKLM\A holds only
    // subkey B, just [HKLM\A\B] is written.
    if (!key.values.empty() || !key.comments.empty() || (key.subkeys.empty() && !isRoot)) {
      for (const auto& comment : key.comments) Line(comment);
      Line(u"[" + path + u"]");
      for (const auto& value : key.values) WriteValue(value);
      Line(u"");
    }
    // Subkeys come out in their stored, sorted order, not in the order the file had them.
    for (const auto& sub : key.subkeys) WriteKey(path + u"\\" + sub.name, sub, false);
  }

  // Escapes exactly the two characters ParseQuoted accepts as escapes, so a written name or string
  // reads back unchanged.
  static WString Quote(WStringView s) {
    WString out = u"\"";
    for (char16_t c : s) {
      if (c == u'\\' || c == u'"') out.push_back(u'\\');
      out.push_back(c);
    }
    out.push_back(u'"');
    return out;
  }

  // A REG_SZ that reads back identically from a quoted string: terminated once, no other NUL,
  // no line break, well-formed UTF-16. Anything else is written as hex(1).
  static bool QuotableString(const HiveValue& value, WString* text) {
    // Requires an even size of at least one code unit, and the last unit must be the NUL.
    if (value.type != kRegSz || value.data.size() < 2 || value.data.size() % 2 != 0) return false;
    WString s;
    for (size_t i = 0; i < value.data.size(); i += 2) {
      s.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
    }
    if (s.back() != 0) return false;
    s.pop_back();
    if (HasLineBreakOrNul(s) || HasUnpairedSurrogate(s)) return false;
    *text = std::move(s);
    return true;
  }

  void WriteValue(const HiveValue& value) {
    for (const auto& comment : value.comments) Line(comment);
    WString line = (value.name.empty() ? WString(u"@") : Quote(value.name)) + u"=";
    WString text;
    if (QuotableString(value, &text)) {
      Line(line + Quote(text));
      return;
    }
    char buffer[32];
    // Only a 4-byte REG_DWORD uses dword:, printed as 8 lowercase digits: bytes 01 00 00 00 give
    // dword:00000001. Any other size falls through to hex(4):.
    if (value.type == kRegDword && value.data.size() == 4) {
      const DWORD v = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                      (static_cast<DWORD>(value.data[3]) << 24);
      std::snprintf(buffer, sizeof buffer, "dword:%08x", v);
      Line(line + Utf8ToWide(buffer));
      return;
    }
    if (value.type == kRegBinary) {
      line += u"hex:";
    } else {
      // The type is printed in lowercase hex without leading zeros, so 7 gives "hex(7):".
      std::snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
      line += Utf8ToWide(buffer);
    }
    // Wrapped as the registry editor does: "xx," per byte, lines of at most 80 characters
    // ending in "\", two blanks at the start of the next.
    for (size_t b = 0; b < value.data.size(); ++b) {
      const bool last = b + 1 == value.data.size();
      // A line breaks only after a comma, and only when the next byte would take it past 79
      // characters, so the added backslash ends it at most at column 80. No break comes before the
      // first byte, so a long value name can exceed that.
      if (line.size() + (last ? 2 : 3) > 79 && line.back() == u',') {
        Line(line + u"\\");
        line = u"  ";
      }
      std::snprintf(buffer, sizeof buffer, last ? "%02x" : "%02x,", value.data[b]);
      line += Utf8ToWide(buffer);
    }
    Line(line);
  }

  std::string Encode() const {
    switch (m_Hive.encoding) {
      // UTF-16LE with its mark, low byte first, the reverse of Decode.
      case HiveEncoding::Utf16LeBom: {
        std::string out = "\xFF\xFE";
        for (char16_t c : m_Text) {
          out.push_back(static_cast<char>(c & 0xFF));
          out.push_back(static_cast<char>(c >> 8));
        }
        return out;
      }
      case HiveEncoding::Utf8Bom:
        return "\xEF\xBB\xBF" + WideToUtf8(m_Text);
      case HiveEncoding::Utf8:
        break;
    }
    // Utf8 arrives here and is written with no mark, even for a file that was read through the
    // code page.
    return WideToUtf8(m_Text);
  }

  const Hive& m_Hive;
  WString m_Text;
};

// Linear case-blind search where the first match wins. Used for values, which are kept in file
// order rather than sorted.
template <typename Vector>
auto FindByName(Vector& items, WStringView name) -> decltype(&items[0]) {
  for (auto& item : items) {
    if (SameName(item.name, name)) return &item;
  }
  return nullptr;
}

// Uses the same order as SameName, so lower_bound lands on an equal name when one exists.
bool NameLess(const HiveKey& key, WStringView name) { return CompareNames(key.name, name, false) < 0; }

}  // namespace

// Only HKEY_CURRENT_USER belongs to the user hive; every other root is a machine root.
HiveKind HiveOf(RegRoot root) { return root == RegRoot::CurrentUser ? HiveKind::User : HiveKind::Machine; }

const char16_t* RootName(RegRoot root) {
  for (const auto& info : kRoots) {
    if (info.root == root) return info.name;
  }
  // Gives an empty name for a root not listed in kRoots.
  return u"";
}

// Lengths are compared first, so a name never equals a longer name it is a prefix of.
bool SameName(WStringView a, WStringView b) {
  return a.size() == b.size() && CompareNames(a, b, false) == 0;
}

// A key name must be non-empty, at most 255 code units, and free of backslashes (they separate
// path parts), CR, LF, NUL and lone surrogates.
bool IsValidKeyName(WStringView name) {
  return !name.empty() && name.size() <= kMaxKeyName && name.find(u'\\') == WStringView::npos &&
         !HasLineBreakOrNul(name) && !HasUnpairedSurrogate(name);
}

// The empty name is valid: it is the default value, written as @.
bool IsValidValueName(WStringView name) {
  return name.size() <= kMaxValueName && !HasLineBreakOrNul(name) && !HasUnpairedSurrogate(name);
}

HiveValue* HiveKey::FindValue(WStringView valueName) { return FindByName(values, valueName); }
const HiveValue* HiveKey::FindValue(WStringView valueName) const { return FindByName(values, valueName); }

// Subkeys are sorted by the case-blind order of CompareNames, so a lower_bound finds a name.
HiveKey* HiveKey::FindSubkey(WStringView keyName) {
  // lower_bound needs subkeys sorted by NameLess, and AddSubkey keeps that order.
  auto it = std::lower_bound(subkeys.begin(), subkeys.end(), keyName, NameLess);
  return it != subkeys.end() && SameName(it->name, keyName) ? &*it : nullptr;
}

const HiveKey* HiveKey::FindSubkey(WStringView keyName) const {
  // Reuses the non-const search; the result turns const again on return.
  return const_cast<HiveKey*>(this)->FindSubkey(keyName);
}

HiveKey& HiveKey::AddSubkey(WStringView keyName) {
  auto it = std::lower_bound(subkeys.begin(), subkeys.end(), keyName, NameLess);
  // An existing key whose name matches in any case is returned and keeps its original spelling.
  if (it != subkeys.end() && SameName(it->name, keyName)) return *it;
  HiveKey key;
  key.name = WString(keyName);
  // Inserting at the lower bound keeps the vector sorted. It can reallocate subkeys and invalidate
  // pointers to its elements.
  return *subkeys.insert(it, std::move(key));
}

bool HiveKey::RemoveSubkey(WStringView keyName) {
  auto it = std::lower_bound(subkeys.begin(), subkeys.end(), keyName, NameLess);
  if (it == subkeys.end() || !SameName(it->name, keyName)) return false;
  // Erasing the key drops its whole subtree.
  subkeys.erase(it);
  return true;
}

bool HiveKey::RemoveValue(WStringView valueName) {
  // Linear search, since values are not sorted. Only the first case-blind match is removed.
  auto it = std::find_if(values.begin(), values.end(),
                         [&](const HiveValue& v) { return SameName(v.name, valueName); });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

Hive::Hive(HiveKind hiveKind) : kind(hiveKind) {
  // Creates the roots of the hive's kind in RootsOf order, each empty.
  for (RegRoot root : RootsOf(kind)) roots.push_back(HiveKey{RootName(root), {}, {}, {}});
}

HiveKey& Hive::Root(RegRoot root) { return const_cast<HiveKey&>(std::as_const(*this).Root(root)); }

const HiveKey& Hive::Root(RegRoot root) const {
  // Roots match by exact long name, the form the constructor stores.
  const WStringView name = RootName(root);
  for (const auto& key : roots) {
    if (key.name == name) return key;
  }
  return roots.front();  // callers ask only for roots of the hive's kind
}

// Parses into a hive the caller has built. Its kind decides which roots the file may name.
bool ParseHive(std::string_view bytes, const std::string& fileName, Hive* hive, std::string* error) {
  return Parser(*hive, fileName).Run(bytes, error);
}

// Never fails: every value has a written form, at worst hex(<type>).
std::string SerializeHive(const Hive& hive) { return Writer(hive).Run(); }
