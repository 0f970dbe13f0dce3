// The OPC AE interfaces across processes: the object broker's stubs and proxies for the event
// server (IOPCEventServer, IOPCEventServer2), its event subscriptions (IOPCEventSubscriptionMgt,
// IOPCEventSubscriptionMgt2), the area browser and the client's call-back (IOPCEventSink). The
// companions the event server shares with the DA server (IOPCCommon, the connection points,
// IEnumString, IOPCShutdown) are the DA family's, so RegisterOPCDABrokerInterfaces is needed
// as well. Arguments travel as they do for the DA interfaces (opcdabroker.h): NULL kept apart
// from empty, arrays handed out as task memory the caller owns, out-pointers NULL on failure,
// and riid arguments (CreateEventSubscription, CreateAreaBrowser) limited to registered
// interfaces.
#pragma once

// Registers the stubs and proxies of the OPC AE interfaces with the broker (registering twice
// is harmless). Call it at the start of any process that passes them, server or client.
void RegisterOPCAEBrokerInterfaces();
