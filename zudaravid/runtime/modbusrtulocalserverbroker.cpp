// The interfaces the server's clients reach through the broker, registered in one place for the
// server and for its clients. Kept apart from the module: the broker's OPC header and the
// component's header are not included together here.
#include "runtimelib/opcaebroker.h"
#include "runtimelib/opcdabroker.h"
#include "runtimelib/opcmanagerbroker.h"

void RegisterZudaraVidBrokerInterfaces() {
  RegisterOPCDABrokerInterfaces();
  RegisterOPCAEBrokerInterfaces();
  RegisterOPCManagerBrokerInterfaces();
}
