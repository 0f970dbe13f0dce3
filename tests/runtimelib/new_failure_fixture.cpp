// The replacement of the global operator new that new_failure.h describes; one per test
// executable.
#include <dlfcn.h>

#include <cstdlib>
#include <new>
#include <type_traits>

#include "tests/runtimelib/new_failure.h"

namespace newfailure {

thread_local bool t_NewMayFail = false;

namespace {

// Every injected failure is recorded as the process running out of memory (taskmem.h). ctest
// runs each test in a process of its own, but this executable run whole would hand one test's
// record to the next: each test starts without one.
class ClearOutOfMemoryRecord : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { ClearOutOfMemoryRecordForTests(); }
};

[[maybe_unused]] const bool g_ListenerAdded = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ClearOutOfMemoryRecord);
  return true;
}();

}  // namespace

}  // namespace newfailure

namespace {

using OperatorNew = void* (*)(std::size_t);
static_assert(std::is_same_v<std::size_t, unsigned long>,
              "the mangled names below take unsigned long");

void* NextNew(const char* mangledName, OperatorNew* next, std::size_t size) {
  if (newfailure::t_NewMayFail && AllocationShouldFail()) throw std::bad_alloc();
  if (*next == nullptr) {
    *next = reinterpret_cast<OperatorNew>(dlsym(RTLD_NEXT, mangledName));
    if (*next == nullptr) std::abort();
  }
  return (*next)(size);
}

}  // namespace

void* operator new(std::size_t size) {
  static OperatorNew next = nullptr;
  return NextNew("_Znwm", &next, size);
}
void* operator new[](std::size_t size) {
  static OperatorNew next = nullptr;
  return NextNew("_Znam", &next, size);
}
