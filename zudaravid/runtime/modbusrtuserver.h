// CZudaraVidServer: the DA server object of the Modbus server, what a client creates by the
// ProgID "Orvane.ZudaraVidDA.3". It is the engine's client server (COPCServer) over the process's
// one CZudaraVidComponent, which the first server's request makes and the process keeps.
#pragma once

#include "platform/com/guid.h"
#include "runtimelib/opcdaserver.h"

// The class ID of the DA server object and the ID of its component.
inline constexpr CLSID CLSID_ZudaraVidServer{
    0x6f0d2c41, 0x3b7e, 0x4a58, {0x9e, 0x21, 0x47, 0xd3, 0x8a, 0x05, 0xc6, 0x1b}};
inline constexpr CLSID CLSID_ZudaraVidComponent{
    0x2c9b7e15, 0x84f0, 0x4d6a, {0xb3, 0x5e, 0x0a, 0x71, 0xf6, 0x28, 0xd9, 0x43}};

// The process's component (a new reference), made on the first request. E_INVALIDARG for
// another ID.
HRESULT RequestZudaraVidComponent(REFCLSID id, IOPCTKComponent** component);

class CZudaraVidServer : public COPCServer {
 protected:
  HRESULT GetComponentID(CLSID* id) override;
  HRESULT RequestComponent(REFCLSID id, IOPCTKComponent** component) override;
};
