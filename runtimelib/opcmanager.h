// The manager ("ZudaraVid OPC Administrator"): one object per process through which an
// administrator keeps the engine running without clients and reaches the component.
//
// IOPCTKManager
// - HoldDA, HoldAE: while set, the manager holds a lock of the DA (resp. AE) subcomponent, so
//   the component runs and the engine keeps its tags without any client. Setting the value the
//   property has already does nothing; clearing it gives the lock back. While either is set the
//   manager also keeps itself alive (ReleaseHolds ends that, for the process's end).
// - GetComponentManager: the component's administration interface (IOPCTKComponentManager).
// - GetDAComponentManager, GetAEComponentManager: the subcomponents have no administration
//   interface of their own; both answer E_NOTIMPL.
//
// IOPCTKComponentManager (over the component's IOPCTKComponent)
// - GetServerStatus, GetApplicationName (the product name), GetCompanyName, the counters
//   (Counter, ClearCounters, CountersClearedDateTime), BandWidth: the component's.
// - ShutdownOPCServerRequest: asks every connected DA client to disconnect, with the reason.
// - ConfigurationChanged: checks the configuration database now and applies what changed (the
//   periodic update's work); S_FALSE when nothing changed.
// - ClearCounters2: as ClearCounters. ClearTagPerformanceCounts: the engine keeps no per-tag
//   performance counts; S_FALSE.
//
// Threads: any; the holds are changed under the manager's own lock, which is taken before the
// component's (docs/engineering.md, row C0): the component never calls the manager.
#pragma once

#include <mutex>

#include "platform/com/bstr.h"
#include "platform/com/filetime.h"
#include "platform/com/unknown.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcsubcomponent.h"

struct IOPCTKComponentManager : IUnknown {
  static constexpr IID kIID{
      0x878766ec, 0x2763, 0x46cb, {0x90, 0x43, 0x2a, 0xe9, 0x26, 0xf9, 0x84, 0x7d}};
  // As IOPCTKComponent::GetServerStatus; every pointer must be given (E_INVALIDARG). The vendor
  // text is a new BSTR.
  virtual HRESULT GetServerStatus(FILETIME* startTime, FILETIME* currentTime,
                                  FILETIME* lastUpdateTime, DWORD* serverState,
                                  DWORD* groupCount, DWORD* bandWidth, WORD* majorVersion,
                                  WORD* minorVersion, WORD* buildNumber, BSTR* vendorInfo) = 0;
  virtual HRESULT ShutdownOPCServerRequest(LPCWSTR reason) = 0;
  virtual HRESULT ConfigurationChanged() = 0;
  virtual HRESULT GetApplicationName(BSTR* name) = 0;
  virtual HRESULT GetCompanyName(BSTR* name) = 0;
  virtual HRESULT ClearCounters() = 0;
  virtual HRESULT ClearCounters2() = 0;
  virtual HRESULT ClearTagPerformanceCounts() = 0;
  virtual HRESULT get_Counter(DWORD id, LONG* value) = 0;
  virtual HRESULT get_CountersClearedDateTime(FILETIME* time) = 0;
  virtual HRESULT get_BandWidth(DWORD* bandWidth) = 0;
};

struct IOPCTKManager : IUnknown {
  static constexpr IID kIID{
      0x7a4a4475, 0xe7d8, 0x4527, {0xaf, 0x89, 0xda, 0xae, 0x57, 0xe2, 0x9c, 0x08}};
  virtual HRESULT get_HoldDA(VARIANT_BOOL* hold) = 0;
  // A failure to lock the subcomponent (the component cannot start) is answered and leaves the
  // property clear.
  virtual HRESULT put_HoldDA(VARIANT_BOOL hold) = 0;
  virtual HRESULT get_HoldAE(VARIANT_BOOL* hold) = 0;
  virtual HRESULT put_HoldAE(VARIANT_BOOL hold) = 0;
  virtual HRESULT GetComponentManager(IOPCTKComponentManager** manager) = 0;
  virtual HRESULT GetDAComponentManager(IUnknown** manager) = 0;
  virtual HRESULT GetAEComponentManager(IUnknown** manager) = 0;
};

class COPCManager : public ComObject<IOPCTKManager> {
 public:
  explicit COPCManager(IOPCTKComponent* component) : m_Component(component) {}

  HRESULT get_HoldDA(VARIANT_BOOL* hold) override;
  HRESULT put_HoldDA(VARIANT_BOOL hold) override;
  HRESULT get_HoldAE(VARIANT_BOOL* hold) override;
  HRESULT put_HoldAE(VARIANT_BOOL hold) override;
  HRESULT GetComponentManager(IOPCTKComponentManager** manager) override;
  HRESULT GetDAComponentManager(IUnknown** manager) override;
  HRESULT GetAEComponentManager(IUnknown** manager) override;

  // Clears both holds (the process is ending).
  void ReleaseHolds();

 private:
  HRESULT GetHold(DWORD id, VARIANT_BOOL* hold);
  HRESULT SetHold(DWORD id, VARIANT_BOOL hold);

  const ComPtr<IOPCTKComponent> m_Component;
  std::mutex m_Lock;  // guards the members below
  ComPtr<IOPCTKSubcomponent> m_HeldDA;
  ComPtr<IOPCTKSubcomponent> m_HeldAE;
  ComPtr<IOPCTKManager> m_Self;  // while a hold is set
};

// The component's administration interface over `component` (a new object per call).
HRESULT CreateComponentManager(IOPCTKComponent* component, IOPCTKComponentManager** manager);
