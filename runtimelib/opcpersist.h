// Loading an object from a file: IPersistFile (a database file, with its published IID) and
// IPersistLinkFile (a data link file that names the database; an interface of this server's
// own). Both have the same operations; an object offers one, the other or both.
//
// File names are zero-terminated wide strings; GetCurFile hands its name out in task memory,
// which the caller frees with CoTaskMemFree.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/unknown.h"

struct IPersist : IUnknown {
  static constexpr IID kIID{0x0000010c, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HRESULT GetClassID(CLSID* classID) = 0;
};

struct IPersistFile : IPersist {
  using InterfaceBase = IPersist;
  static constexpr IID kIID{0x0000010b, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // S_OK when the object changed since it was last saved, S_FALSE when not.
  virtual HRESULT IsDirty() = 0;
  // Loads the object from the file; `mode` is the access mode asked for.
  virtual HRESULT Load(LPCOLESTR fileName, DWORD mode) = 0;
  virtual HRESULT Save(LPCOLESTR fileName, BOOL remember) = 0;
  virtual HRESULT SaveCompleted(LPCOLESTR fileName) = 0;
  // The file the object was loaded from (S_OK), or the default name pattern with S_FALSE when
  // there is none.
  virtual HRESULT GetCurFile(LPOLESTR* fileName) = 0;
};

struct IPersistLinkFile : IPersist {
  using InterfaceBase = IPersist;
  static constexpr IID kIID{0xdf18f12e, 0xf74b, 0x4e5b, {0xa4, 0x95, 0x63, 0x78, 0x8e, 0x36, 0xe9, 0xe3}};
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(LPCOLESTR fileName, DWORD mode) = 0;
  virtual HRESULT Save(LPCOLESTR fileName, BOOL remember) = 0;
  virtual HRESULT SaveCompleted(LPCOLESTR fileName) = 0;
  virtual HRESULT GetCurFile(LPOLESTR* fileName) = 0;
};

// The two interfaces share their method names, so a class that offers both could not tell a
// Load of one from a Load of the other. It derives from CPersistSourceDispatch<1, IPersistFile>
// and CPersistSourceDispatch<2, IPersistLinkFile> instead, which hand Load and GetCurFile on
// with the kind of source (1 database file, 2 data link file); the operations that behave alike
// (GetClassID, IsDirty, Save, SaveCompleted) are implemented once and serve both.
template <DWORD kSourceKind, class Interface>
class CPersistSourceDispatch : public Interface {
 public:
  HRESULT Load(LPCOLESTR fileName, DWORD mode) final {
    return LoadSource(kSourceKind, fileName, mode);
  }
  HRESULT GetCurFile(LPOLESTR* fileName) final { return GetCurSource(kSourceKind, fileName); }

 protected:
  virtual HRESULT LoadSource(DWORD sourceKind, LPCOLESTR fileName, DWORD mode) = 0;
  virtual HRESULT GetCurSource(DWORD sourceKind, LPOLESTR* fileName) = 0;
};
