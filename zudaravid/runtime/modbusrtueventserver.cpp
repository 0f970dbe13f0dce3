/*
 * Ties the engine's event server to the Modbus component by naming its class ID and obtaining it
 * through RequestZudaraVidComponent.
 */
#include "zudaravid/runtime/modbusrtueventserver.h"

#include "zudaravid/runtime/modbusrtuserver.h"

HRESULT CZudaraVidEventServer::GetComponentID(CLSID* id) {
  if (id == nullptr) return E_POINTER;
  *id = CLSID_ZudaraVidComponent;
  return S_OK;
}

HRESULT CZudaraVidEventServer::RequestComponent(REFCLSID id, IOPCTKComponent** component) {
  return RequestZudaraVidComponent(id, component);
}
