/*
 * Holds the one registered trace source (product, level, sink) behind a mutex, with an atomic copy
 * of its level. Builds the sinks that write records: a stream (stderr or an appended file),
 * syslog, or an in-memory capture for tests. A message goes through OTraceMsg. BeginTrace checks
 * the level and takes a reference to the sink. TraceMsg then formats the text, writes the record
 * once and drops the sink. Registration from settings reads the level and the destination from the
 * registry. TraceCapture installs its own source and puts the previous one back when destroyed.
 */
#include "platform/trace/trace.h"

#include <syslog.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include "platform/registry/registry.h"

namespace {

struct Source {
  std::string product;
  int level = 0;
  std::shared_ptr<TraceSink> sink;
};

// The registered source. `g_Level` mirrors its level (-1 with no source) so that a message that
// will not be written costs one atomic load.
std::mutex g_SourceMutex;
std::shared_ptr<Source> g_Source;
std::atomic<int> g_Level{-1};

// Because the shared pointer is replaced under the lock, a message that already took the old sink
// keeps that sink alive until it is written.
void Install(std::shared_ptr<Source> source) {
  std::lock_guard lock(g_SourceMutex);
  g_Source = std::move(source);
  // The level is stored under the same lock as the source, so concurrent installs cannot leave
  // g_Level out of step with g_Source.
  g_Level.store(g_Source ? g_Source->level : -1);
}

std::shared_ptr<Source> Current() {
  std::lock_guard lock(g_SourceMutex);
  return g_Source;
}

class StreamSink : public TraceSink {
 public:
  StreamSink(FILE* stream, bool owned) : m_Stream(stream), m_Owned(owned) {}
  // Only a stream this sink opened is closed; stderr stays open.
  ~StreamSink() override {
    if (m_Owned) std::fclose(m_Stream);
  }
  void Write(const TraceRecord& record) override {
    // The line is built before the lock is taken, so formatting does not hold up other writers.
    // The flush after each line writes it out at once.
    std::string line = FormatTraceLine(record);
    line.push_back('\n');
    std::lock_guard lock(m_Mutex);
    std::fwrite(line.data(), 1, line.size(), m_Stream);
    std::fflush(m_Stream);
  }

 private:
  std::mutex m_Mutex;
  FILE* m_Stream;
  bool m_Owned;
};

// openlog keeps the ident pointer, and closelog would close the connection of whichever sink
// opened it last (a re-registration destroys the old sink after making the new one). So the
// idents live for the whole process and the log is never closed.
const char* SyslogIdent(const std::string& ident) {
  static std::mutex mutex;
  static std::set<std::string> idents;
  std::lock_guard lock(mutex);
  // insert returns the existing element when an ident repeats, so each ident is stored once. Its
  // c_str stays valid because set nodes never move.
  return idents.insert(ident).first->c_str();
}

// "name=value " for each element of a message.
void AppendElements(const TraceRecord& record, std::string* text) {
  for (const auto& [name, value] : record.elements) {
    *text += name;
    *text += '=';
    *text += value;
    *text += ' ';
  }
}

class SyslogSink : public TraceSink {
 public:
  explicit SyslogSink(const std::string& ident) { openlog(SyslogIdent(ident), LOG_PID, LOG_DAEMON); }
  void Write(const TraceRecord& record) override {
    // Level 0 maps to LOG_ERR, levels up to 2 to LOG_INFO, and higher levels to LOG_DEBUG.
    int priority = record.level == 0 ? LOG_ERR : (record.level <= 2 ? LOG_INFO : LOG_DEBUG);
    std::string text;
    AppendElements(record, &text);
    text += record.text;
    // The text is passed as the argument of "%s", so a '%' in a message is never read as a format
    // directive.
    syslog(priority, "%s", text.c_str());
  }
};

// Returns what follows the last '/'. For example, "platform/sync/wait.cpp" gives "wait.cpp"; a
// path without '/' comes back whole.
const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace

std::string FormatTraceLine(const TraceRecord& record) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // This is the millisecond part of the current second. For example, an epoch count ending in
  // ...12345 ms gives 345.
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  // gmtime_r fills the caller's tm, so concurrent traces do not share a static buffer.
  gmtime_r(&seconds, &utc);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ [%d] %ld ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec, static_cast<int>(millis), record.level,
                static_cast<long>(syscall(SYS_gettid)));
  // The file name is appended, not formatted into the fixed buffer, so a long one is never cut.
  std::string line = head;
  line += BaseName(record.file);
  line += ':';
  line += std::to_string(record.line);
  line += ' ';
  AppendElements(record, &line);
  line += record.text;
  return line;
}

std::shared_ptr<TraceSink> MakeStderrTraceSink() {
  return std::make_shared<StreamSink>(stderr, false);
}

std::shared_ptr<TraceSink> MakeFileTraceSink(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "a");
  // A file that cannot be opened does not stop tracing. A notice goes to stderr, and the stderr
  // sink is used instead.
  if (file == nullptr) {
    std::fprintf(stderr, "trace: cannot open \"%s\"; tracing to stderr\n", path.c_str());
    return MakeStderrTraceSink();
  }
  return std::make_shared<StreamSink>(file, true);
}

std::shared_ptr<TraceSink> MakeSyslogTraceSink(const std::string& ident) {
  return std::make_shared<SyslogSink>(ident);
}

void RegisterTraceSource(WStringView productName, WStringView settingsKey) {
  DWORD level = 0;
  RegReadDword(HKEY_LOCAL_MACHINE, settingsKey, u"TraceLevel", &level);
  // A malformed or unreadable hive leaves the defaults; say why once the source exists.
  const std::string hiveError = RegLastHiveError();
  WString file;
  std::shared_ptr<TraceSink> sink;
  const std::string product = WideToUtf8(productName);
  // An absent, empty or "stderr" TraceFile traces to stderr. "syslog" writes to syslog under the
  // product name, and any other value is a file path.
  if (!RegReadString(HKEY_LOCAL_MACHINE, settingsKey, u"TraceFile", &file) || file.empty() ||
      file == u"stderr") {
    sink = MakeStderrTraceSink();
  } else if (file == u"syslog") {
    sink = MakeSyslogTraceSink(product);
  } else {
    sink = MakeFileTraceSink(WideToUtf8(file));
  }
  // Levels above 5 are capped. For example, a TraceLevel of 9 registers level 5.
  RegisterTraceSource(productName, static_cast<int>(level > 5 ? 5 : level), std::move(sink));
  // This is traced only after registration, so it has a source to go to. At level 0 it passes any
  // configured level.
  if (!hiveError.empty()) ZV_TRACE(0, "Cannot read the trace settings: %s", hiveError.c_str());
}

void RegisterTraceSource(WStringView productName, int level, std::shared_ptr<TraceSink> sink) {
  auto source = std::make_shared<Source>();
  source->product = WideToUtf8(productName);
  source->level = level;
  source->sink = std::move(sink);
  Install(std::move(source));
}

void UnregisterTraceSource() { Install(nullptr); }

bool IsTraceSourceRegistered() { return g_Level.load(std::memory_order_relaxed) >= 0; }

int TraceLevel() { return g_Level.load(std::memory_order_relaxed); }

bool OTraceMsg::BeginTrace(int level, const char* file, int line) {
  // The relaxed load rejects most unwanted messages without taking the mutex. The source is
  // checked again under the lock because it may have been replaced in between.
  if (level > g_Level.load(std::memory_order_relaxed)) return false;
  auto source = Current();
  if (!source || level > source->level) return false;
  // Holding the sink here means the message still goes to the sink chosen now, even if the source
  // is replaced before TraceMsg.
  m_Sink = source->sink;
  m_Record.level = level;
  m_Record.file = file;
  m_Record.line = line;
  return true;
}

void OTraceMsg::SetElement(const char* name, std::string value) {
  m_Record.elements.emplace_back(name, std::move(value));
}

void OTraceMsg::SetResult(HRESULT hr) {
  char value[16];
  std::snprintf(value, sizeof value, "0x%08x", static_cast<unsigned>(hr));
  SetElement("HRESULT", value);
}

void OTraceMsg::TraceMsg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceMsgV(format, args);
  va_end(args);
}

void OTraceMsg::TraceMsgV(const char* format, va_list args) {
  if (!m_Sink) return;
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures the text. The va_list is copied because a consumed va_list cannot
  // be reused.
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // When the format gives no text or fails, the text is left as it was and the record is still
  // written.
  if (needed > 0) {
    // One extra byte makes room for vsnprintf's terminating null, which is trimmed off afterwards.
    m_Record.text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(m_Record.text.data(), m_Record.text.size(), format, args);
    m_Record.text.resize(static_cast<size_t>(needed));
  }
  m_Sink->Write(m_Record);
  // Dropping the sink turns any further TraceMsg on this message into a no-op, so each message is
  // written at most once.
  m_Sink.reset();
}

class TraceCapture::Sink : public TraceSink {
 public:
  void Write(const TraceRecord& record) override {
    std::lock_guard lock(m_Mutex);
    m_Records.push_back(record);
  }
  // Returns a copy, so callers can read the records without holding the lock while other threads
  // keep writing.
  std::vector<TraceRecord> Records() const {
    std::lock_guard lock(m_Mutex);
    return m_Records;
  }
  void Clear() {
    std::lock_guard lock(m_Mutex);
    m_Records.clear();
  }

 private:
  mutable std::mutex m_Mutex;
  std::vector<TraceRecord> m_Records;
};

struct TraceCapture::Saved {
  std::shared_ptr<Source> source;
};

TraceCapture::TraceCapture(int level)
    : m_Sink(std::make_shared<Sink>()), m_Saved(std::make_unique<Saved>()) {
  // The whole previous source is saved (sink and level included), so the destructor reinstalls
  // exactly that object.
  m_Saved->source = Current();
  // For its lifetime, the capture replaces the registered source, and records from every thread go
  // to it.
  RegisterTraceSource(u"capture", level, m_Sink);
}

// Each capture puts back what it found, so ending nested captures in reverse order returns the
// original source.
TraceCapture::~TraceCapture() { Install(m_Saved->source); }

std::vector<TraceRecord> TraceCapture::Records() const { return m_Sink->Records(); }

std::vector<std::string> TraceCapture::Texts() const {
  std::vector<std::string> texts;
  for (const auto& record : m_Sink->Records()) texts.push_back(record.text);
  return texts;
}

size_t TraceCapture::Count(const std::string& text) const {
  size_t n = 0;
  // Only records whose text matches exactly are counted.
  for (const auto& record : m_Sink->Records()) n += record.text == text ? 1 : 0;
  return n;
}

void TraceCapture::Clear() { m_Sink->Clear(); }

TaskRoutineTrace::TaskRoutineTrace(const char* name, int separatorLevel, int entryLevel,
                                   int exitLevel, const char* file, int line)
    : m_Name(name), m_ExitLevel(exitLevel), m_File(file), m_Line(line) {
  // The separator and the entry line each use their own level, so either can be filtered out
  // separately.
  OTraceMsg separator;
  if (separator.BeginTrace(separatorLevel, file, line)) {
    separator.TraceMsg("%s", "--------------------------------------------------------------------------------");
  }
  OTraceMsg entry;
  if (entry.BeginTrace(entryLevel, file, line)) entry.TraceMsg("%s", name);
}

TaskRoutineTrace::~TaskRoutineTrace() {
  OTraceMsg exit;
  // The exit line reuses the entry's file and line, so entry and exit messages point at the same
  // place.
  if (exit.BeginTrace(m_ExitLevel, m_File, m_Line)) {
    exit.TraceMsg("%s -> 0x%08x", m_Name, static_cast<unsigned>(m_Result));
  }
}
