// CZudaraVidEventServer: the event server of the Modbus server, what a client creates by the
// ProgID "Orvane.ZudaraVidAE.1". It is the engine's event server over the process's one
// CZudaraVidComponent (the DA server's).
#pragma once

#include "runtimelib/opcaeserver.h"

class CZudaraVidEventServer : public COPCEventServer {
 protected:
  HRESULT GetComponentID(CLSID* id) override;
  HRESULT RequestComponent(REFCLSID id, IOPCTKComponent** component) override;
};
