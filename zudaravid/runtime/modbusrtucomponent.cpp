/*
 * Gives the engine's component the server's identity strings and makes the Modbus configuration
 * and scanner objects the engine asks for. It also reads the driver's single setting.
 */
#include "zudaravid/runtime/modbusrtucomponent.h"

#include "platform/com/taskmem.h"
#include "zudaravid/runtime/modbusrtuconfiguration.h"
#include "zudaravid/runtime/modbusrtuscanner.h"
#include "zudaravid/runtime/modbusrtutiming.h"

HRESULT CZudaraVidComponent::GetCompanyName(WString* name) {
  if (name == nullptr) return E_POINTER;
  return TryAllocate([&] { *name = u"Orvane"; });
}

HRESULT CZudaraVidComponent::GetDescription(WString* description) {
  if (description == nullptr) return E_POINTER;
  return TryAllocate([&] { *description = u"ZudaraVid DA and ZudaraVid AE"; });
}

HRESULT CZudaraVidComponent::GetProductName(WString* name) {
  if (name == nullptr) return E_POINTER;
  return TryAllocate([&] { *name = u"ZudaraVid"; });
}

// Detach passes the new object's one reference to the caller. On failure the method returns before
// *configuration is written.
HRESULT CZudaraVidComponent::CreateConfiguration(IOPCTKConfiguration** configuration) {
  ComPtr<CZudaraVidConfiguration> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  *configuration = static_cast<IOPCTKConfiguration*>(created.Detach());
  return S_OK;
}

HRESULT CZudaraVidComponent::CreateScanner(IOPCTKScanner** scanner) {
  ComPtr<CZudaraVidScanner> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  *scanner = static_cast<IOPCTKScanner*>(created.Detach());
  return S_OK;
}

// The read's result is discarded, so this always returns S_OK. milliseconds starts at the default,
// which is the value passed on when the read writes nothing.
HRESULT CZudaraVidComponent::ReadDriverSettings() {
  DWORD milliseconds = kDefaultMinimumRTUFrameTimeout;
  (void)ReadSettingDWORD(u"MinimumRTUFrameTimeout", &milliseconds);
  SetMinimumRTUFrameTimeout(milliseconds);
  return S_OK;
}
