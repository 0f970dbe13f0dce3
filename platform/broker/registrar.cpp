/*
 * Parses a registration script into a tree of key and value nodes, then writes it to the registry
 * or removes it. Tokenize splits the text, and Parse, with Parser, reads one root block at a time,
 * expanding %NAME% markers per token. The registry is touched only after the whole script has
 * parsed. Register walks the trees with RegisterNodes and records each key it newly creates, so
 * that a failure can delete them again. Unregister walks the same trees with UnregisterNodes, and
 * both map an HKCR root onto the caller's classesRoot.
 */
#include "platform/broker/registrar.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/trace/trace.h"

namespace {

enum class KeyMark { None, ForceRemove, NoRemove };

// quoted stops a token from being read as a keyword or as punctuation, so 'NoRemove' or '{' in
// quotes is a name.
struct Token {
  std::string text;
  bool quoted = false;
};

// Splits the script into tokens: runs of non-blank characters, or quoted strings.
bool Tokenize(std::string_view script, std::vector<Token>* tokens) {
  size_t i = 0;
  while (i < script.size()) {
    const unsigned char c = static_cast<unsigned char>(script[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    Token token;
    // Inside quotes a doubled quote gives one quote, so 'it''s' becomes it's. Blanks stay part of
    // the text, and a non-blank right after the closing quote starts a new token.
    if (c == '\'') {
      token.quoted = true;
      for (++i;; ++i) {
        if (i >= script.size()) {
          ZV_TRACE(0, "Syntax error, expecting a ', found a end of script");
          return false;
        }
        if (script[i] == '\'') {
          if (i + 1 < script.size() && script[i + 1] == '\'') {
            token.text += '\'';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        token.text += script[i];
      }
    } else {
      // An unquoted token runs to the next blank, so braces must be separated from words by white
      // space: CLSID{ is one token.
      while (i < script.size() && !std::isspace(static_cast<unsigned char>(script[i]))) {
        token.text += script[i++];
      }
    }
    tokens->push_back(std::move(token));
  }
  return true;
}

// Compares an unquoted token without regard to case, so hkcr and HKCR both name the root. A quoted
// token never matches.
bool IsWord(const Token& token, const char* word) {
  if (token.quoted || token.text.size() != std::strlen(word)) return false;
  for (size_t i = 0; i < token.text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(token.text[i])) !=
        std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

// Compares exactly and with regard to case, for the tokens {, } and =.
bool IsPunct(const Token& token, const char* punct) {
  return !token.quoted && token.text == punct;
}

// RegDeleteTree removes the key with its subkeys and values. A key already gone counts as success,
// so the deletes during cleanup and unregistration can repeat without failing.
LONG DeleteIfPresent(HKEY parent, const WString& name) {
  const LONG rc = RegDeleteTree(parent, name.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// Reading index 0 answers ERROR_NO_MORE_ITEMS only for a key with no subkeys. Any other result,
// including a name too long for the buffer, counts as a subkey.
bool HasSubkeys(HKEY key) {
  OLECHAR name[256];
  DWORD length = 256;
  return RegEnumKeyEx(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
         ERROR_NO_MORE_ITEMS;
}

// Owns one opened key: Put hands its address to RegCreateKeyEx or RegOpenKeyEx, and the destructor
// closes it on every return path of the walkers.
class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (m_Key != nullptr) RegCloseKey(m_Key);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  PHKEY Put() { return &m_Key; }
  HKEY Get() const { return m_Key; }

 private:
  HKEY m_Key = nullptr;
};

}  // namespace

// Puts the low 16 bits of a Win32 error into a failure code of the Win32 facility, so
// ERROR_ACCESS_DENIED (5) becomes 0x80070005.
HRESULT HResultFromRegistry(LONG error) {
  if (error == ERROR_SUCCESS) return S_OK;
  return MakeHResult(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}

namespace {

// One key of a script, or one named value (`val`).
struct ScriptNode {
  WString name;
  bool isValue = false;
  KeyMark mark = KeyMark::None;
  bool hasValue = false;  // a default value (keys) or the value (val)
  DWORD type = REG_SZ;
  std::vector<BYTE> data;
  std::vector<ScriptNode> children;
  HKEY root = nullptr;  // top-level nodes: the root they stand for (HKCR as given by the caller)
};

// Reads the tokens by recursive descent. at is the index of the next unread token and only moves
// forward, and each failure is traced with the token found before false is returned.
struct Parser {
  const std::vector<Token>& tokens;
  const std::vector<std::pair<WString, WString>>& replacements;
  size_t at = 0;

  bool AtEnd() const { return at >= tokens.size(); }
  const char* Found() const { return AtEnd() ? "end of script" : tokens[at].text.c_str(); }

  bool Expect(const char* what) {
    if (!AtEnd() && IsPunct(tokens[at], what)) {
      ++at;
      return true;
    }
    ZV_TRACE(0, "Syntax error, expecting a %s, found a %s", what, Found());
    return false;
  }

  // The token's text with its "%NAME%" markers replaced.
  bool Expand(const Token& token, WString* out) {
    const WString text = Utf8ToWide(token.text);
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != u'%') {
        *out += text[i];
        continue;
      }
      // The text between two percent signs is looked up in replacements in the order they were
      // added. With CLSID set to {X}, the token %CLSID%\Server expands to {X}\Server.
      const size_t end = text.find(u'%', i + 1);
      if (end == WString::npos) {
        ZV_TRACE(0, "Syntax error, unterminated replacement in %s", token.text.c_str());
        return false;
      }
      const WStringView name = WStringView(text).substr(i + 1, end - i - 1);
      // An empty name is the %% escape, so the token 50%% expands to 50%.
      if (name.empty()) {
        *out += u'%';
      } else {
        bool found = false;
        for (const auto& [key, value] : replacements) {
          if (key == name) {
            *out += value;
            found = true;
            break;
          }
        }
        if (!found) {
          ZV_TRACE(0, "Syntax error, unknown replacement %s", WideToUtf8(name).c_str());
          return false;
        }
      }
      // Continues after the closing percent sign, which the loop's increment skips.
      i = end;
    }
    return true;
  }

  // "= type value" after a name.
  bool ParseValue(ScriptNode* node) {
    // Called with at on the = sign. It consumes three tokens (=, type, value), and the value token
    // is expanded the same way as a name.
    ++at;  // "="
    if (AtEnd()) return Expect("value type");
    const Token& type = tokens[at++];
    if (AtEnd()) {
      ZV_TRACE(0, "Syntax error, expecting a value, found a end of script");
      return false;
    }
    WString text;
    if (!Expand(tokens[at++], &text)) return false;
    node->hasValue = true;
    if (IsWord(type, "s") || IsWord(type, "e")) {
      node->type = IsWord(type, "s") ? REG_SZ : REG_EXPAND_SZ;
      const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
      // Strings are stored with their terminator, so 'Thing' takes 6 OLECHARs.
      node->data.assign(bytes, bytes + (text.size() + 1) * sizeof(OLECHAR));
      return true;
    }
    if (IsWord(type, "d")) {
      const std::string digits = WideToUtf8(text);
      char* end = nullptr;
      // Base 0 lets strtoull read a 0x prefix as hex, so 0x10 stores 16. Empty text, trailing
      // characters and numbers above 0xFFFFFFFF are refused.
      const unsigned long long number = std::strtoull(digits.c_str(), &end, 0);
      if (digits.empty() || *end != '\0' || number > 0xFFFFFFFFull) {
        ZV_TRACE(0, "Syntax error, expecting a number, found a %s", digits.c_str());
        return false;
      }
      const DWORD dword = static_cast<DWORD>(number);
      const auto* bytes = reinterpret_cast<const BYTE*>(&dword);
      node->type = REG_DWORD;
      node->data.assign(bytes, bytes + sizeof(dword));
      return true;
    }
    ZV_TRACE(0, "Syntax error, expecting a value type, found a %s", type.text.c_str());
    return false;
  }

  // Entries up to the closing "}" of a block.
  bool ParseBlock(std::vector<ScriptNode>* nodes) {
    if (!Expect("{")) return false;
    // The loop also stops at the end of the tokens, and the final Expect then reports the missing
    // }.
    while (!AtEnd() && !IsPunct(tokens[at], "}")) {
      ScriptNode node;
      // Only one of val, ForceRemove or NoRemove is read before a name, so a second such word
      // becomes the name itself.
      if (IsWord(tokens[at], "val")) {
        node.isValue = true;
        ++at;
      } else if (IsWord(tokens[at], "ForceRemove")) {
        node.mark = KeyMark::ForceRemove;
        ++at;
      } else if (IsWord(tokens[at], "NoRemove")) {
        node.mark = KeyMark::NoRemove;
        ++at;
      }
      // An unquoted {, = or } where a name belongs is a syntax error.
      if (AtEnd() || (!tokens[at].quoted && (tokens[at].text == "{" || tokens[at].text == "=" ||
                                             tokens[at].text == "}"))) {
        ZV_TRACE(0, "Syntax error, expecting a name, found a %s", Found());
        return false;
      }
      if (!Expand(tokens[at++], &node.name)) return false;
      if (!AtEnd() && IsPunct(tokens[at], "=")) {
        if (!ParseValue(&node)) return false;
      } else if (node.isValue) {
        // A val entry needs = and a value. Here the next token is not =, so Expect always fails
        // and traces what stood in its place.
        return Expect("=");
      }
      // A key may have a default value, a block, both or neither. A { after a val is not read
      // here, and it then fails as a name on the next pass.
      if (!node.isValue && !AtEnd() && IsPunct(tokens[at], "{")) {
        if (!ParseBlock(&node.children)) return false;
      }
      nodes->push_back(std::move(node));
    }
    return Expect("}");
  }
};


// An empty name writes the key's default value, given as a null value name.
LONG SetValue(HKEY key, const WString& name, const ScriptNode& node) {
  return RegSetValueEx(key, name.empty() ? nullptr : name.c_str(), 0, node.type, node.data.data(),
                       static_cast<DWORD>(node.data.size()));
}

// A key made by a registration: its path below the root handle it was made from.
struct CreatedKey {
  HKEY root;
  WString path;
};

// `parent` is the key at `path` below `root`; `created` receives each key this registration
// made, outermost first.
LONG RegisterNodes(HKEY root, const WString& path, HKEY parent,
                   const std::vector<ScriptNode>& nodes, std::vector<CreatedKey>* created) {
  // Nodes are applied in script order, and the walk returns the error of the first call that
  // fails.
  for (const ScriptNode& node : nodes) {
    if (node.isValue) {
      const LONG rc = SetValue(parent, node.name, node);
      if (rc != ERROR_SUCCESS) return rc;
      continue;
    }
    // The key is deleted with everything below it first, so the following create makes it anew and
    // records it in created.
    if (node.mark == KeyMark::ForceRemove) {
      const LONG rc = DeleteIfPresent(parent, node.name);
      if (rc != ERROR_SUCCESS) return rc;
    }
    KeyHandle key;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyEx(parent, node.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, key.Put(), &disposition);
    if (rc != ERROR_SUCCESS) return rc;
    const WString keyPath = path.empty() ? node.name : path + u"\\" + node.name;
    // Only newly made keys are recorded, and each before its children, so created lists CLSID
    // before CLSID\X.
    if (disposition == REG_CREATED_NEW_KEY) created->push_back({root, keyPath});
    if (node.hasValue) {
      rc = SetValue(key.Get(), WString(), node);
      if (rc != ERROR_SUCCESS) return rc;
    }
    rc = RegisterNodes(root, keyPath, key.Get(), node.children, created);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// The walk skips values and keys that are already missing instead of failing.
LONG UnregisterNodes(HKEY parent, const std::vector<ScriptNode>& nodes) {
  for (const ScriptNode& node : nodes) {
    if (node.isValue) {
      const LONG rc = RegDeleteValue(parent, node.name.c_str());
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
      continue;
    }
    // A ForceRemove key goes with everything below it, including what others added there, and its
    // children are not visited.
    if (node.mark == KeyMark::ForceRemove) {
      const LONG rc = DeleteIfPresent(parent, node.name);
      if (rc != ERROR_SUCCESS) return rc;
      continue;
    }
    KeyHandle key;
    LONG rc = RegOpenKeyEx(parent, node.name.c_str(), 0, KEY_ALL_ACCESS, key.Put());
    if (rc == ERROR_FILE_NOT_FOUND) continue;
    if (rc != ERROR_SUCCESS) return rc;
    // Children go first, so the key's own listed subkeys are gone before the key is checked for
    // other subkeys.
    rc = UnregisterNodes(key.Get(), node.children);
    if (rc != ERROR_SUCCESS) return rc;
    // A key that still holds unlisted subkeys stays. Otherwise it is deleted together with all its
    // values, listed or not.
    if (node.mark == KeyMark::NoRemove || HasSubkeys(key.Get())) continue;
    rc = DeleteIfPresent(parent, node.name);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Expand uses the first pair with a matching name, so adding the same name again has no effect.
void CRegistrar::AddReplacement(WStringView name, WStringView value) {
  m_Replacements.emplace_back(WString(name), WString(value));
}

namespace {

// Each top-level entry must be a root word followed by one block. An empty script gives no roots,
// and Register and Unregister then answer S_OK.
HRESULT Parse(std::string_view script,
              const std::vector<std::pair<WString, WString>>& replacements,
              std::vector<ScriptNode>* roots) {
  std::vector<Token> tokens;
  if (!Tokenize(script, &tokens)) return E_FAIL;
  Parser parser{tokens, replacements};
  while (!parser.AtEnd()) {
    const Token& name = tokens[parser.at];
    HKEY root = nullptr;
    if (IsWord(name, "HKCR") || IsWord(name, "HKEY_CLASSES_ROOT")) {
      root = HKEY_CLASSES_ROOT;
    } else if (IsWord(name, "HKCU") || IsWord(name, "HKEY_CURRENT_USER")) {
      root = HKEY_CURRENT_USER;
    } else if (IsWord(name, "HKLM") || IsWord(name, "HKEY_LOCAL_MACHINE")) {
      root = HKEY_LOCAL_MACHINE;
    } else {
      ZV_TRACE(0, "Syntax error, expecting a root key, found a %s", name.text.c_str());
      return E_FAIL;
    }
    ++parser.at;
    ScriptNode node;
    // Stores the predefined handle; the swap from HKCR to classesRoot happens when the script is
    // applied.
    node.root = root;
    if (!parser.ParseBlock(&node.children)) return E_FAIL;
    roots->push_back(std::move(node));
  }
  return S_OK;
}

}  // namespace

HRESULT CRegistrar::Register(std::string_view script, HKEY classesRoot) {
  std::vector<ScriptNode> roots;
  HRESULT hr = Parse(script, m_Replacements, &roots);
  if (FAILED(hr)) return hr;
  std::vector<CreatedKey> created;
  LONG rc = ERROR_SUCCESS;
  for (const ScriptNode& node : roots) {
    // Only an HKCR root is redirected, and HKCU and HKLM blocks go to their own roots. Paths in
    // created are relative to the redirected handle.
    const HKEY root = node.root == HKEY_CLASSES_ROOT ? classesRoot : node.root;
    rc = RegisterNodes(root, WString(), root, node.children, &created);
    // The first root that fails stops the loop, so the roots after it are never written.
    if (rc != ERROR_SUCCESS) break;
  }
  if (rc == ERROR_SUCCESS) return S_OK;
  hr = HResultFromRegistry(rc);
  ZV_TRACE_HR(0, hr, "Failed to register, cleaning up!");
  // Outermost first: deleting a created key takes the keys created below it along.
  for (const CreatedKey& key : created) (void)DeleteIfPresent(key.root, key.path);
  return hr;
}

HRESULT CRegistrar::Unregister(std::string_view script, HKEY classesRoot) {
  std::vector<ScriptNode> roots;
  HRESULT hr = Parse(script, m_Replacements, &roots);
  if (FAILED(hr)) return hr;
  // Stops at the first error; whatever was deleted before it stays deleted.
  for (const ScriptNode& root : roots) {
    const LONG rc =
        UnregisterNodes(root.root == HKEY_CLASSES_ROOT ? classesRoot : root.root, root.children);
    if (rc != ERROR_SUCCESS) return HResultFromRegistry(rc);
  }
  return S_OK;
}
