// Scoped guards over a critical section. CReadLock and CWriteLock are both exclusive; the two
// names say what the guarded code does. Each counts its live instances ("CReadLock",
// "CWriteLock") and every instance ever made ("CReadLock(Total)", "CWriteLock(Total)").
#pragma once

#include "platform/sync/critical_section.h"

class CReadLock {
 public:
  explicit CReadLock(CCriticalSection& section);
  explicit CReadLock(CCriticalSection* section) : CReadLock(*section) {}
  ~CReadLock();
  CReadLock(const CReadLock&) = delete;
  CReadLock& operator=(const CReadLock&) = delete;

 private:
  CCriticalSection& m_Section;
};

class CWriteLock {
 public:
  explicit CWriteLock(CCriticalSection& section);
  explicit CWriteLock(CCriticalSection* section) : CWriteLock(*section) {}
  ~CWriteLock();
  CWriteLock(const CWriteLock&) = delete;
  CWriteLock& operator=(const CWriteLock&) = delete;

 private:
  CCriticalSection& m_Section;
};
