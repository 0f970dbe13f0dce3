// A private registry folder per test (ZUDARAVID_REGISTRY), and small helpers to write hive
// files byte by byte and to read values back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

using namespace std::literals;

// Each instance creates a fresh folder under the temporary directory and points ZUDARAVID_REGISTRY
// at it for the instance's lifetime, so the hive files of one test land there. The destructor
// restores the previous value of the variable and removes the folder. Copying is deleted so that
// only one object restores the variable and deletes the folder.
class TempRegistry {
 public:
  TempRegistry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-registry-XXXXXX").string();
    // mkdtemp rewrites the six X's in place, which is why the pattern lives in a mutable string
    // and its data() is passed. On failure the test is marked failed but goes on with the
    // unmodified pattern.
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    m_Folder = pattern;
    // m_Saved stays empty when the variable was unset, which tells the destructor to unset it
    // rather than set it.
    if (const char* old = getenv("ZUDARAVID_REGISTRY")) m_Saved = old;
    setenv("ZUDARAVID_REGISTRY", m_Folder.c_str(), 1);
  }
  ~TempRegistry() {
    if (m_Saved) {
      setenv("ZUDARAVID_REGISTRY", m_Saved->c_str(), 1);
    } else {
      unsetenv("ZUDARAVID_REGISTRY");
    }
    // Removal errors go into this code and are dropped, so the destructor does not throw.
    std::error_code ignored;
    std::filesystem::remove_all(m_Folder, ignored);
  }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  const std::string& Folder() const { return m_Folder; }
  // The file names the tests expect the registry code to use inside the folder; several tests
  // compare these files byte for byte.
  std::string Machine() const { return m_Folder + "/machine.reg"; }
  std::string User() const { return m_Folder + "/user.reg"; }

 private:
  std::string m_Folder;
  std::optional<std::string> m_Saved;
};

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as raw bytes; a missing file gives an empty string because the stream fails
// at once.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Text as the Windows registry editor stores it: UTF-16LE after a byte order mark.
inline std::string Utf16LeWithBom(std::u16string_view text) {
  // 0xFF 0xFE is the little-endian byte order mark. Each code unit then follows low byte first, so
  // u"A" becomes FF FE 41 00.
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// The registry's byte form of a UTF-16 string (no terminator is added).
inline std::vector<BYTE> Utf16LeBytes(std::u16string_view text) {
  std::vector<BYTE> out;
  // Each char16_t becomes two bytes, low byte first, so u"AB" gives 41 00 42 00. A surrogate pair
  // stays two separate units.
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  return out;
}

// A value's type and raw bytes as the API returned them. The defaulted == compares both members,
// so EXPECT_EQ can compare whole values, and operator<< prints them when the comparison fails.
struct RegValue {
  DWORD type = 0;
  std::vector<BYTE> data;
  bool operator==(const RegValue&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const RegValue& v) {
  os << "type " << v.type << ", " << v.data.size() << " bytes:";
  // std::dec is restored after each byte so the stream is not left in hex mode for whatever is
  // printed next.
  for (BYTE b : v.data) os << ' ' << std::hex << static_cast<int>(b) << std::dec;
  return os;
}

// The value as RegQueryValueEx hands it out (asking for the size first), or the error.
inline std::optional<RegValue> Query(HKEY root, const char16_t* path, const char16_t* name,
                                     LONG* error = nullptr) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(root, path, 0, KEY_READ, &key);
  RegValue value;
  DWORD size = 0;
  // The first call passes a null buffer, only to learn the size; the second fills a buffer of
  // exactly that size. An error at any step is reported through error and yields nullopt.
  if (rc == ERROR_SUCCESS) rc = RegQueryValueEx(key, name, nullptr, &value.type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    value.data.resize(size);
    rc = RegQueryValueEx(key, name, nullptr, &value.type, value.data.data(), &size);
  }
  // key is still nullptr when RegOpenKeyEx failed, so only an opened key is closed.
  if (key != nullptr) RegCloseKey(key);
  if (error != nullptr) *error = rc;
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// Creates the key (with the keys above it) and sets one value.
inline LONG SetValue(HKEY root, const char16_t* path, const char16_t* name, DWORD type,
                     const std::vector<BYTE>& data) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr);
  // Returns the first failing code, so a caller can tell a failed create from a failed set only by
  // the code itself.
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueEx(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return rc;
}

inline std::vector<BYTE> DwordBytes(DWORD v) {
  // Little-endian order, for example DwordBytes(600000) gives c0 27 09 00.
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
          static_cast<BYTE>(v >> 24)};
}

// The settings key path, relative to HKEY_LOCAL_MACHINE, that most tests read and write.
constexpr const char16_t* kSettingsKey = u"SOFTWARE\\Orvane\\ZudaraVid DA and ZudaraVid AE";
