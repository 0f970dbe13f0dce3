// Class registration scripts: the keys and values a server writes into the registry hive when it
// registers, and removes when it unregisters.
//
// Script syntax (tokens are separated by white space; a quoted string is one token):
//
//   HKCR                                      a root: HKCR, HKCU, HKLM or their long names
//   {
//     Orvane.Thing.1 = s 'Thing'              a key, with its default value
//     {
//       CLSID = s '%CLSID%'                   a subkey and its default value
//     }
//     NoRemove CLSID                          never deleted on unregistration
//     {
//       ForceRemove %CLSID% = s 'Thing'       deleted (with all below) and made anew on
//       {                                     registration, deleted whole on unregistration
//         LocalServer32 = s '%MODULE%'
//         val AppID = s '%APPID%'             a named value of the key
//       }
//     }
//   }
//
// Value types: s (REG_SZ), e (REG_EXPAND_SZ), d (REG_DWORD, decimal or 0x hex). Quoted strings
// use '...', with '' standing for one quote. "%NAME%" markers are replaced inside each token
// after the script is split into tokens, so a replacement text (a path with spaces or quotes)
// never changes the script's structure; "%%" stands for one "%".
//
// Registration opens or creates each key and sets its values; when any step fails, the keys it
// created are deleted again ("Failed to register, cleaning up!") and the error is answered.
// Unregistration deletes, depth first, each key that is not NoRemove once its listed subkeys are
// gone: a key that still has other subkeys (written by someone else) stays, a ForceRemove key
// goes with everything below it; `val` values are deleted. Keys or values already missing are
// no error.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/com/olestr.h"
#include "platform/registry/registry.h"

// HRESULT_FROM_WIN32 of a registry error.
HRESULT HResultFromRegistry(LONG error);

class CRegistrar {
 public:
  // Replaces "%name%" (name given without the percent signs, compared with regard to case).
  void AddReplacement(WStringView name, WStringView value);

  // Applies the script. `classesRoot` is the key that stands for HKCR: HKEY_CLASSES_ROOT, or a
  // user's Software\Classes for a registration of one user. A script that does not parse is
  // refused before anything is written (E_FAIL, traced "Syntax error, expecting a {, found a
  // ...").
  [[nodiscard]] HRESULT Register(std::string_view script, HKEY classesRoot = HKEY_CLASSES_ROOT);
  [[nodiscard]] HRESULT Unregister(std::string_view script,
                                   HKEY classesRoot = HKEY_CLASSES_ROOT);

 private:
  std::vector<std::pair<WString, WString>> m_Replacements;
};
