/*
 * Registers both AE interface families, event server and subscriptions, with the broker.
 */
#include "runtimelib/opcaebroker.h"

#include "runtimelib/opcaebrokermarshal.h"

void RegisterOPCAEBrokerInterfaces() {
  opcdabroker::RegisterEventServerInterfaces();
  opcdabroker::RegisterEventSubscriptionInterfaces();
}
