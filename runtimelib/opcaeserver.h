// COPCEventServer: the OPC AE event server a client creates. It locks the AE subcomponent for its
// life (which starts the alarm groups with the first lock), publishes the event categories, makes
// event subscriptions, answers questions about conditions and their state, enables and disables
// conditions by source and area, takes acknowledgements, and hands out area browsers
// (COPCEventAreaBrowser). IOPCCommon answers the event server's texts (0xC0040203 is an unknown
// area name here).
//
// Every interface method counts its call ("OPCEventServer_<interface>_<method>"), clears its
// out-pointers and checks its arguments in the order of its parameters; a NULL out-pointer is
// E_INVALIDARG with the trace "<interface>::<method>: unexpected NULL argument". Arrays handed
// out are task memory; on a failure nothing stays allocated.
//
// The server keeps no state of its own beyond the locale, client name and its shutdown advises:
// conditions, alarm items and subscriptions are the event engine's (opcaeengine.h), shared by
// every event server of the process. No lock of the server is held while the engine is called.
#pragma once

#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcae.h"
#include "runtimelib/opcaeengine.h"
#include "runtimelib/opccommon.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcconnectionpoint.h"

class COPCEventServer
    : public ComObject<IOPCEventServer2, COPCCommon, IConnectionPointContainer> {
 public:
  COPCEventServer();
  ~COPCEventServer() override;

  HRESULT FinalConstruct();
  COPCEventEngine* Engine() { return m_Engine; }

  // IOPCEventServer
  HRESULT GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) override;
  HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                  OPCHANDLE hClientSubscription, REFIID riid, LPUNKNOWN* ppUnk,
                                  DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) override;
  HRESULT QueryAvailableFilters(DWORD* pdwFilterMask) override;
  HRESULT QueryEventCategories(DWORD dwEventType, DWORD* pdwCount, DWORD** ppdwEventCategories,
                               LPWSTR** ppszEventCategoryDescs) override;
  HRESULT QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount,
                              LPWSTR** ppszConditionNames) override;
  HRESULT QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount,
                                 LPWSTR** ppszSubConditionNames) override;
  HRESULT QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount,
                                LPWSTR** ppszConditionNames) override;
  HRESULT QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttrIDs,
                               LPWSTR** ppszAttrDescs, VARTYPE** ppvtAttrTypes) override;
  HRESULT TranslateToItemIDs(LPWSTR szSource, DWORD dwEventCategory, LPWSTR szConditionName,
                             LPWSTR szSubconditionName, DWORD dwCount, DWORD* pdwAssocAttrIDs,
                             LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames,
                             CLSID** ppCLSIDs) override;
  HRESULT GetConditionState(LPWSTR szSource, LPWSTR szConditionName, DWORD dwNumEventAttrs,
                            DWORD* pdwAttributeIDs,
                            OPCCONDITIONSTATE** ppConditionState) override;
  HRESULT EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override;
  HRESULT EnableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) override;
  HRESULT DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override;
  HRESULT DisableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) override;
  HRESULT AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment,
                       LPWSTR* pszSource, LPWSTR* pszConditionName, FILETIME* pftActiveTime,
                       DWORD* pdwCookie, HRESULT** ppErrors) override;
  HRESULT CreateAreaBrowser(REFIID riid, LPUNKNOWN* ppUnk) override;

  // IOPCEventServer2
  HRESULT EnableConditionByArea2(DWORD dwNumAreas, LPWSTR* pszAreas,
                                 HRESULT** ppErrors) override;
  HRESULT EnableConditionBySource2(DWORD dwNumSources, LPWSTR* pszSources,
                                   HRESULT** ppErrors) override;
  HRESULT DisableConditionByArea2(DWORD dwNumAreas, LPWSTR* pszAreas,
                                  HRESULT** ppErrors) override;
  HRESULT DisableConditionBySource2(DWORD dwNumSources, LPWSTR* pszSources,
                                    HRESULT** ppErrors) override;
  HRESULT GetEnableStateByArea(DWORD dwNumAreas, LPWSTR* pszAreas, BOOL** pbEnabled,
                               BOOL** pbEffectivelyEnabled, HRESULT** ppErrors) override;
  HRESULT GetEnableStateBySource(DWORD dwNumSources, LPWSTR* pszSources, BOOL** pbEnabled,
                                 BOOL** pbEffectivelyEnabled, HRESULT** ppErrors) override;

  // IConnectionPointContainer: one connection point, IOPCShutdown.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

 protected:
  // The ID of the component this server serves, and the process's component of that ID (a new
  // reference).
  virtual HRESULT GetComponentID(CLSID* id) = 0;
  virtual HRESULT RequestComponent(REFCLSID id, IOPCTKComponent** component) = 0;

 private:
  // The items of each name (areas or sources), or the failure of the first unknown name.
  HRESULT ItemsOf(bool areas, DWORD count, LPWSTR* names,
                  std::vector<std::vector<COPCAlarmItemPtr>>* items);
  // The Enable/Disable calls: `perItem` answers per-item errors (the 2 forms), otherwise any
  // unknown name refuses the whole call.
  HRESULT ChangeEnable(bool areas, BOOL enable, DWORD count, LPWSTR* names, HRESULT** errors);
  HRESULT GetEnableState(bool areas, DWORD count, LPWSTR* names, BOOL** enabled,
                         BOOL** effectivelyEnabled, HRESULT** errors);

  COPCConnectionPoint<IOPCShutdown> m_Shutdown;
  ComPtr<IOPCTKComponent> m_LockedComponent;  // holds the AE lock while set
  COPCEventEngine* m_Engine = nullptr;        // the locked subcomponent's
  bool m_ModuleLocked = false;
};

// The area browser: a position in the areas (the root: ""), the child areas and sources of the
// position. Its browse position is guarded by m_Lock.
class COPCEventAreaBrowser : public ComObject<IOPCEventAreaBrowser> {
 public:
  // `server` is held for the browser's life.
  COPCEventAreaBrowser(IUnknown* server, COPCEventEngine* engine);

  HRESULT ChangeBrowsePosition(OPCAEBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
  HRESULT BrowseOPCAreas(OPCAEBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                         LPENUMSTRING* ppIEnumString) override;
  HRESULT GetQualifiedAreaName(LPCWSTR szAreaName, LPWSTR* pszQualifiedAreaName) override;
  HRESULT GetQualifiedSourceName(LPCWSTR szSourceName, LPWSTR* pszQualifiedSourceName) override;

 private:
  WString Position();
  WString Qualified(WStringView name);

  const ComPtr<IUnknown> m_Server;
  COPCEventEngine* const m_Engine;
  CCriticalSection m_Lock;
  WString m_Position;  // guarded by m_Lock
};
