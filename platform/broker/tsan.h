// Happens-before marks for ThreadSanitizer where data passes between threads through Cap'n
// Proto's cross-thread promises: the library is not instrumented, so the sanitizer cannot see
// its synchronisation. The thread that hands data over calls TsanRelease(token) before
// fulfilling; the thread that takes it calls TsanAcquire(token) before reading. No-ops in other
// builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZV_BROKER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_BROKER_TSAN 1
#endif
#endif

#ifdef ZV_BROKER_TSAN
#include <sanitizer/tsan_interface.h>
inline void TsanRelease(void* token) { __tsan_release(token); }
inline void TsanAcquire(void* token) { __tsan_acquire(token); }
#else
inline void TsanRelease(void*) {}
inline void TsanAcquire(void*) {}
#endif
