// The OPC DA interfaces across processes: the object broker's stubs and proxies (platform/broker)
// for every interface the DA server, its groups, enumerators and browsers offer, and for the
// client's call-backs (IOPCDataCallback, IOPCShutdown). A client in another process holds these
// objects through proxies that implement the same interfaces (opcda.h), so its code does not
// know where they live.
//
//   RegisterOPCDABrokerInterfaces();   // once, in every process that passes them (both sides)
//   ComPtr<IOPCServer> server;
//   HRESULT hr = BrokerCreateInstance(socket, clsid, IID_IOPCServer,
//                                     server.ReleaseAndGetVoidAddressOf());
//
// What crosses, and how (opcdabrokermarshal.h): every argument and record as the in-process call
// has it, NULL kept apart from empty for arrays and strings; arrays handed out are task memory
// the caller owns after the call; out-pointers are NULL on a failing result. A NULL
// out-pointer reaches the object as NULL, so it answers as it would in process (E_INVALIDARG
// with its trace). Interfaces asked for by a riid argument (AddGroup, GetGroupByName,
// CreateGroupEnumerator, CloneGroup, CreateEnumerator) must be among the registered ones: any
// other is refused with E_NOINTERFACE before the object is asked, so that nothing is made that
// could not be handed out.
//
// A later interface (the asynchronous DA interfaces, the AE interfaces) is an entry of the schema
// (opcda.capnp or a schema of its own), a stub and a proxy in one of the family files
// (opcdabroker*.cpp), and one line in the family's Register function.
#pragma once

#include "platform/com/types.h"

// The default of the server's "CallbackTimeout" setting, in milliseconds: how long a call-back
// into a client (OnDataChange, ShutdownRequest) may wait for its turn and its answer before the
// client's connection is closed and everything it held released. The process passes the
// setting's value as BrokerListenerOptions::callbackTimeoutMs where it makes its listener.
constexpr DWORD kDefaultCallbackTimeout = 30000;

// Registers the stubs and proxies of the OPC DA interfaces with the broker (registering twice
// is harmless). Call it at the start of any process that passes them, server or client.
void RegisterOPCDABrokerInterfaces();
