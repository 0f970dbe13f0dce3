/*
 * Registers the broker stubs and proxies of the four OPC DA interface families.
 */
#include "runtimelib/opcdabroker.h"

#include "runtimelib/opcdabrokermarshal.h"

void RegisterOPCDABrokerInterfaces() {
  opcdabroker::RegisterCommonInterfaces();
  opcdabroker::RegisterServerInterfaces();
  opcdabroker::RegisterGroupInterfaces();
  opcdabroker::RegisterAsyncInterfaces();
}
