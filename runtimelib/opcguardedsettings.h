// A node's settings record and the critical section that guards it: settings taken from a
// configuration row on the database exchange thread and read by scan threads.
#pragma once

#include "platform/com/hresult.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/lock_guards.h"

// The section is a leaf lock: nothing outside the object is called while it is held, so it
// sits below every other lock of the engine and of a driver. Getters copy under the section; a
// row is applied by replacing the record.
template <class Record>
class CGuardedSettings {
 public:
  void SetSettings(const Record& settings) {
    CWriteLock lock(m_SettingsLock);
    m_Settings = settings;
  }
  Record GetSettings() const {
    CReadLock lock(m_SettingsLock);
    return m_Settings;
  }

 protected:
  template <class T, class Owner>
  HRESULT GetSetting(T Owner::*field, T* out) const {
    if (out == nullptr) return E_POINTER;
    CReadLock lock(m_SettingsLock);
    *out = m_Settings.*field;
    return S_OK;
  }

  mutable CCriticalSection m_SettingsLock;
  Record m_Settings;  // guarded by m_SettingsLock
};
