// The manager's interfaces across processes: stubs and proxies of IOPCTKManager and
// IOPCTKComponentManager (schema opcmanager.capnp). Both sides of a connection register them.
#pragma once

// Registers the stubs and proxies of the two interfaces (registering twice is harmless).
void RegisterOPCManagerBrokerInterfaces();
