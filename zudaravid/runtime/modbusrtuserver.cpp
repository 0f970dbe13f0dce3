/*
 * Hands out the one component object that the process shares among its DA servers. The first
 * request with the right class ID creates it under a function-local mutex and keeps it in a
 * heap-held ComPtr; each later request adds a reference to the same object. The server's two
 * overrides report that ID and forward to this function.
 */
#include "zudaravid/runtime/modbusrtuserver.h"

#include <mutex>

#include "zudaravid/runtime/modbusrtucomponent.h"

HRESULT RequestZudaraVidComponent(REFCLSID id, IOPCTKComponent** component) {
  if (component == nullptr) return E_POINTER;
  *component = nullptr;
  if (id != CLSID_ZudaraVidComponent) return E_INVALIDARG;
  // The process keeps its component for its whole life (it stops with its last lock).
  static std::mutex s_Mutex;
  static ComPtr<CZudaraVidComponent>* s_Component = nullptr;
  std::lock_guard lock(s_Mutex);
  if (s_Component == nullptr) {
    ComPtr<CZudaraVidComponent> created;
    const HRESULT hr = CreateComObject(&created);
    if (FAILED(hr)) return hr;
    s_Component = new (std::nothrow) ComPtr<CZudaraVidComponent>(std::move(created));
    // After either failure s_Component stays null, so the next request tries again.
    if (s_Component == nullptr) return E_OUTOFMEMORY;
  }
  *component = s_Component->Get();
  (*component)->AddRef();
  return S_OK;
}

HRESULT CZudaraVidServer::GetComponentID(CLSID* id) {
  if (id == nullptr) return E_POINTER;
  *id = CLSID_ZudaraVidComponent;
  return S_OK;
}

HRESULT CZudaraVidServer::RequestComponent(REFCLSID id, IOPCTKComponent** component) {
  return RequestZudaraVidComponent(id, component);
}
