// Thread priorities. The levels are the server's (0 normal, 2 highest, ...); on Linux a level
// becomes the calling thread's nice value, five nice steps per level relative to the process:
// highest (2) runs at the process's nice - 10, lowest (-2) at + 10, time-critical and idle at the
// ends of the range. Raising a priority needs CAP_SYS_NICE or a matching RLIMIT_NICE; without it
// the call fails and the thread keeps its priority.
#pragma once

#include "platform/com/types.h"

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// The nice value that `priority` gives a thread of a process running at `processNice`.
int ThreadPriorityToNice(int priority, int processNice);

// Sets the calling thread's priority. FALSE on failure, with the reason in *error (an errno value).
BOOL SetCurrentThreadPriority(int priority, int* error);
