#include "platform/sync/mutex.h"

#include <algorithm>
#include <new>
#include <vector>

#include "platform/com/taskmem.h"
#include "platform/sync/wait.h"

namespace {

class MutexObject;

// The mutexes a thread owns, each with one reference; abandoned when the thread ends.
class OwnedMutexes {
 public:
  ~OwnedMutexes();
  void Add(MutexObject* mutex);
  void Remove(MutexObject* mutex);

 private:
  std::vector<MutexObject*> m_Owned;
};

thread_local OwnedMutexes t_Owned;

class MutexObject : public CSyncObject {
 public:
  explicit MutexObject(bool initialOwner) {
    if (initialOwner) Take(std::this_thread::get_id());
  }

  bool Unlock() {
    bool owner = false;
    bool released = false;
    ChangeState([&] {
      owner = m_Owner == std::this_thread::get_id();
      released = owner && --m_Recursion == 0;
      if (released) m_Owner = std::thread::id();
      return released;
    });
    // After the state change: dropping the list's reference may destroy the object.
    if (released) t_Owned.Remove(this);
    return owner;
  }

  // The owning thread ends (called on that thread).
  void Abandon() {
    ChangeState([this] {
      m_Owner = std::thread::id();
      m_Recursion = 0;
      m_Abandoned = true;
      return true;
    });
  }

 protected:
  bool IsSignalled(std::thread::id thread, uint64_t) override {
    return m_Owner == std::thread::id() || m_Owner == thread;
  }

  DWORD Acquire(std::thread::id thread, uint64_t) override {
    if (m_Owner == thread) {
      ++m_Recursion;
      return WAIT_OBJECT_0;
    }
    Take(thread);
    if (m_Abandoned) {
      m_Abandoned = false;
      return WAIT_ABANDONED_0;
    }
    return WAIT_OBJECT_0;
  }

 private:
  // Waits run on the waiting thread, so `thread` is the caller and t_Owned is its list.
  void Take(std::thread::id thread) {
    m_Owner = thread;
    m_Recursion = 1;
    t_Owned.Add(this);
  }

  // Guarded by m_Mutex.
  std::thread::id m_Owner;
  ULONG m_Recursion = 0;
  bool m_Abandoned = false;
};

OwnedMutexes::~OwnedMutexes() {
  for (MutexObject* mutex : m_Owned) {
    mutex->Abandon();
    mutex->Release();
  }
}

void OwnedMutexes::Add(MutexObject* mutex) {
  mutex->AddRef();
  m_Owned.push_back(mutex);
}

void OwnedMutexes::Remove(MutexObject* mutex) {
  m_Owned.erase(std::find(m_Owned.begin(), m_Owned.end(), mutex));
  mutex->Release();
}

}  // namespace

BOOL CMutex::Create(BOOL initialOwner) {
  if (!CanCreate() || AllocationShouldFail()) return FALSE;
  return Attach(new (std::nothrow) MutexObject(initialOwner != FALSE));
}

BOOL CMutex::Release() {
  if (!HasHandle()) return FALSE;
  return static_cast<MutexObject*>(m_Handle)->Unlock() ? TRUE : FALSE;
}
