// The OPC Alarms and Events definitions the event server's interfaces use: interface IDs, the
// records the calls carry (ONEVENTSTRUCT, OPCEVENTSERVERSTATUS, OPCCONDITIONSTATE), event types,
// filter masks, condition state bits, change masks and browse types, and the abstract interfaces
// of the event server, its subscriptions, the area browser and the client's event sink. Every
// interface keeps the published slot order, argument list and interface ID, so that a client
// written against the published definitions finds each method where it expects it.
//
// Memory rules are those of the DA interfaces (opcda.h): arrays and strings handed out through a
// pointer-to-pointer are task memory the caller frees, VARIANTs inside them the caller clears;
// a call-back's arrays are the server's and valid for the call only.
#pragma once

#include "platform/com/filetime.h"
#include "platform/com/guid.h"
#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "runtimelib/opcda.h"

// --- Event types (bits; a filter takes any combination) ---
constexpr DWORD OPC_SIMPLE_EVENT = 0x0001;
// The three event-type bits combine into OPC_ALL_EVENTS, 0x0001 | 0x0002 | 0x0004 = 0x0007, so a
// filter holding this value takes simple, tracking and condition events alike.
constexpr DWORD OPC_TRACKING_EVENT = 0x0002;
constexpr DWORD OPC_CONDITION_EVENT = 0x0004;
constexpr DWORD OPC_ALL_EVENTS = OPC_SIMPLE_EVENT | OPC_TRACKING_EVENT | OPC_CONDITION_EVENT;

// --- Filter kinds a server offers (QueryAvailableFilters) ---
constexpr DWORD OPC_FILTER_BY_EVENT = 0x0001;
// A server reports the filter kinds it offers as one mask of these bits; one that filters by event
// type and by severity reports 0x0001 | 0x0004 = 0x0005.
constexpr DWORD OPC_FILTER_BY_CATEGORY = 0x0002;
constexpr DWORD OPC_FILTER_BY_SEVERITY = 0x0004;
constexpr DWORD OPC_FILTER_BY_AREA = 0x0008;
constexpr DWORD OPC_FILTER_BY_SOURCE = 0x0010;

// --- Condition state bits (ONEVENTSTRUCT::wNewState, OPCCONDITIONSTATE::wState) ---
constexpr WORD OPC_CONDITION_ENABLED = 0x0001;
// These bits share one WORD, so a condition that is enabled and active but not yet acknowledged
// holds 0x0001 | 0x0002 = 0x0003.
constexpr WORD OPC_CONDITION_ACTIVE = 0x0002;
constexpr WORD OPC_CONDITION_ACKED = 0x0004;

// --- What changed in a condition event (ONEVENTSTRUCT::wChangeMask) ---
constexpr WORD OPC_CHANGE_ACTIVE_STATE = 0x0001;
// One event may carry several of these bits; a condition that turned active and changed its
// message carries 0x0001 | 0x0040 = 0x0041.
constexpr WORD OPC_CHANGE_ACK_STATE = 0x0002;
constexpr WORD OPC_CHANGE_ENABLE_STATE = 0x0004;
constexpr WORD OPC_CHANGE_QUALITY = 0x0008;
constexpr WORD OPC_CHANGE_SEVERITY = 0x0010;
constexpr WORD OPC_CHANGE_SUBCONDITION = 0x0020;
constexpr WORD OPC_CHANGE_MESSAGE = 0x0040;
constexpr WORD OPC_CHANGE_ATTRIBUTE = 0x0080;

// The direction passed to IOPCEventAreaBrowser::ChangeBrowsePosition, with DWORD as its underlying
// type so that it has the width of the argument slot.
enum OPCAEBROWSEDIRECTION : DWORD { OPCAE_BROWSE_UP = 1, OPCAE_BROWSE_DOWN = 2, OPCAE_BROWSE_TO = 3 };
// The filter type of IOPCEventAreaBrowser::BrowseOPCAreas: list areas or list sources.
enum OPCAEBROWSETYPE : DWORD { OPC_AREA = 1, OPC_SOURCE = 2 };

// The values of OPCEVENTSERVERSTATUS::dwServerState; they start at 1, so a zero-filled status
// holds none of the named states.
enum OPCEVENTSERVERSTATE : DWORD {
  OPCAE_STATUS_RUNNING = 1,
  OPCAE_STATUS_FAILED = 2,
  OPCAE_STATUS_NOCONFIG = 3,
  OPCAE_STATUS_SUSPENDED = 4,
  OPCAE_STATUS_TEST = 5,
  OPCAE_STATUS_COMM_FAULT = 6,
};

// --- Records ---

// One event as the sink receives it.
struct ONEVENTSTRUCT {
  WORD wChangeMask;
  WORD wNewState;
  LPWSTR szSource;
  FILETIME ftTime;
  LPWSTR szMessage;
  DWORD dwEventType;
  DWORD dwEventCategory;
  DWORD dwSeverity;
  LPWSTR szConditionName;
  LPWSTR szSubconditionName;
  WORD wQuality;
  WORD wReserved;
  BOOL bAckRequired;
  FILETIME ftActiveTime;
  DWORD dwCookie;
  // dwNumEventAttrs is the number of entries in pEventAttributes.
  DWORD dwNumEventAttrs;
  VARIANT* pEventAttributes;
  LPWSTR szActorID;
};

// The record GetStatus returns through a pointer to a pointer, so it and its szVendorInfo string
// are the caller's to free.
struct OPCEVENTSERVERSTATUS {
  FILETIME ftStartTime;
  FILETIME ftCurrentTime;
  FILETIME ftLastUpdateTime;
  OPCEVENTSERVERSTATE dwServerState;
  WORD wMajorVersion;
  WORD wMinorVersion;
  WORD wBuildNumber;
  WORD wReserved;
  LPWSTR szVendorInfo;
};
using OPCAESERVERSTATUS = OPCEVENTSERVERSTATUS;

// The record GetConditionState returns for one source and condition name.
struct OPCCONDITIONSTATE {
  WORD wState;
  WORD wReserved1;
  LPWSTR szActiveSubCondition;
  LPWSTR szASCDefinition;
  DWORD dwASCSeverity;
  LPWSTR szASCDescription;
  WORD wQuality;
  WORD wReserved2;
  FILETIME ftLastAckTime;
  FILETIME ftSubCondLastActive;
  FILETIME ftCondLastActive;
  FILETIME ftCondLastInactive;
  LPWSTR szAcknowledgerID;
  LPWSTR szComment;
  // dwNumSCs is the length of each of the four arrays that follow; entry i of each describes the
  // same subcondition.
  DWORD dwNumSCs;
  LPWSTR* pszSCNames;
  LPWSTR* pszSCDefinitions;
  DWORD* pdwSCSeverities;
  LPWSTR* pszSCDescriptions;
  // dwNumEventAttrs matches the dwNumEventAttrs passed to GetConditionState; pEventAttributes and
  // pErrors each hold one entry for each attribute ID asked for there.
  DWORD dwNumEventAttrs;
  VARIANT* pEventAttributes;
  HRESULT* pErrors;
};

// --- Interfaces ---

struct IOPCEventServer : IUnknown {
  static constexpr IID kIID{0x65168851, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}};
  virtual HRESULT GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) = 0;
  // The server may change the requested buffer time and maximum size; the two revised outputs
  // report the values it put in force.
  virtual HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                          OPCHANDLE hClientSubscription, REFIID riid,
                                          LPUNKNOWN* ppUnk, DWORD* pdwRevisedBufferTime,
                                          DWORD* pdwRevisedMaxSize) = 0;
  virtual HRESULT QueryAvailableFilters(DWORD* pdwFilterMask) = 0;
  // The IDs and descriptions come back as two parallel arrays of *pdwCount entries each.
  virtual HRESULT QueryEventCategories(DWORD dwEventType, DWORD* pdwCount,
                                       DWORD** ppdwEventCategories,
                                       LPWSTR** ppszEventCategoryDescs) = 0;
  virtual HRESULT QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount,
                                      LPWSTR** ppszConditionNames) = 0;
  virtual HRESULT QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount,
                                         LPWSTR** ppszSubConditionNames) = 0;
  virtual HRESULT QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount,
                                        LPWSTR** ppszConditionNames) = 0;
  // IDs, descriptions and types are three parallel arrays of *pdwCount entries; index i of each
  // describes the same attribute.
  virtual HRESULT QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                       DWORD** ppdwAttrIDs, LPWSTR** ppszAttrDescs,
                                       VARTYPE** ppvtAttrTypes) = 0;
  // The dwCount attribute IDs in pdwAssocAttrIDs give three output arrays of dwCount entries each:
  // item ID, node name and CLSID for each attribute.
  virtual HRESULT TranslateToItemIDs(LPWSTR szSource, DWORD dwEventCategory,
                                     LPWSTR szConditionName, LPWSTR szSubconditionName,
                                     DWORD dwCount, DWORD* pdwAssocAttrIDs,
                                     LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames,
                                     CLSID** ppCLSIDs) = 0;
  virtual HRESULT GetConditionState(LPWSTR szSource, LPWSTR szConditionName,
                                    DWORD dwNumEventAttrs, DWORD* pdwAttributeIDs,
                                    OPCCONDITIONSTATE** ppConditionState) = 0;
  // These four calls return one result for the whole list; the versions in IOPCEventServer2 add a
  // per-entry error array.
  virtual HRESULT EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) = 0;
  virtual HRESULT EnableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) = 0;
  virtual HRESULT DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) = 0;
  virtual HRESULT DisableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) = 0;
  // pszSource, pszConditionName, pftActiveTime and pdwCookie are parallel arrays of dwCount
  // entries, and each entry names one condition to acknowledge; *ppErrors gets one result for each
  // entry.
  virtual HRESULT AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment,
                               LPWSTR* pszSource, LPWSTR* pszConditionName,
                               FILETIME* pftActiveTime, DWORD* pdwCookie,
                               HRESULT** ppErrors) = 0;
  virtual HRESULT CreateAreaBrowser(REFIID riid, LPUNKNOWN* ppUnk) = 0;
};

// Deriving from IOPCEventServer places these methods after every slot of the base; InterfaceBase
// names that base.
struct IOPCEventServer2 : IOPCEventServer {
  using InterfaceBase = IOPCEventServer;
  static constexpr IID kIID{0x71BBE88E, 0x9564, 0x4BCD, {0xBC, 0xFC, 0x71, 0xC5, 0x58, 0xD9, 0x4F, 0x2D}};
  virtual HRESULT EnableConditionByArea2(DWORD dwNumAreas, LPWSTR* pszAreas,
                                         HRESULT** ppErrors) = 0;
  virtual HRESULT EnableConditionBySource2(DWORD dwNumSources, LPWSTR* pszSources,
                                           HRESULT** ppErrors) = 0;
  virtual HRESULT DisableConditionByArea2(DWORD dwNumAreas, LPWSTR* pszAreas,
                                          HRESULT** ppErrors) = 0;
  virtual HRESULT DisableConditionBySource2(DWORD dwNumSources, LPWSTR* pszSources,
                                            HRESULT** ppErrors) = 0;
  // For each of the dwNumAreas areas, the call returns two flags, enabled and effectively enabled,
  // plus an error, each in its own array of the same length.
  virtual HRESULT GetEnableStateByArea(DWORD dwNumAreas, LPWSTR* pszAreas, BOOL** pbEnabled,
                                       BOOL** pbEffectivelyEnabled, HRESULT** ppErrors) = 0;
  virtual HRESULT GetEnableStateBySource(DWORD dwNumSources, LPWSTR* pszSources,
                                         BOOL** pbEnabled, BOOL** pbEffectivelyEnabled,
                                         HRESULT** ppErrors) = 0;
};

struct IOPCEventSubscriptionMgt : IUnknown {
  static constexpr IID kIID{0x65168855, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}};
  // Each list is passed as a count followed by its array, and dwLowSeverity to dwHighSeverity
  // bound the accepted severities; GetFilter hands the same lists back as task memory.
  virtual HRESULT SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories,
                            DWORD dwLowSeverity, DWORD dwHighSeverity, DWORD dwNumAreas,
                            LPWSTR* pszAreaList, DWORD dwNumSources, LPWSTR* pszSourceList) = 0;
  virtual HRESULT GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories,
                            DWORD** ppdwEventCategories, DWORD* pdwLowSeverity,
                            DWORD* pdwHighSeverity, DWORD* pdwNumAreas, LPWSTR** ppszAreaList,
                            DWORD* pdwNumSources, LPWSTR** ppszSourceList) = 0;
  virtual HRESULT SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount,
                                           DWORD* dwAttributeIDs) = 0;
  virtual HRESULT GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                        DWORD** ppdwAttributeIDs) = 0;
  // Refresh and CancelRefresh take the connection whose sink is to receive, or stop receiving, the
  // refresh events.
  virtual HRESULT Refresh(DWORD dwConnection) = 0;
  virtual HRESULT CancelRefresh(DWORD dwConnection) = 0;
  virtual HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                           OPCHANDLE* phClientSubscription) = 0;
  // SetState has the same revised outputs as CreateEventSubscription, reporting the buffer time
  // and maximum size actually in force.
  virtual HRESULT SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                           OPCHANDLE hClientSubscription, DWORD* pdwRevisedBufferTime,
                           DWORD* pdwRevisedMaxSize) = 0;
};

// Adds the keep-alive time after the slots of IOPCEventSubscriptionMgt; the revised output reports
// the time the server applies.
struct IOPCEventSubscriptionMgt2 : IOPCEventSubscriptionMgt {
  using InterfaceBase = IOPCEventSubscriptionMgt;
  static constexpr IID kIID{0x94C955DC, 0x3684, 0x4CCB, {0xAF, 0xAB, 0xF8, 0x98, 0xCE, 0x19, 0xAA, 0xC3}};
  virtual HRESULT SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime) = 0;
  virtual HRESULT GetKeepAlive(DWORD* pdwKeepAliveTime) = 0;
};

struct IOPCEventAreaBrowser : IUnknown {
  static constexpr IID kIID{0x65168857, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}};
  virtual HRESULT ChangeBrowsePosition(OPCAEBROWSEDIRECTION dwBrowseDirection,
                                       LPCWSTR szString) = 0;
  // The matching names come back as a string enumerator, not as an array.
  virtual HRESULT BrowseOPCAreas(OPCAEBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                 LPENUMSTRING* ppIEnumString) = 0;
  virtual HRESULT GetQualifiedAreaName(LPCWSTR szAreaName, LPWSTR* pszQualifiedAreaName) = 0;
  virtual HRESULT GetQualifiedSourceName(LPCWSTR szSourceName,
                                         LPWSTR* pszQualifiedSourceName) = 0;
};

// The client's call-back of an event subscription (its connection point).
struct IOPCEventSink : IUnknown {
  static constexpr IID kIID{0x6516885F, 0x5783, 0x11D1, {0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}};
  // Delivers dwCount events from pEvents; bRefresh marks events sent in answer to Refresh, and
  // bLastRefresh marks the final call of that refresh.
  virtual HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh, BOOL bLastRefresh,
                          DWORD dwCount, ONEVENTSTRUCT* pEvents) = 0;
};

// These constants alias each interface's kIID, so code that uses the conventional IID_ names and
// code that uses the member refer to the same value.
inline constexpr IID IID_IOPCEventServer = IOPCEventServer::kIID;
inline constexpr IID IID_IOPCEventServer2 = IOPCEventServer2::kIID;
inline constexpr IID IID_IOPCEventSubscriptionMgt = IOPCEventSubscriptionMgt::kIID;
inline constexpr IID IID_IOPCEventSubscriptionMgt2 = IOPCEventSubscriptionMgt2::kIID;
inline constexpr IID IID_IOPCEventAreaBrowser = IOPCEventAreaBrowser::kIID;
inline constexpr IID IID_IOPCEventSink = IOPCEventSink::kIID;

