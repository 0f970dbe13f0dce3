// The client program of the process tests: a client of zudaravid-server in a process of its own,
// as an operator display would be. It reads commands from stdin, one per line, and answers each
// with one line on stdout; end of input releases everything and exits 0.
//
//   process_client [--as-nobody] PROGID
//       creates an object of PROGID (starting the server when needed) and prints
//       "created 0x%08x" with the result. With --as-nobody it first becomes the user nobody
//       (the test runs as root) and also prints "connect N" before: the errno of a plain
//       connect to the server's socket (0 when the socket let it in).
//   Commands: "release" (prints "released"), "holdda" / "unholdda" (the manager's HoldDA;
//   prints "holdda 0x%08x"), "application" (the manager's component manager's application
//   name: "application NAME", or "application 0x%08x" on failure), "shutdownsink" (a DA server's IOPCShutdown connection point gets
//   a sink; prints "advised 0x%08x", and "shutdown REASON" when the server calls it),
//   "addgroup" (a DA server's AddGroup; the client keeps the group, also past "release";
//   prints "group 0x%08x"), "groupstate" (the kept group's GetState: "groupstate 0x%08x"),
//   "releasegroup" (prints "group released").
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/broker/activation.h"
#include "platform/com/bstr.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcda.h"
#include "runtimelib/opcmanager.h"
#include "zudaravid/runtime/modbusrtulocalserver.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(hr));
  return text;
}

bool BecomeNobody() {
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNoGroup = 65534;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNoGroup) == 0 && ::setuid(kNobody) == 0;
}

// errno of a plain connect to the server's socket, 0 when it connected.
int PlainConnect() {
  const std::string path = ServerSocketPath(ClientRuntimeFolder(APPID_ZudaraVid), APPID_ZudaraVid);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int error = rc == 0 ? 0 : errno;
  ::close(s);
  return error;
}

class CShutdownSink : public ComObject<IOPCShutdown> {
 public:
  HRESULT ShutdownRequest(LPCWSTR reason) override {
    Say("shutdown " + WideToUtf8(WideView(reason)));
    return S_OK;
  }
};

HRESULT AdviseShutdownSink(IUnknown* server, DWORD* cookie) {
  ComPtr<IConnectionPointContainer> container;
  HRESULT hr = server == nullptr ? E_POINTER
                                 : server->QueryInterface(IConnectionPointContainer::kIID,
                                                          container.ReleaseAndGetVoidAddressOf());
  ComPtr<IConnectionPoint> point;
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(IOPCShutdown::kIID, point.ReleaseAndGetAddressOf());
  ComPtr<CShutdownSink> sink;
  if (SUCCEEDED(hr)) hr = CreateComObject(&sink);
  if (SUCCEEDED(hr)) hr = point->Advise(sink->GetUnknown(), cookie);
  return hr;
}

}  // namespace

int main(int argc, char** argv) {
  RegisterTraceSource(u"ZudaraVid", 0, MakeStderrTraceSink());
  RegisterZudaraVidBrokerInterfaces();
  int at = 1;
  if (at < argc && std::strcmp(argv[at], "--as-nobody") == 0) {
    if (!BecomeNobody()) {
      std::perror("process_client: cannot become nobody");
      return 2;
    }
    Say("connect " + std::to_string(PlainConnect()));
    ++at;
  }
  if (at >= argc) {
    std::fprintf(stderr, "usage: process_client [--as-nobody] PROGID\n");
    return 2;
  }
  CLSID clsid;
  HRESULT hr = BrokerCLSIDFromProgID(Utf8ToWide(argv[at]), &clsid);
  ComPtr<IUnknown> object;
  if (SUCCEEDED(hr)) {
    hr = BrokerCoCreateInstance(clsid, IID_IUnknown, object.ReleaseAndGetVoidAddressOf());
  }
  Say("created " + Hex(hr));
  ComPtr<IOPCGroupStateMgt> group;
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "release") {
      object = nullptr;
      Say("released");
    } else if (command == "holdda" || command == "unholdda") {
      ComPtr<IOPCTKManager> manager;
      hr = object ? object->QueryInterface(IOPCTKManager::kIID, manager.ReleaseAndGetVoidAddressOf())
                  : E_POINTER;
      if (SUCCEEDED(hr)) hr = manager->put_HoldDA(command == "holdda" ? VARIANT_TRUE : VARIANT_FALSE);
      Say("holdda " + Hex(hr));
    } else if (command == "application") {
      ComPtr<IOPCTKManager> manager;
      ComPtr<IOPCTKComponentManager> administration;
      BSTR name = nullptr;
      hr = object ? object->QueryInterface(IOPCTKManager::kIID, manager.ReleaseAndGetVoidAddressOf())
                  : E_POINTER;
      if (SUCCEEDED(hr)) hr = manager->GetComponentManager(administration.ReleaseAndGetAddressOf());
      if (SUCCEEDED(hr)) hr = administration->GetApplicationName(&name);
      Say("application " + (SUCCEEDED(hr) ? WideToUtf8(BStrView(name)) : Hex(hr)));
      SysFreeString(name);
    } else if (command == "shutdownsink") {
      DWORD cookie = 0;
      Say("advised " + Hex(AdviseShutdownSink(object.Get(), &cookie)));
    } else if (command == "addgroup") {
      ComPtr<IOPCServer> server;
      hr = object ? object->QueryInterface(IOPCServer::kIID, server.ReleaseAndGetVoidAddressOf())
                  : E_POINTER;
      OPCHANDLE handle = 0;
      DWORD revised = 0;
      if (SUCCEEDED(hr)) {
        hr = server->AddGroup(u"Kept", TRUE, 1000, 1, nullptr, nullptr, 0, &handle, &revised,
                              IOPCGroupStateMgt::kIID,
                              reinterpret_cast<IUnknown**>(group.ReleaseAndGetAddressOf()));
      }
      Say("group " + Hex(hr));
    } else if (command == "groupstate") {
      DWORD rate = 0;
      BOOL active = FALSE;
      LPWSTR name = nullptr;
      LONG bias = 0;
      FLOAT deadband = 0;
      DWORD lcid = 0;
      OPCHANDLE client = 0, server = 0;
      hr = group ? group->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &server)
                 : E_POINTER;
      CoTaskMemFree(name);
      Say("groupstate " + Hex(hr));
    } else if (command == "releasegroup") {
      group = nullptr;
      Say("group released");
    }
  }
  return 0;
}
