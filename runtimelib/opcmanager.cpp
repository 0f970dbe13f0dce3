/*
 * Implements the process's manager object and the component administration object it hands out.
 * COPCComponentManager wraps one IOPCTKComponent and forwards each administration call to it,
 * turning the component's WString results into BSTRs the caller owns. COPCManager keeps an
 * optional lock on the DA and AE subcomponents under m_Lock. While either lock is held it also
 * keeps a reference to itself, so a set hold keeps both the component and the manager alive until
 * the hold is cleared or ReleaseHolds runs.
 */
#include "runtimelib/opcmanager.h"

#include "platform/trace/trace.h"
#include "runtimelib/opcsubcomponent.h"

namespace {

// Copies exactly text.size() characters, so the BSTR's length prefix matches the WString. The
// caller owns the result, and a failed allocation leaves *out null and answers E_OUTOFMEMORY.
HRESULT NewBStr(const WString& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

class COPCComponentManager : public ComObject<IOPCTKComponentManager> {
 public:
  explicit COPCComponentManager(IOPCTKComponent* component) : m_Component(component) {}

  HRESULT GetServerStatus(FILETIME* startTime, FILETIME* currentTime, FILETIME* lastUpdateTime,
                          DWORD* serverState, DWORD* groupCount, DWORD* bandWidth,
                          WORD* majorVersion, WORD* minorVersion, WORD* buildNumber,
                          BSTR* vendorInfo) override {
    // Only the vendor out pointer is checked here; the others go straight to the component.
    // *vendorInfo is cleared first so that any failure below leaves no stale pointer behind.
    if (vendorInfo == nullptr) return E_INVALIDARG;
    *vendorInfo = nullptr;
    WString vendor;
    const HRESULT hr = m_Component->GetServerStatus(startTime, currentTime, lastUpdateTime,
                                                    serverState, groupCount, bandWidth,
                                                    majorVersion, minorVersion, buildNumber,
                                                    &vendor);
    if (FAILED(hr)) return hr;
    return NewBStr(vendor, vendorInfo);
  }
  HRESULT ShutdownOPCServerRequest(LPCWSTR reason) override {
    return m_Component->ShutdownRequest(WideView(reason));
  }
  HRESULT ConfigurationChanged() override { return m_Component->Update(); }
  HRESULT GetApplicationName(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    WString text;
    const HRESULT hr = m_Component->GetProductName(&text);
    return FAILED(hr) ? hr : NewBStr(text, name);
  }
  HRESULT GetCompanyName(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    WString text;
    const HRESULT hr = m_Component->GetCompanyName(&text);
    return FAILED(hr) ? hr : NewBStr(text, name);
  }
  HRESULT ClearCounters() override { return m_Component->ClearCounters(); }
  // Forwards to the same component call as ClearCounters.
  HRESULT ClearCounters2() override { return m_Component->ClearCounters(); }
  // S_FALSE reports success with nothing done, and no component call is made.
  HRESULT ClearTagPerformanceCounts() override { return S_FALSE; }
  HRESULT get_Counter(DWORD id, LONG* value) override {
    if (value == nullptr) return E_POINTER;
    return m_Component->GetCounter(id, value);
  }
  HRESULT get_CountersClearedDateTime(FILETIME* time) override {
    if (time == nullptr) return E_POINTER;
    return m_Component->GetCountersClearedTime(time);
  }
  HRESULT get_BandWidth(DWORD* bandWidth) override {
    if (bandWidth == nullptr) return E_POINTER;
    return m_Component->GetBandWidth(bandWidth);
  }

 private:
  const ComPtr<IOPCTKComponent> m_Component;
};

}  // namespace

// *manager is cleared before the component is checked, so every failure leaves it null. On success
// the caller receives the one reference that Detach hands over, and each call builds a new object.
HRESULT CreateComponentManager(IOPCTKComponent* component, IOPCTKComponentManager** manager) {
  if (manager == nullptr) return E_POINTER;
  *manager = nullptr;
  if (component == nullptr) return E_INVALIDARG;
  ComPtr<COPCComponentManager> object;
  const HRESULT hr = CreateComObject(&object, component);
  if (FAILED(hr)) return hr;
  *manager = object.Detach();
  return S_OK;
}

HRESULT COPCManager::GetHold(DWORD id, VARIANT_BOOL* hold) {
  if (hold == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(m_Lock);
  // Any id other than OPCTK_SUBCOMPID_DA reads the AE hold. Reading under m_Lock means a hold
  // shows as set only once SetHold has stored it.
  const bool held = id == OPCTK_SUBCOMPID_DA ? bool(m_HeldDA) : bool(m_HeldAE);
  *hold = held ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Any nonzero VARIANT_BOOL means set. Setting locks the subcomponent through the component and
// keeps the returned interface; clearing drops the interface and unlocks. For example, setting DA
// while AE is clear stores the lock and takes m_Self. Clearing DA afterwards releases both, but
// clearing it while AE is still held keeps m_Self.
HRESULT COPCManager::SetHold(DWORD id, VARIANT_BOOL hold) {
  if (!m_Component) return E_UNEXPECTED;
  std::lock_guard<std::mutex> lock(m_Lock);
  ComPtr<IOPCTKSubcomponent>& held = id == OPCTK_SUBCOMPID_DA ? m_HeldDA : m_HeldAE;
  // A request for the state already in place returns S_OK without touching the component, so
  // repeated sets never lock twice.
  if ((hold != VARIANT_FALSE) == bool(held)) return S_OK;
  if (hold != VARIANT_FALSE) {
    ComPtr<IOPCTKSubcomponent> subcomponent;
    const HRESULT hr = m_Component->LockSubcomponent(id, subcomponent.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
      ZV_TRACE_HR(0, hr, "COPCManager: the hold of subcomponent %u failed", id);
      return hr;
    }
    // The interface is stored only after a successful lock, so a failed lock leaves the property
    // clear.
    held = std::move(subcomponent);
    // The self-reference keeps the manager, and with it the held locks, alive after every client
    // has released it.
    if (!m_Self) m_Self = this;
  } else {
    // The stored interface is released before the unlock call. An unlock failure is only traced,
    // and the property still reads clear.
    held = nullptr;
    const HRESULT hr = m_Component->UnlockSubcomponent(id);
    if (FAILED(hr)) ZV_TRACE_HR(0, hr, "COPCManager: the release of subcomponent %u failed", id);
  }
  // The caller holds a reference of its own, so this is never the last one.
  if (!m_HeldDA && !m_HeldAE) m_Self = nullptr;
  return S_OK;
}

HRESULT COPCManager::get_HoldDA(VARIANT_BOOL* hold) { return GetHold(OPCTK_SUBCOMPID_DA, hold); }
HRESULT COPCManager::put_HoldDA(VARIANT_BOOL hold) { return SetHold(OPCTK_SUBCOMPID_DA, hold); }
HRESULT COPCManager::get_HoldAE(VARIANT_BOOL* hold) { return GetHold(OPCTK_SUBCOMPID_AE, hold); }
HRESULT COPCManager::put_HoldAE(VARIANT_BOOL hold) { return SetHold(OPCTK_SUBCOMPID_AE, hold); }

HRESULT COPCManager::GetComponentManager(IOPCTKComponentManager** manager) {
  return CreateComponentManager(m_Component.Get(), manager);
}

HRESULT COPCManager::GetDAComponentManager(IUnknown** manager) {
  if (manager != nullptr) *manager = nullptr;
  return E_NOTIMPL;
}

HRESULT COPCManager::GetAEComponentManager(IUnknown** manager) {
  if (manager != nullptr) *manager = nullptr;
  return E_NOTIMPL;
}

// The results are ignored. Once the second hold is cleared, m_Self is released too.
void COPCManager::ReleaseHolds() {
  (void)SetHold(OPCTK_SUBCOMPID_DA, VARIANT_FALSE);
  (void)SetHold(OPCTK_SUBCOMPID_AE, VARIANT_FALSE);
}
