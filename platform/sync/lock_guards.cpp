/*
 * Implements the two scoped guards: each bumps its live and total counters before entering the
 * section, and leaves the section before dropping the live count. The live counters therefore
 * include threads still waiting to enter.
 */
#include "platform/sync/lock_guards.h"

#include "platform/trace/counters.h"

namespace {

// Each counter is looked up once, on first use, and then cached in a function-local static
// reference.
ProcessCounter& ReadLive() {
  static ProcessCounter& c = GetProcessCounter("CReadLock");
  return c;
}
ProcessCounter& ReadTotal() {
  static ProcessCounter& c = GetProcessCounter("CReadLock(Total)");
  return c;
}
ProcessCounter& WriteLive() {
  static ProcessCounter& c = GetProcessCounter("CWriteLock");
  return c;
}
ProcessCounter& WriteTotal() {
  static ProcessCounter& c = GetProcessCounter("CWriteLock(Total)");
  return c;
}

}  // namespace

CReadLock::CReadLock(CCriticalSection& section) : m_Section(section) {
  ReadLive().Increment();
  ReadTotal().Increment();
  m_Section.Enter();
}

CReadLock::~CReadLock() {
  m_Section.Leave();
  ReadLive().Decrement();
}

CWriteLock::CWriteLock(CCriticalSection& section) : m_Section(section) {
  WriteLive().Increment();
  WriteTotal().Increment();
  m_Section.Enter();
}

CWriteLock::~CWriteLock() {
  m_Section.Leave();
  WriteLive().Decrement();
}
