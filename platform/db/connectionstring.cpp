/*
 * Reads initialisation strings and data link files. ParseConnectionString splits "key=value;..."
 * text into key and value pairs in order: a doubled "=" inside a key and a doubled quote inside a
 * quoted value stand for one such character. FindProperty looks up a key, and the last matching
 * pair wins. LoadStringFromStorage reads a data link file, either UTF-16LE marked by FF FE or
 * UTF-8 with an optional byte order mark. It expects an "[oledb]" header line and returns the
 * first line after it that is neither blank nor a ';' comment. Each failure is traced and returned
 * as an HRESULT.
 */
#include "platform/db/connectionstring.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/db/dberror.h"
#include "platform/trace/trace.h"

namespace {

// A data link file holds one short line; anything larger is not one.
constexpr size_t kMaxDataLinkFileSize = 64 * 1024;

// Only space, tab, CR and LF count as blanks here.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

WStringView Trim(WStringView text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// `position` counts from 0; the message counts characters from 1.
HRESULT Malformed(size_t position) {
  ZV_TRACE_HR(0, E_INVALIDARG, "Malformed initialisation string at character %zu.", position + 1);
  return E_INVALIDARG;
}

}  // namespace

// The pairs are gathered in a local vector, so *properties changes only on success. An empty or
// all-blank text gives no pairs and S_OK.
HRESULT ParseConnectionString(WStringView text, std::vector<DBProperty>* properties) {
  if (properties == nullptr) return E_POINTER;
  std::vector<DBProperty> parsed;
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    // Blanks and stray ';' between pairs are skipped, so ";;a=1;" gives one pair.
    if (IsBlank(text[pos]) || text[pos] == u';') {
      ++pos;
      continue;
    }
    // Key: up to the first "=" that is not doubled.
    const size_t keyStart = pos;
    WString key;
    // "a==b=c" gives the key "a=b" and the value "c". A ';' before any single '=', as in "abc;",
    // makes the pair malformed.
    while (pos < n && text[pos] != u';') {
      if (text[pos] == u'=') {
        if (pos + 1 < n && text[pos + 1] == u'=') {
          key.push_back(u'=');
          pos += 2;
          continue;
        }
        break;
      }
      key.push_back(text[pos++]);
    }
    if (pos >= n || text[pos] != u'=') return Malformed(keyStart);
    ++pos;  // the "="
    WString trimmedKey(Trim(key));
    // A key of only blanks, as in "=x", is malformed.
    if (trimmedKey.empty()) return Malformed(keyStart);

    while (pos < n && IsBlank(text[pos])) ++pos;
    WString value;
    // 'It''s' gives It's. After the closing quote only blanks may come before ';' or the end. A
    // quote that never closes is reported at its opening position.
    if (pos < n && (text[pos] == u'"' || text[pos] == u'\'')) {
      const char16_t quote = text[pos];
      const size_t quoteStart = pos++;
      for (;;) {
        if (pos >= n) return Malformed(quoteStart);
        if (text[pos] == quote) {
          if (pos + 1 < n && text[pos + 1] == quote) {
            value.push_back(quote);
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        value.push_back(text[pos++]);
      }
      while (pos < n && IsBlank(text[pos])) ++pos;
      if (pos < n && text[pos] != u';') return Malformed(pos);
    } else {
      const size_t valueStart = pos;
      while (pos < n && text[pos] != u';') ++pos;
      // An unquoted value runs to the next ';' and is trimmed. It may be empty ("a=;") and can
      // never hold a ';'.
      value = WString(Trim(text.substr(valueStart, pos - valueStart)));
    }
    parsed.push_back(DBProperty{std::move(trimmedKey), std::move(value)});
  }
  *properties = std::move(parsed);
  return S_OK;
}

// Searching from the back makes the last duplicate key win. The pointer refers into `properties`
// and is null when no key matches.
const WString* FindProperty(const std::vector<DBProperty>& properties, WStringView key) {
  for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
    if (CompareNames(it->key, key, false) == 0) return &it->value;
  }
  return nullptr;
}

HRESULT LoadStringFromStorage(WStringView fileName, WString* initString) {
  if (initString == nullptr) return E_POINTER;
  const std::string path = WideToUtf8(fileName);
  // O_CLOEXEC keeps the descriptor out of programs started with exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const HRESULT hr = errno == ENOENT   ? STG_E_FILENOTFOUND
                       : errno == EACCES ? STG_E_ACCESSDENIED
                                         : E_FAIL;
    ZV_TRACE_HR(0, hr, "Failed opening data link file \"%s\".", path.c_str());
    return hr;
  }
  std::string bytes;
  char buffer[4096];
  HRESULT hr = S_OK;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      hr = E_FAIL;
      ZV_TRACE_HR(0, hr, "Failed reading data link file \"%s\".", path.c_str());
      break;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    // The check runs after each append, so a file of exactly 64 KiB is accepted.
    if (bytes.size() > kMaxDataLinkFileSize) {
      hr = E_FAIL;
      ZV_TRACE_HR(0, hr, "Data link file \"%s\" is larger than 64 KiB.", path.c_str());
      break;
    }
  }
  ::close(fd);
  if (FAILED(hr)) return hr;

  WString text;
  // Two bytes of UTF-16 make one character, low byte first, so an odd byte count cannot be that
  // encoding.
  if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFF &&
      static_cast<BYTE>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0) {
      ZV_TRACE_HR(0, E_INVALIDARG, "\"%s\" is not a data link file.", path.c_str());
      return E_INVALIDARG;
    }
    for (size_t i = 2; i < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<BYTE>(bytes[i]) |
                                           (static_cast<BYTE>(bytes[i + 1]) << 8)));
    }
  } else {
    std::string_view utf8(bytes);
    if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
    text = Utf8ToWide(utf8);
  }

  // Line by line: the header, comments, then the string.
  WStringView rest(text);
  // Lines are split at '\n', and Trim removes the CR of a CRLF line. Blank lines before the header
  // are skipped. For "[oledb]\n; comment\na=1\n" the result is "a=1".
  bool header = true;
  while (!rest.empty()) {
    const size_t end = rest.find(u'\n');
    WStringView line = Trim(rest.substr(0, end));
    rest = end == WStringView::npos ? WStringView() : rest.substr(end + 1);
    if (header) {
      if (line.empty()) continue;
      if (CompareNames(line, u"[oledb]", false) != 0) break;
      header = false;
      continue;
    }
    if (line.empty() || line.front() == u';') continue;
    *initString = WString(line);
    return S_OK;
  }
  // `header` is still true when no "[oledb]" line came first, an empty file included.
  if (header) {
    ZV_TRACE_HR(0, E_INVALIDARG, "\"%s\" is not a data link file.", path.c_str());
  } else {
    ZV_TRACE_HR(0, E_INVALIDARG, "Data link file \"%s\" holds no initialisation string.",
                path.c_str());
  }
  return E_INVALIDARG;
}
