// The release trace: one trace source per process, registered with a product name and the
// registry key of its settings. Each message begins with its detail level and source location
// and is formatted only when the source accepts that level:
//
//   ZV_TRACE(3, "CZudaraVidRangeData::IOTransmit");
//   ZV_TRACE_HR(0, hr, "Failed opening session in DBExchange.");
//
// Levels run from 0 (failures) to 5 (frame bytes). Settings of the source's key (read when it
// registers): "TraceLevel" (REG_DWORD, default 0) and "TraceFile" (REG_SZ: a file path, or
// "stderr" or "syslog"; default stderr). No registered source means no tracing.
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/com/olestr.h"

// One finished trace message as the sinks receive it.
struct TraceRecord {
  int level = 0;
  const char* file = "";
  int line = 0;
  std::vector<std::pair<std::string, std::string>> elements;  // name → value, in order added
  std::string text;
};

// Where finished messages go. Implementations are called from any thread, one call at a time.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Write(const TraceRecord& record) = 0;
};

// Registers the process's trace source; reads "TraceLevel" and "TraceFile" from
// HKEY_LOCAL_MACHINE\<settingsKey>. A second registration replaces the first. When the hive
// cannot be read (a malformed line), the defaults apply and the problem is traced at level 0:
// "Cannot read the trace settings: <file>:<line>: <what>".
void RegisterTraceSource(WStringView productName, WStringView settingsKey);
// Removes the trace source: nothing is traced afterwards.
void UnregisterTraceSource();
// Registers a source with an explicit level and sink (tests, tools).
void RegisterTraceSource(WStringView productName, int level, std::shared_ptr<TraceSink> sink);
bool IsTraceSourceRegistered();
int TraceLevel();

// Builds one message. BeginTrace answers whether the source accepts the level; only then are
// elements set and the text formatted.
class OTraceMsg {
 public:
  OTraceMsg() = default;
  OTraceMsg(const OTraceMsg&) = delete;
  OTraceMsg& operator=(const OTraceMsg&) = delete;

  bool BeginTrace(int level, const char* file, int line);
  void SetElement(const char* name, std::string value);
  // Adds the element "HRESULT" formatted "0x%08x".
  void SetResult(HRESULT hr);
  // Formats the text and hands the message to the sink.
  void TraceMsg(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void TraceMsgV(const char* format, va_list args);

 private:
  std::shared_ptr<TraceSink> m_Sink;
  TraceRecord m_Record;
};

#define ZV_TRACE(level, ...)                                        \
  do {                                                              \
    ::OTraceMsg zv_trace_msg_;                                      \
    if (zv_trace_msg_.BeginTrace((level), __FILE__, __LINE__)) {    \
      zv_trace_msg_.TraceMsg(__VA_ARGS__);                          \
    }                                                               \
  } while (0)

#define ZV_TRACE_HR(level, hr, ...)                                 \
  do {                                                              \
    ::OTraceMsg zv_trace_msg_;                                      \
    if (zv_trace_msg_.BeginTrace((level), __FILE__, __LINE__)) {    \
      zv_trace_msg_.SetResult(hr);                                  \
      zv_trace_msg_.TraceMsg(__VA_ARGS__);                          \
    }                                                               \
  } while (0)

// Sinks.
std::shared_ptr<TraceSink> MakeStderrTraceSink();
// Appends to the file; falls back to stderr when it cannot be opened.
std::shared_ptr<TraceSink> MakeFileTraceSink(const std::string& path);
std::shared_ptr<TraceSink> MakeSyslogTraceSink(const std::string& ident);
// The line a text sink writes for a record (UTC time, level, thread, location, elements, text).
std::string FormatTraceLine(const TraceRecord& record);

// Captures every message while it lives (tests). Installs a source at `level` and restores the
// previous source when destroyed.
class TraceCapture {
 public:
  explicit TraceCapture(int level = 5);
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<TraceRecord> Records() const;
  std::vector<std::string> Texts() const;
  // Number of messages whose text equals `text` exactly.
  size_t Count(const std::string& text) const;
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> m_Sink;
  struct Saved;
  std::unique_ptr<Saved> m_Saved;
};

// Entry and exit lines of a task routine: at construction a line of 80 "-" and the routine's
// name; at destruction the name followed by " -> 0x%08x" with the result set by SetResult.
class TaskRoutineTrace {
 public:
  // The levels of the separator, entry and exit lines.
  TaskRoutineTrace(const char* name, int separatorLevel = 5, int entryLevel = 1,
                   int exitLevel = 2, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());
  ~TaskRoutineTrace();
  TaskRoutineTrace(const TaskRoutineTrace&) = delete;
  TaskRoutineTrace& operator=(const TaskRoutineTrace&) = delete;

  // Records the routine's result and returns it, so `return trace.Result(hr);` reads naturally.
  HRESULT Result(HRESULT hr) {
    m_Result = hr;
    return hr;
  }

 private:
  const char* m_Name;
  int m_ExitLevel;
  const char* m_File;
  int m_Line;
  HRESULT m_Result = S_OK;
};
