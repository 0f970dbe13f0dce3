// The server process's module: its classes and their registration, the one component, and the
// class objects it serves through the object broker.
//
// Classes (one AppID, so one process serves them all):
//   DA server  "Orvane.ZudaraVidDA.3"        / "Orvane.ZudaraVidDA"        a new server per request
//              (CZudaraVidServer)
//   AE server  "Orvane.ZudaraVidAE.1"        / "Orvane.ZudaraVidAE"        a new server per request
//   manager    "Orvane.ZudaraVid.Manager.3"  / "Orvane.ZudaraVid.Manager"  one object for all
//
// Registration applies four scripts (DA, AE, manager, AppID) and the component categories to the
// classes root (HKEY_CLASSES_ROOT, or HKEY_CURRENT_USER\Software\Classes for one user), with
// "%MODULE%" standing for the program's path; a registration that fails part way removes what it
// wrote before it answers the failure.
//
// Serving: the module holds the process's one component (the one the DA servers lock) from the
// start to the end. Every DA server a client holds and every group of one (a client may keep a
// group after it released its server), and the manager while a client holds it or a hold is
// set, is a lock on the module. SIGTERM and SIGINT send "Service being stopped" to
// every connected DA client (the component's ShutdownRequest) before the clients are given
// their few seconds to let go.
#pragma once

#include <string>

#include "platform/broker/moduleexe.h"
#include "platform/com/guid.h"
#include "zudaravid/runtime/modbusrtuserver.h"

// The DA server's class is CLSID_ZudaraVidServer (modbusrtuserver.h).
constexpr CLSID CLSID_ZudaraVidAE{
    0xb6d2ea9a, 0x2672, 0x49ab, {0xa1, 0x24, 0x25, 0x99, 0x93, 0xac, 0xd1, 0x34}};
constexpr CLSID CLSID_ZudaraVidManager{
    0x696f514c, 0x4711, 0x468c, {0xb1, 0x9e, 0x41, 0xd3, 0x6e, 0x44, 0x00, 0xf5}};
constexpr GUID APPID_ZudaraVid{
    0x36827a40, 0x4c44, 0x4356, {0x95, 0xb3, 0x6b, 0x15, 0x8c, 0xfe, 0x6f, 0x17}};

// The component categories of OPC servers (their published values).
constexpr CATID CATID_OPCDAServer10{
    0x63d5f430, 0xcfe4, 0x11d1, {0xb2, 0xc8, 0x00, 0x60, 0x08, 0x3b, 0xa1, 0xfb}};
constexpr CATID CATID_OPCDAServer20{
    0x63d5f432, 0xcfe4, 0x11d1, {0xb2, 0xc8, 0x00, 0x60, 0x08, 0x3b, 0xa1, 0xfb}};
constexpr CATID CATID_OPCDAServer30{
    0xcc603642, 0x66d7, 0x48f1, {0xb6, 0x9a, 0xb6, 0x25, 0xe7, 0x36, 0x52, 0xd7}};
constexpr CATID CATID_OPCAEServer10{
    0x58e13251, 0xac87, 0x11d1, {0x84, 0xd5, 0x00, 0x60, 0x8c, 0xb8, 0xa7, 0xe9}};

struct IOPCTKComponent;

// Registers with the broker every interface the server's clients use (the OPC DA interfaces and
// the manager's): in the server, and in each client process.
void RegisterZudaraVidBrokerInterfaces();

class CZudaraVidModule : public CVirtualModuleExeBase {
 public:
  CZudaraVidModule();
  ~CZudaraVidModule() override;

  // The module of the process (null before one is made and after it goes).
  static CZudaraVidModule* Instance();

  // "RegServer"/"RegServerPerUser" and "UnregServer"/"UnregServerPerUser". `modulePath` is the
  // program's absolute path, written as every class's LocalServer32.
  [[nodiscard]] HRESULT RegisterServer(bool perUser, const std::string& modulePath);
  [[nodiscard]] HRESULT UnregisterServer(bool perUser);

  // Serves the three classes until the module ends (moduleexe.h). `service`: the system
  // service (its folder, no exit for want of clients).
  [[nodiscard]] HRESULT RunServer(bool service);

 protected:
  void OnStopRequest() override;

 private:
  HRESULT CreateComponent();
  std::vector<BrokerClass> ClassObjects();

  ComPtr<IOPCTKComponent> m_Component;
  struct ManagerSlot;
  std::unique_ptr<ManagerSlot> m_Manager;
};
