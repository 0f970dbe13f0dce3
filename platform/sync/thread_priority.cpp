/*
 * Turns a priority level into a nice value relative to the process's nice, and applies it to the
 * calling thread alone.
 */
#include "platform/sync/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

int ThreadPriorityToNice(int priority, int processNice) {
  int delta;
  if (priority >= THREAD_PRIORITY_TIME_CRITICAL) {
    delta = -40;
  } else if (priority <= THREAD_PRIORITY_IDLE) {
    delta = 40;
  } else {
    // Levels between idle and time-critical are clamped to -2..2 and scaled. For example, highest
    // (2) gives -10, so a process at nice 5 puts the thread at -5.
    delta = -5 * std::clamp(priority, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_HIGHEST);
  }
  // The result is kept within the nice range -20..19. For example, time-critical at process nice 0
  // gives -40, which becomes -20.
  return std::clamp(processNice + delta, -20, 19);
}

BOOL SetCurrentThreadPriority(int priority, int* error) {
  // getpriority can return -1 as a real value, so errno is cleared first to tell that apart from a
  // failure.
  errno = 0;
  const int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (processNice == -1 && errno != 0) {
    *error = errno;
    return FALSE;
  }
  // On Linux a thread ID names one thread for PRIO_PROCESS.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  if (setpriority(PRIO_PROCESS, tid, ThreadPriorityToNice(priority, processNice)) != 0) {
    *error = errno;
    return FALSE;
  }
  *error = 0;
  return TRUE;
}
