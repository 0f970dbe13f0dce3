// The OPC Data Access definitions the server's interfaces use: interface IDs, the records and
// enumerations the calls carry, quality bits, and the abstract interfaces of the server, group
// and enumerator objects with their standard COM companions (connection points, enumerators).
// Every interface keeps the published slot order, argument list and interface ID, so that a
// client written against the published definitions finds each method where it expects it, and
// the object broker can carry each interface by one schema, stub and proxy.
//
// Memory rules of the calls (the published ones):
//  - Every array and string handed out through a pointer-to-pointer argument is allocated with
//    CoTaskMemAlloc and freed by the caller with CoTaskMemFree; so are the strings inside
//    returned records (OPCITEMATTRIBUTES::szItemID, OPCSERVERSTATUS::szVendorInfo, ...). The
//    VARIANTs of a returned array are the caller's to clear before freeing the array.
//  - On a failing result every out-pointer is NULL and nothing is left allocated. Per-item calls
//    answer S_OK when every entry succeeded and S_FALSE when at least one entry failed; the
//    entry's error is then in the returned error array.
//  - Interface pointers handed out carry a reference the caller releases.
//  - [in] arrays stay the caller's; a call-back's arrays are the server's and valid for the call.
//
// The asynchronous interfaces (IOPCAsyncIO2, IOPCAsyncIO3) and the OPC DA 1.0 ones (IOPCAsyncIO,
// IDataObject with IAdviseSink) are at the end; opcdataobject.h lays out the 1.0 byte streams.
#pragma once

#include "platform/com/clipboard.h"
#include "platform/com/filetime.h"
#include "platform/com/guid.h"
#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "runtimelib/opcaccessrights.h"
#include "runtimelib/opcpersist.h"
#include "runtimelib/opcquality.h"

using OPCHANDLE = DWORD;
using LPUNKNOWN = IUnknown*;

// --- Enumerations (32-bit on every interface; a value outside the list is the callee's to
// refuse, so each has a fixed underlying type that holds any DWORD) ---

enum OPCDATASOURCE : DWORD { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };

enum OPCBROWSETYPE : DWORD { OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3 };

// The published spelling.
enum OPCNAMESPACETYPE : DWORD { OPC_NS_HIERARCHIAL = 1, OPC_NS_FLAT = 2 };

enum OPCBROWSEDIRECTION : DWORD { OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2, OPC_BROWSE_TO = 3 };

enum OPCEUTYPE : DWORD { OPC_NOENUM = 0, OPC_ANALOG = 1, OPC_ENUMERATED = 2 };

enum OPCSERVERSTATE : DWORD {
  OPC_STATUS_RUNNING = 1,
  OPC_STATUS_FAILED = 2,
  OPC_STATUS_NOCONFIG = 3,
  OPC_STATUS_SUSPENDED = 4,
  OPC_STATUS_TEST = 5,
  OPC_STATUS_COMM_FAULT = 6,
};

enum OPCENUMSCOPE : DWORD {
  OPC_ENUM_PRIVATE_CONNECTIONS = 1,
  OPC_ENUM_PUBLIC_CONNECTIONS = 2,
  OPC_ENUM_ALL_CONNECTIONS = 3,
  OPC_ENUM_PRIVATE = 4,
  OPC_ENUM_PUBLIC = 5,
  OPC_ENUM_ALL = 6,
};

enum OPCBROWSEFILTER : DWORD {
  OPC_BROWSE_FILTER_ALL = 1,
  OPC_BROWSE_FILTER_BRANCHES = 2,
  OPC_BROWSE_FILTER_ITEMS = 3,
};

// OPCBROWSEELEMENT::dwFlagValue bits.
constexpr DWORD OPC_BROWSE_HASCHILDREN = 0x01;
constexpr DWORD OPC_BROWSE_ISITEM = 0x02;

// --- Quality bits (the common values are in opcquality.h) ---
// A quality word: bits 7-6 the status, 5-2 the substatus, 1-0 the limit.
constexpr WORD OPC_QUALITY_MASK = 0xC0;
constexpr WORD OPC_STATUS_MASK = 0xFC;
constexpr WORD OPC_LIMIT_MASK = 0x03;
constexpr WORD OPC_QUALITY_UNCERTAIN = 0x40;
// Substatus of BAD.
constexpr WORD OPC_QUALITY_NOT_CONNECTED = 0x08;
constexpr WORD OPC_QUALITY_DEVICE_FAILURE = 0x0C;
constexpr WORD OPC_QUALITY_SENSOR_FAILURE = 0x10;
constexpr WORD OPC_QUALITY_LAST_KNOWN = 0x14;
constexpr WORD OPC_QUALITY_WAITING_FOR_INITIAL_DATA = 0x20;
// Substatus of UNCERTAIN.
constexpr WORD OPC_QUALITY_LAST_USABLE = 0x44;
constexpr WORD OPC_QUALITY_SENSOR_CAL = 0x50;
constexpr WORD OPC_QUALITY_EGU_EXCEEDED = 0x54;
constexpr WORD OPC_QUALITY_SUB_NORMAL = 0x58;
// Limit bits.
constexpr WORD OPC_LIMIT_OK = 0x00;
constexpr WORD OPC_LIMIT_LOW = 0x01;
constexpr WORD OPC_LIMIT_HIGH = 0x02;
constexpr WORD OPC_LIMIT_CONST = 0x03;

// --- Records ---

// One item to add or validate. The blob is never used by this server.
struct OPCITEMDEF {
  LPWSTR szAccessPath;
  LPWSTR szItemID;
  BOOL bActive;
  OPCHANDLE hClient;
  DWORD dwBlobSize;
  BYTE* pBlob;
  VARTYPE vtRequestedDataType;
  WORD wReserved;
};

// The result of adding or validating one item.
struct OPCITEMRESULT {
  OPCHANDLE hServer;
  VARTYPE vtCanonicalDataType;
  WORD wReserved;
  DWORD dwAccessRights;
  DWORD dwBlobSize;
  BYTE* pBlob;
};

// One item's value as a synchronous read returns it.
struct OPCITEMSTATE {
  OPCHANDLE hClient;
  FILETIME ftTimeStamp;
  WORD wQuality;
  WORD wReserved;
  VARIANT vDataValue;
};

// A value to write with an optional quality and timestamp.
struct OPCITEMVQT {
  VARIANT vDataValue;
  BOOL bQualitySpecified;
  WORD wQuality;
  WORD wReserved;
  BOOL bTimeStampSpecified;
  DWORD dwReserved;
  FILETIME ftTimeStamp;
};

// One item as the item enumerator describes it.
struct OPCITEMATTRIBUTES {
  LPWSTR szAccessPath;
  LPWSTR szItemID;
  BOOL bActive;
  OPCHANDLE hClient;
  OPCHANDLE hServer;
  DWORD dwAccessRights;
  DWORD dwBlobSize;
  BYTE* pBlob;
  VARTYPE vtRequestedDataType;
  VARTYPE vtCanonicalDataType;
  OPCEUTYPE dwEUType;
  VARIANT vEUInfo;
};

struct OPCSERVERSTATUS {
  FILETIME ftStartTime;
  FILETIME ftCurrentTime;
  FILETIME ftLastUpdateTime;
  OPCSERVERSTATE dwServerState;
  DWORD dwGroupCount;
  DWORD dwBandWidth;
  WORD wMajorVersion;
  WORD wMinorVersion;
  WORD wBuildNumber;
  WORD wReserved;
  LPWSTR szVendorInfo;
};

struct OPCITEMPROPERTY {
  VARTYPE vtDataType;
  WORD wReserved;
  DWORD dwPropertyID;
  LPWSTR szItemID;
  LPWSTR szDescription;
  VARIANT vValue;
  HRESULT hrErrorID;
  DWORD dwReserved;
};

struct OPCITEMPROPERTIES {
  HRESULT hrErrorID;
  DWORD dwNumProperties;
  OPCITEMPROPERTY* pItemProperties;
  DWORD dwReserved;
};

struct OPCBROWSEELEMENT {
  LPWSTR szName;
  LPWSTR szItemID;
  DWORD dwFlagValue;  // OPC_BROWSE_HASCHILDREN, OPC_BROWSE_ISITEM
  DWORD dwReserved;
  OPCITEMPROPERTIES ItemProperties;
};

// One advise of a connection point.
struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

// --- Standard enumerators and connection points ---

struct IEnumUnknown : IUnknown {
  static constexpr IID kIID{0x00000100, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // Next answers S_OK when celt elements were fetched, S_FALSE when fewer; pceltFetched may be
  // NULL only when celt is 1.
  virtual HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumUnknown** ppenum) = 0;
};

struct IEnumString : IUnknown {
  static constexpr IID kIID{0x00000101, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // Each string fetched is task memory the caller frees.
  virtual HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumString** ppenum) = 0;
};
using LPENUMSTRING = IEnumString*;

struct IConnectionPointContainer;
struct IEnumConnections;

struct IConnectionPoint : IUnknown {
  static constexpr IID kIID{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};

struct IEnumConnectionPoints : IUnknown {
  static constexpr IID kIID{0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;
};

struct IEnumConnections : IUnknown {
  static constexpr IID kIID{0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  // Each CONNECTDATA fetched carries a reference on its sink that the caller releases.
  virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;
};

struct IConnectionPointContainer : IUnknown {
  static constexpr IID kIID{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

// --- Server object ---

struct IOPCCommon : IUnknown {
  static constexpr IID kIID{0xF31DFDE2, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
  virtual HRESULT SetLocaleID(LCID dwLcid) = 0;
  virtual HRESULT GetLocaleID(LCID* pdwLcid) = 0;
  virtual HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) = 0;
  virtual HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) = 0;
  virtual HRESULT SetClientName(LPCWSTR szName) = 0;
};

struct IOPCServer : IUnknown {
  static constexpr IID kIID{0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
  virtual HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                           OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                           DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                           REFIID riid, LPUNKNOWN* ppUnk) = 0;
  virtual HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) = 0;
  virtual HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
  virtual HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) = 0;
  virtual HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
  virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) = 0;
};

struct IOPCServerPublicGroups : IUnknown {
  static constexpr IID kIID{0x39C13A4E, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
  virtual HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
  virtual HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
};

struct IOPCBrowseServerAddressSpace : IUnknown {
  static constexpr IID kIID{0x39C13A4F, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
  virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) = 0;
  virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                       LPCWSTR szString) = 0;
  virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                   VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                   LPENUMSTRING* ppIEnumString) = 0;
  virtual HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) = 0;
  virtual HRESULT BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) = 0;
};

struct IOPCItemProperties : IUnknown {
  static constexpr IID kIID{0x39C13A72, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
  virtual HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount,
                                           DWORD** ppPropertyIDs, LPWSTR** ppDescriptions,
                                           VARTYPE** ppvtDataTypes) = 0;
  virtual HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                    VARIANT** ppvData, HRESULT** ppErrors) = 0;
  virtual HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) = 0;
};

struct IOPCBrowse : IUnknown {
  static constexpr IID kIID{0x39227004, 0xA18F, 0x4B57, {0x8B, 0x0A, 0x52, 0x35, 0x67, 0x0F, 0x44, 0x68}};
  virtual HRESULT GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs,
                                BOOL bReturnPropertyValues, DWORD dwPropertyCount,
                                DWORD* pdwPropertyIDs, OPCITEMPROPERTIES** ppItemProperties) = 0;
  virtual HRESULT Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint,
                         DWORD dwMaxElementsReturned, OPCBROWSEFILTER dwBrowseFilter,
                         LPWSTR szElementNameFilter, LPWSTR szVendorFilter,
                         BOOL bReturnAllProperties, BOOL bReturnPropertyValues,
                         DWORD dwPropertyCount, DWORD* pdwPropertyIDs, BOOL* pbMoreElements,
                         DWORD* pdwCount, OPCBROWSEELEMENT** ppBrowseElements) = 0;
};

struct IOPCItemIO : IUnknown {
  static constexpr IID kIID{0x85C0B427, 0x2893, 0x4CBC, {0xBD, 0x78, 0xE5, 0xFC, 0x51, 0x46, 0xF0, 0x8F}};
  virtual HRESULT Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge,
                       VARIANT** ppvValues, WORD** ppwQualities, FILETIME** ppftTimeStamps,
                       HRESULT** ppErrors) = 0;
  virtual HRESULT WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT,
                           HRESULT** ppErrors) = 0;
};

// The client's call-back for a server shutting down (a connection point of the server object).
struct IOPCShutdown : IUnknown {
  static constexpr IID kIID{0xF31DFDE1, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
  virtual HRESULT ShutdownRequest(LPCWSTR szReason) = 0;
};

// --- Group object ---

struct IOPCGroupStateMgt : IUnknown {
  static constexpr IID kIID{0x39C13A50, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
  virtual HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                           FLOAT* pPercentDeadband, LCID* pLCID, OPCHANDLE* phClientGroup,
                           OPCHANDLE* phServerGroup) = 0;
  // A NULL pointer leaves that part of the state as it is.
  virtual HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate,
                           BOOL* pActive, LONG* pTimeBias, FLOAT* pPercentDeadband,
                           LCID* pLCID, OPCHANDLE* phClientGroup) = 0;
  virtual HRESULT SetName(LPCWSTR szName) = 0;
  virtual HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
};

struct IOPCGroupStateMgt2 : IOPCGroupStateMgt {
  using InterfaceBase = IOPCGroupStateMgt;
  static constexpr IID kIID{0x8E368666, 0xD72E, 0x4F78, {0x87, 0xED, 0x64, 0x76, 0x11, 0xC6, 0x1C, 0x9F}};
  virtual HRESULT SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime) = 0;
  virtual HRESULT GetKeepAlive(DWORD* pdwKeepAliveTime) = 0;
};

struct IOPCPublicGroupStateMgt : IUnknown {
  static constexpr IID kIID{0x39C13A51, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
  virtual HRESULT GetState(BOOL* pPublic) = 0;
  virtual HRESULT MoveToPublic() = 0;
};

struct IOPCSyncIO : IUnknown {
  static constexpr IID kIID{0x39C13A52, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
  virtual HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                       OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) = 0;
  virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                        HRESULT** ppErrors) = 0;
};

struct IOPCSyncIO2 : IOPCSyncIO {
  using InterfaceBase = IOPCSyncIO;
  static constexpr IID kIID{0x730F5F0F, 0x55B1, 0x4C81, {0x9E, 0x18, 0xFF, 0x8A, 0x09, 0x04, 0xE1, 0xFA}};
  virtual HRESULT ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge,
                             VARIANT** ppvValues, WORD** ppwQualities,
                             FILETIME** ppftTimeStamps, HRESULT** ppErrors) = 0;
  virtual HRESULT WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                           HRESULT** ppErrors) = 0;
};

struct IOPCItemMgt : IUnknown {
  static constexpr IID kIID{0x39C13A54, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
  virtual HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                           HRESULT** ppErrors) = 0;
  virtual HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) = 0;
  virtual HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
  virtual HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                 HRESULT** ppErrors) = 0;
  virtual HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                   HRESULT** ppErrors) = 0;
  virtual HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer,
                               VARTYPE* pRequestedDatatypes, HRESULT** ppErrors) = 0;
  virtual HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) = 0;
};

struct IEnumOPCItemAttributes : IUnknown {
  static constexpr IID kIID{0x39C13A55, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
  // *ppItemArray: task memory for the records fetched (NULL when none), each with its strings
  // in task memory and its vEUInfo to clear.
  virtual HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) = 0;
};

struct IOPCItemDeadbandMgt : IUnknown {
  static constexpr IID kIID{0x5946DA93, 0x8B39, 0x4EC8, {0xAB, 0x3D, 0xAA, 0x73, 0xDF, 0x5B, 0xC8, 0x6F}};
  virtual HRESULT SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT* pPercentDeadband,
                                  HRESULT** ppErrors) = 0;
  virtual HRESULT GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                  FLOAT** ppPercentDeadband, HRESULT** ppErrors) = 0;
  virtual HRESULT ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
};

// The client's call-back of a group (its connection point).
struct IOPCDataCallback : IUnknown {
  static constexpr IID kIID{0x39C13A70, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
  virtual HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                               HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                               VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                               HRESULT* pErrors) = 0;
  virtual HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                 HRESULT hrMastererror, DWORD dwCount,
                                 OPCHANDLE* phClientItems, VARIANT* pvValues,
                                 WORD* pwQualities, FILETIME* pftTimeStamps,
                                 HRESULT* pErrors) = 0;
  virtual HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr,
                                  DWORD dwCount, OPCHANDLE* pClienthandles,
                                  HRESULT* pErrors) = 0;
  virtual HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) = 0;
};

// The interface IDs under their published names, for riid arguments.
inline constexpr IID IID_IEnumUnknown = IEnumUnknown::kIID;
inline constexpr IID IID_IEnumString = IEnumString::kIID;
inline constexpr IID IID_IConnectionPoint = IConnectionPoint::kIID;
inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::kIID;
inline constexpr IID IID_IEnumConnectionPoints = IEnumConnectionPoints::kIID;
inline constexpr IID IID_IEnumConnections = IEnumConnections::kIID;
inline constexpr IID IID_IPersistFile = IPersistFile::kIID;
inline constexpr IID IID_IOPCCommon = IOPCCommon::kIID;
inline constexpr IID IID_IOPCServer = IOPCServer::kIID;
inline constexpr IID IID_IOPCServerPublicGroups = IOPCServerPublicGroups::kIID;
inline constexpr IID IID_IOPCBrowseServerAddressSpace = IOPCBrowseServerAddressSpace::kIID;
inline constexpr IID IID_IOPCItemProperties = IOPCItemProperties::kIID;
inline constexpr IID IID_IOPCBrowse = IOPCBrowse::kIID;
inline constexpr IID IID_IOPCItemIO = IOPCItemIO::kIID;
inline constexpr IID IID_IOPCShutdown = IOPCShutdown::kIID;
inline constexpr IID IID_IOPCGroupStateMgt = IOPCGroupStateMgt::kIID;
inline constexpr IID IID_IOPCGroupStateMgt2 = IOPCGroupStateMgt2::kIID;
inline constexpr IID IID_IOPCPublicGroupStateMgt = IOPCPublicGroupStateMgt::kIID;
inline constexpr IID IID_IOPCSyncIO = IOPCSyncIO::kIID;
inline constexpr IID IID_IOPCSyncIO2 = IOPCSyncIO2::kIID;
inline constexpr IID IID_IOPCItemMgt = IOPCItemMgt::kIID;
inline constexpr IID IID_IEnumOPCItemAttributes = IEnumOPCItemAttributes::kIID;
inline constexpr IID IID_IOPCItemDeadbandMgt = IOPCItemDeadbandMgt::kIID;
inline constexpr IID IID_IOPCDataCallback = IOPCDataCallback::kIID;

// --- Asynchronous I/O (OPC DA 2.0 and 3.0) ---

// The results come back through the group's IOPCDataCallback; *pdwCancelID names the request
// for Cancel2.
struct IOPCAsyncIO2 : IUnknown {
  static constexpr IID kIID{0x39C13A71, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
  virtual HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                       DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                        DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  virtual HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID,
                           DWORD* pdwCancelID) = 0;
  virtual HRESULT Cancel2(DWORD dwCancelID) = 0;
  virtual HRESULT SetEnable(BOOL bEnable) = 0;
  virtual HRESULT GetEnable(BOOL* pbEnable) = 0;
};

struct IOPCAsyncIO3 : IOPCAsyncIO2 {
  using InterfaceBase = IOPCAsyncIO2;
  static constexpr IID kIID{0x0967B97B, 0x36EF, 0x423E, {0xB6, 0xF8, 0x6B, 0xFF, 0x1E, 0x40, 0xD3, 0x9D}};
  virtual HRESULT ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge,
                             DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  virtual HRESULT WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                           DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  virtual HRESULT RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID) = 0;
};

// --- OPC DA 1.0: IDataObject advises and IOPCAsyncIO ---

// FORMATETC::dwAspect, ::tymed; DAdvise's advf; EnumFormatEtc's direction.
constexpr DWORD DVASPECT_CONTENT = 1;
constexpr DWORD TYMED_HGLOBAL = 1;
constexpr DWORD TYMED_FILE = 2;
constexpr DWORD TYMED_ISTREAM = 4;
constexpr DWORD TYMED_ISTORAGE = 8;
constexpr DWORD TYMED_NULL = 0;
constexpr DWORD ADVF_NODATA = 1;
constexpr DWORD ADVF_PRIMEFIRST = 2;
constexpr DWORD ADVF_ONLYONCE = 4;
constexpr DWORD DATADIR_GET = 1;
constexpr DWORD DATADIR_SET = 2;

// GetDataHere: the caller's block is smaller than the stream.
constexpr HRESULT STG_E_MEDIUMFULL = MakeHResult(0x80030070);

// A target device description; never used by this server (a FORMATETC must carry none).
struct DVTARGETDEVICE {
  DWORD tdSize;
  WORD tdDriverNameOffset;
  WORD tdDeviceNameOffset;
  WORD tdPortNameOffset;
  WORD tdExtDevmodeOffset;
  BYTE tdData[1];
};

struct FORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};

// A storage medium; this server hands out TYMED_HGLOBAL only.
struct STGMEDIUM {
  DWORD tymed;
  union {
    HGLOBAL hGlobal;
    IUnknown* pstm;
  };
  IUnknown* pUnkForRelease;
};

struct IAdviseSink : IUnknown {
  static constexpr IID kIID{0x0000010F, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // The medium is the caller's: it frees the block after the call returns.
  virtual void OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) = 0;
  virtual void OnViewChange(DWORD dwAspect, LONG lindex) = 0;
  virtual void OnRename(IUnknown* pmk) = 0;
  virtual void OnSave() = 0;
  virtual void OnClose() = 0;
};

// One advise of an IDataObject.
struct STATDATA {
  FORMATETC formatetc;
  DWORD advf;
  IAdviseSink* pAdvSink;
  DWORD dwConnection;
};

struct IEnumSTATDATA : IUnknown {
  static constexpr IID kIID{0x00000105, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // Each STATDATA fetched carries a reference on its sink that the caller releases.
  virtual HRESULT Next(ULONG celt, STATDATA* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumSTATDATA** ppenum) = 0;
};

struct IEnumFORMATETC : IUnknown {
  static constexpr IID kIID{0x00000103, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HRESULT Next(ULONG celt, FORMATETC* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFORMATETC** ppenum) = 0;
};

struct IDataObject : IUnknown {
  static constexpr IID kIID{0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) = 0;
  virtual HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) = 0;
  virtual HRESULT QueryGetData(FORMATETC* pformatetc) = 0;
  virtual HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) = 0;
  virtual HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) = 0;
  virtual HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) = 0;
  virtual HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                          DWORD* pdwConnection) = 0;
  virtual HRESULT DUnadvise(DWORD dwConnection) = 0;
  virtual HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
};

// OPC DA 1.0 asynchronous I/O: the results come as byte streams to the IDataObject advise named
// by dwConnection; *pTransactionID is the server's ID of the request.
struct IOPCAsyncIO : IUnknown {
  static constexpr IID kIID{0x39C13A53, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
  virtual HRESULT Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount,
                       OPCHANDLE* phServer, DWORD* pTransactionID, HRESULT** ppErrors) = 0;
  virtual HRESULT Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer,
                        VARIANT* pItemValues, DWORD* pTransactionID, HRESULT** ppErrors) = 0;
  virtual HRESULT Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) = 0;
  virtual HRESULT Cancel(DWORD dwTransactionID) = 0;
};

inline constexpr IID IID_IOPCAsyncIO2 = IOPCAsyncIO2::kIID;
inline constexpr IID IID_IOPCAsyncIO3 = IOPCAsyncIO3::kIID;
inline constexpr IID IID_IOPCAsyncIO = IOPCAsyncIO::kIID;
inline constexpr IID IID_IDataObject = IDataObject::kIID;
inline constexpr IID IID_IAdviseSink = IAdviseSink::kIID;
inline constexpr IID IID_IEnumSTATDATA = IEnumSTATDATA::kIID;
inline constexpr IID IID_IEnumFORMATETC = IEnumFORMATETC::kIID;
