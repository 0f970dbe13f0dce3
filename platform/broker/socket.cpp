/*
 * Creates the broker's Unix domain stream sockets, both close-on-exec: ListenOnSocket binds and
 * listens on a path, and ConnectToSocket connects to one. Each checks the path with MakeAddress
 * first, and each failing system call goes through Fail, which traces the error and closes the
 * half-made socket.
 */
#include "platform/broker/socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/broker/broker.h"
#include "platform/trace/trace.h"

namespace {

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The path must leave at least one byte of sun_path free, so a zero from the memset ends it; an
  // empty path is refused.
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

HRESULT Fail(const char* what, const std::string& path, int fd) {
  // Save errno first, since tracing and closing may overwrite it.
  const int error = errno;
  ZV_TRACE(0, "Broker: %s %s failed: %s", what, path.c_str(), std::strerror(error));
  if (fd >= 0) ::close(fd);
  return HResultFromErrno(error);
}

}  // namespace

HRESULT HResultFromErrno(int error) {
  // Only the low 16 bits of errno are kept, so errno 13 gives 0x8007000D.
  return MakeHResult(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}

HRESULT ListenOnSocket(const std::string& path, int* fd) {
  *fd = -1;
  sockaddr_un address;
  if (!MakeAddress(path, &address)) {
    ZV_TRACE(0, "Broker: unusable socket path \"%s\"", path.c_str());
    return E_INVALIDARG;
  }
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail("socket for", path, -1);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return Fail("bind to", path, s);
  }
  if (::listen(s, SOMAXCONN) != 0) {
    const HRESULT hr = Fail("listen on", path, s);
    ::unlink(path.c_str());
    return hr;
  }
  *fd = s;
  return S_OK;
}

HRESULT ConnectToSocket(const std::string& path, int* fd) {
  *fd = -1;
  sockaddr_un address;
  if (!MakeAddress(path, &address)) {
    ZV_TRACE(0, "Broker: unusable socket path \"%s\"", path.c_str());
    return E_INVALIDARG;
  }
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail("socket for", path, -1);
  int result;
  do {
    result = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    if (error == ENOENT || error == ECONNREFUSED) {
      // Nobody listens: an activation asks this while it waits for a server to start.
      ZV_TRACE(2, "Broker: nobody listens on %s", path.c_str());
      ::close(s);
      return RPC_E_SERVER_UNAVAILABLE;
    }
    return Fail("connect to", path, s);
  }
  *fd = s;
  return S_OK;
}
