// Task-memory arrays for the alarms-and-events interfaces' out-parameters.
#pragma once

#include <cstring>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/taskmem.h"

// A zeroed array of `count` elements in task memory; null for 0 elements or when memory runs out.
template <class T>
T* TaskMemArray(size_t count) {
  if (count == 0) return nullptr;
  auto* array = static_cast<T*>(CoTaskMemAlloc(count * sizeof(T)));
  if (array != nullptr) std::memset(static_cast<void*>(array), 0, count * sizeof(T));
  return array;
}

inline void FreeTaskMemStrings(LPWSTR* strings, size_t count) {
  if (strings == nullptr) return;
  for (size_t i = 0; i < count; ++i) CoTaskMemFree(strings[i]);
  CoTaskMemFree(strings);
}

// Every text in task memory, in an array in task memory; null for none or when memory runs out.
template <class Texts>
LPWSTR* TaskMemStrings(const Texts& texts) {
  LPWSTR* strings = TaskMemArray<LPWSTR>(texts.size());
  if (strings == nullptr) return nullptr;
  size_t i = 0;
  for (const auto& text : texts) {
    strings[i] = TaskMemString(text);
    if (strings[i] == nullptr) {
      FreeTaskMemStrings(strings, i);
      return nullptr;
    }
    ++i;
  }
  return strings;
}
