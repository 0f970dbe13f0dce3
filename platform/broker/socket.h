// The Unix domain sockets under the broker's connections.
#pragma once

#include <string>

#include "platform/com/hresult.h"

// 0x80070000 | errno: the error of a failed socket call as an HRESULT.
HRESULT HResultFromErrno(int error);

// A socket listening on `path` (close-on-exec) in *fd. E_INVALIDARG for an empty or too long
// path; HResultFromErrno otherwise (an existing path: EADDRINUSE). Failures are traced.
HRESULT ListenOnSocket(const std::string& path, int* fd);
// A socket connected to `path` in *fd. RPC_E_SERVER_UNAVAILABLE when nobody listens there (no
// such socket, or refused); E_INVALIDARG for an empty or too long path; HResultFromErrno
// otherwise. Failures are traced.
HRESULT ConnectToSocket(const std::string& path, int* fd);
