/*
 * Implements Win32 registry calls over hive files. A handle is a heap RegistryKey record holding a
 * root and a path of names, tracked in g_Handles; the three predefined handles resolve without an
 * entry. Read calls resolve the handle, load the hive afresh through LoadHive and walk the path
 * with Descend. Write calls go through ChangeKey or ModifyHive, which find the key again under the
 * file lock and save only when the change sets *changed. Names match without regard to case, and
 * handles keep the spelling stored in the hive.
 */
#include "platform/registry/registry.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "platform/registry/hive.h"
#include "platform/registry/hivefile.h"

// An open key: a path from a root, not a pointer into a hive, because every call reads the hive
// file afresh. A handle whose key was deleted answers ERROR_KEY_DELETED.
struct RegistryKey {
  RegRoot root = RegRoot::LocalMachine;
  std::vector<WString> path;  // the key names as stored in the hive
  // Set from the requested access at open; predefined roots always count as writable. ChangeKey
  // and RegCreateKeyEx check it before locking the file.
  bool writable = false;
};

namespace {

// The DELETE right; holding any one of the three rights in kWriteRights makes a handle writable.
constexpr REGSAM kDelete = 0x00010000;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kDelete;

// Every open handle, so that a stale or foreign handle is refused instead of followed.
std::mutex g_HandlesMutex;
std::unordered_set<RegistryKey*> g_Handles;  // guarded by g_HandlesMutex

bool IsPredefinedKey(HKEY handle) {
  return handle == HKEY_CLASSES_ROOT || handle == HKEY_CURRENT_USER || handle == HKEY_LOCAL_MACHINE;
}

// A copy of what a handle names, taken under the lock so that a concurrent RegCloseKey cannot
// free it while the call uses it.
LONG Resolve(HKEY handle, RegistryKey* key) {
  // Predefined handles are constants outside g_Handles; each names a root itself, with write
  // access.
  if (IsPredefinedKey(handle)) {
    key->root = handle == HKEY_CLASSES_ROOT   ? RegRoot::ClassesRoot
                : handle == HKEY_CURRENT_USER ? RegRoot::CurrentUser
                                              : RegRoot::LocalMachine;
    key->path.clear();
    key->writable = true;
    return ERROR_SUCCESS;
  }
  std::lock_guard lock(g_HandlesMutex);
  // A closed, never opened or foreign pointer is refused here before it is dereferenced.
  if (g_Handles.count(handle) == 0) return ERROR_INVALID_HANDLE;
  *key = *handle;
  return ERROR_SUCCESS;
}

HKEY NewHandle(RegistryKey key) {
  auto* handle = new RegistryKey(std::move(key));
  std::lock_guard lock(g_HandlesMutex);
  g_Handles.insert(handle);
  return handle;
}

// Each part between backslashes must pass IsValidKeyName, so an empty part (two backslashes in a
// row, or a leading or trailing one) gives ERROR_BAD_PATHNAME. An empty path gives no names,
// meaning the key itself.
LONG SplitPath(WStringView path, std::vector<WString>* names) {
  names->clear();
  if (path.empty()) return ERROR_SUCCESS;
  for (size_t start = 0;;) {
    const size_t end = path.find(u'\\', start);
    const WStringView name = path.substr(start, end == WStringView::npos ? WStringView::npos : end - start);
    if (!IsValidKeyName(name)) return ERROR_BAD_PATHNAME;
    names->emplace_back(name);
    if (end == WStringView::npos) return ERROR_SUCCESS;
    start = end + 1;
  }
}

// The key below `key` along `names` (null when one is missing); appends the stored names.
template <typename Key>
Key* Descend(Key* key, const std::vector<WString>& names, std::vector<WString>* stored = nullptr) {
  // FindSubkey ignores case, and the subkey's own spelling is recorded: opening "orvane" where the
  // hive holds "Orvane" puts "Orvane" in the handle.
  for (const auto& name : names) {
    key = key->FindSubkey(name);
    if (key == nullptr) return nullptr;
    if (stored != nullptr) stored->push_back(key->name);
  }
  return key;
}

// The key of a handle in a hive; null when it was deleted.
HiveKey* FindKey(Hive& hive, const RegistryKey& key) { return Descend(&hive.Root(key.root), key.path); }

// Reads the hive of a handle and finds its key in it.
LONG ReadKey(HKEY handle, RegistryKey* ref, Hive* hive, const HiveKey** key) {
  LONG rc = Resolve(handle, ref);
  if (rc != ERROR_SUCCESS) return rc;
  *hive = Hive(HiveOf(ref->root));
  // *key points into *hive, so the caller keeps the hive alive while it uses the key.
  rc = LoadHive(hive->kind, hive);
  if (rc != ERROR_SUCCESS) return rc;
  *key = FindKey(*hive, *ref);
  // A handle whose path is gone answers ERROR_KEY_DELETED, not ERROR_FILE_NOT_FOUND.
  return *key == nullptr ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

// Changes the key of a handle under the hive's lock; `change` sets *changed when the hive
// must be saved.
LONG ChangeKey(HKEY handle, const std::function<LONG(HiveKey& key, bool* changed)>& change) {
  RegistryKey ref;
  LONG rc = Resolve(handle, &ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!ref.writable) return ERROR_ACCESS_DENIED;
  return ModifyHive(HiveOf(ref.root), [&](Hive& hive, bool* changed) {
    // The key is looked up again in the locked, freshly read hive, because another process may
    // have deleted it since the handle was opened.
    HiveKey* key = FindKey(hive, ref);
    return key == nullptr ? ERROR_KEY_DELETED : change(*key, changed);
  });
}

// Follows RegQueryValueEx sizing. With data null only the size is reported. With a buffer that is
// too small nothing is copied, and ERROR_MORE_DATA returns with the needed size: an 8-byte value
// and *dataSize 4 give *dataSize 8.
LONG CopyData(const std::vector<BYTE>& bytes, BYTE* data, DWORD* dataSize) {
  const auto size = static_cast<DWORD>(bytes.size());
  if (data != nullptr) {
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    if (size > 0) std::memcpy(data, bytes.data(), size);
  }
  if (dataSize != nullptr) *dataSize = size;
  return ERROR_SUCCESS;
}

// *length counts characters without the terminator on output, but on input must leave room for it.
// A 5-character name needs at least 6; with 5 it answers ERROR_MORE_DATA with *length 5.
LONG CopyName(WStringView name, LPWSTR buffer, DWORD* length) {
  const auto needed = static_cast<DWORD>(name.size());
  const DWORD room = *length;
  *length = needed;
  if (room <= needed) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buffer);
  buffer[needed] = 0;
  return ERROR_SUCCESS;
}

// The value of a settings reader; false when anything is missing or unreadable.
bool ReadValue(HKEY root, WStringView subKey, WStringView valueName, HiveValue* value) {
  // Every failure gives the same false: a bad handle or path, an unreadable hive, or a missing key
  // or value.
  RegistryKey ref;
  std::vector<WString> names;
  if (Resolve(root, &ref) != ERROR_SUCCESS || SplitPath(subKey, &names) != ERROR_SUCCESS) return false;
  Hive hive(HiveOf(ref.root));
  if (LoadHive(hive.kind, &hive) != ERROR_SUCCESS) return false;
  const HiveKey* key = FindKey(hive, ref);
  if (key != nullptr) key = Descend(key, names);
  const HiveValue* found = key == nullptr ? nullptr : key->FindValue(valueName);
  if (found == nullptr) return false;
  *value = *found;
  return true;
}

}  // namespace

LONG RegOpenKeyEx(HKEY parent, LPCWSTR subKey, DWORD /*options*/, REGSAM access, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<WString> names;
  RegistryKey ref;
  Hive hive(HiveKind::Machine);
  const HiveKey* key = nullptr;
  LONG rc = SplitPath(WideView(subKey), &names);
  if (rc == ERROR_SUCCESS) rc = ReadKey(parent, &ref, &hive, &key);
  if (rc != ERROR_SUCCESS) return rc;
  // ref.path already holds the parent's names, and Descend appends the stored names, so the new
  // handle names the full path from the root.
  if (Descend(key, names, &ref.path) == nullptr) return ERROR_FILE_NOT_FOUND;
  // Writability follows the requested access alone, not the parent handle's.
  ref.writable = (access & kWriteRights) != 0;
  *result = NewHandle(std::move(ref));
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY parent, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*keyClass*/,
                    DWORD /*options*/, REGSAM access, void* /*security*/, PHKEY result,
                    DWORD* disposition) {
  if (result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<WString> names;
  RegistryKey ref;
  Hive hive(HiveKind::Machine);
  const HiveKey* key = nullptr;
  LONG rc = SplitPath(WideView(subKey), &names);
  if (rc == ERROR_SUCCESS) rc = ReadKey(parent, &ref, &hive, &key);
  if (rc != ERROR_SUCCESS) return rc;

  // An existing key opens without touching the file (a reader may not write the hive).
  RegistryKey opened{ref.root, ref.path, (access & kWriteRights) != 0};
  bool created = false;
  // On a miss Descend has filled opened.path only part way, so the change rebuilds it from
  // ref.path.
  if (Descend(key, names, &opened.path) == nullptr) {
    // Creating needs a writable parent; opening an existing key does not.
    if (!ref.writable) return ERROR_ACCESS_DENIED;
    rc = ModifyHive(HiveOf(ref.root), [&](Hive& current, bool* changed) {
      HiveKey* at = FindKey(current, ref);
      if (at == nullptr) return ERROR_KEY_DELETED;
      opened.path = ref.path;
      // Missing levels are added one at a time: for "A\B\C" where only A exists, B and C are
      // added.
      for (const auto& name : names) {
        HiveKey* sub = at->FindSubkey(name);
        if (sub == nullptr) {
          sub = &at->AddSubkey(name);
          *changed = true;
        }
        opened.path.push_back(sub->name);
        at = sub;
      }
      created = *changed;  // another process may have made it meanwhile
      return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(std::move(opened));
  return ERROR_SUCCESS;
}

// Closing a predefined handle does nothing. Any other handle leaves the set under the lock before
// delete, so a concurrent Resolve has either copied the record or refuses it; closing twice
// answers ERROR_INVALID_HANDLE.
LONG RegCloseKey(HKEY key) {
  if (key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
    return ERROR_SUCCESS;
  }
  {
    std::lock_guard lock(g_HandlesMutex);
    if (g_Handles.erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, LPCWSTR valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                     DWORD* dataSize) {
  // With both data and dataSize null the call only checks that the value exists and reports its
  // type.
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  RegistryKey ref;
  Hive hive(HiveKind::Machine);
  const HiveKey* found = nullptr;
  LONG rc = ReadKey(key, &ref, &hive, &found);
  if (rc != ERROR_SUCCESS) return rc;
  const HiveValue* value = found->FindValue(WideView(valueName));
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  if (type != nullptr) *type = value->type;
  return CopyData(value->data, data, dataSize);
}

LONG RegSetValueEx(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data,
                   DWORD dataSize) {
  const WStringView name = WideView(valueName);
  // Checked before the lock is taken; null data is accepted only with size 0, which gives an empty
  // value.
  if (!IsValidValueName(name) || (data == nullptr && dataSize != 0)) return ERROR_INVALID_PARAMETER;
  const std::vector<BYTE> bytes(data, data + dataSize);
  return ChangeKey(key, [&](HiveKey& at, bool* changed) {
    if (HiveValue* value = at.FindValue(name)) {
      // Setting the same type and bytes leaves *changed false, so the file is not rewritten.
      if (value->type == type && value->data == bytes) return ERROR_SUCCESS;
      value->type = type;
      value->data = bytes;
    } else {
      // New values go to the end, which keeps creation order for RegEnumValue.
      at.values.push_back(HiveValue{WString(name), type, bytes, {}});
    }
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValue(HKEY key, LPCWSTR valueName) {
  const WStringView name = WideView(valueName);
  return ChangeKey(key, [&](HiveKey& at, bool* changed) {
    if (!at.RemoveValue(name)) return ERROR_FILE_NOT_FOUND;
    *changed = true;
    return ERROR_SUCCESS;
  });
}

// With an empty subKey the key is emptied but kept; with a path, the last named key is removed
// together with everything below it.
LONG RegDeleteTree(HKEY key, LPCWSTR subKey) {
  std::vector<WString> names;
  LONG rc = SplitPath(WideView(subKey), &names);
  if (rc != ERROR_SUCCESS) return rc;
  // Emptying a root would wipe a whole hive (every class registration, every setting).
  if (names.empty() && IsPredefinedKey(key)) return ERROR_ACCESS_DENIED;
  return ChangeKey(key, [&](HiveKey& at, bool* changed) {
    if (names.empty()) {
      *changed = !at.subkeys.empty() || !at.values.empty();
      at.subkeys.clear();
      at.values.clear();
      return ERROR_SUCCESS;
    }
    // Splits the path into the parent's names and the last name: "A\B\C" finds A\B and removes C
    // from it.
    const std::vector<WString> above(names.begin(), names.end() - 1);
    HiveKey* parent = Descend(&at, above);
    if (parent == nullptr || !parent->RemoveSubkey(names.back())) return ERROR_FILE_NOT_FOUND;
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* /*reserved*/,
                  LPWSTR keyClass, DWORD* classLength, FILETIME* lastWriteTime) {
  if (name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
  RegistryKey ref;
  Hive hive(HiveKind::Machine);
  const HiveKey* found = nullptr;
  LONG rc = ReadKey(key, &ref, &hive, &found);
  if (rc != ERROR_SUCCESS) return rc;
  // Each call reloads the hive, so an index refers to the subkeys as they are at that call.
  if (index >= found->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  // Keys carry no class: an empty class string is written when no length is given or the length
  // allows room, and the length is reported as 0.
  if (keyClass != nullptr && (classLength == nullptr || *classLength > 0)) keyClass[0] = 0;
  if (classLength != nullptr) *classLength = 0;
  if (lastWriteTime != nullptr) *lastWriteTime = hive.modified;
  return CopyName(found->subkeys[index].name, name, nameLength);
}

LONG RegEnumValue(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* /*reserved*/,
                  DWORD* type, BYTE* data, DWORD* dataSize) {
  if (name == nullptr || nameLength == nullptr || (data != nullptr && dataSize == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  RegistryKey ref;
  Hive hive(HiveKind::Machine);
  const HiveKey* found = nullptr;
  LONG rc = ReadKey(key, &ref, &hive, &found);
  if (rc != ERROR_SUCCESS) return rc;
  if (index >= found->values.size()) return ERROR_NO_MORE_ITEMS;
  const HiveValue& value = found->values[index];
  if (type != nullptr) *type = value.type;
  const LONG nameResult = CopyName(value.name, name, nameLength);
  const LONG dataResult = CopyData(value.data, data, dataSize);
  // Both copies are attempted, so *dataSize is reported even when the name does not fit; a name
  // error takes precedence over a data error.
  return nameResult != ERROR_SUCCESS ? nameResult : dataResult;
}

// Only a REG_DWORD of exactly 4 bytes is accepted; the bytes are little-endian, so 60 00 00 00
// reads as 96.
bool RegReadDword(HKEY root, WStringView subKey, WStringView valueName, DWORD* value) {
  HiveValue found;
  if (!ReadValue(root, subKey, valueName, &found) || found.type != REG_DWORD || found.data.size() != 4) {
    return false;
  }
  *value = found.data[0] | (found.data[1] << 8) | (found.data[2] << 16) |
           (static_cast<DWORD>(found.data[3]) << 24);
  return true;
}

bool RegReadString(HKEY root, WStringView subKey, WStringView valueName, WString* value) {
  HiveValue found;
  if (!ReadValue(root, subKey, valueName, &found) || found.type != REG_SZ) return false;
  WString text;
  // Decodes UTF-16LE pairs up to the first NUL; an odd trailing byte is ignored, and a value
  // without a terminator is read to its end.
  for (size_t i = 0; i + 1 < found.data.size(); i += 2) {
    const auto c = static_cast<char16_t>(found.data[i] | (found.data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  *value = std::move(text);
  return true;
}

std::string MachineHivePath() { return HivePath(HiveKind::Machine); }
std::string UserHivePath() { return HivePath(HiveKind::User); }
std::string RegLastHiveError() { return LastHiveError(); }
