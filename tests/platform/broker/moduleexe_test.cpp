// The executable module in process, with short times: the idle exit, a lock that keeps it, the
// service that does not end for want of clients, and the socket of another server.
#include "platform/broker/moduleexe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/broker/activation.h"
#include "platform/broker/socket.h"
#include "tests/platform/registry/registry_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr GUID kAppId{0x5e7d1c2a, 0x0b44, 0x4f3e, {0x8d, 0x11, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}};

ModuleExeOptions ShortOptions(const std::string& folder) {
  ModuleExeOptions options;
  options.appId = kAppId;
  options.folder = folder;
  options.shutdownTimeoutMs = 300;
  options.pauseMs = 50;
  return options;
}

TEST(ModuleExeTest, EndsAfterTheIdleTimeOnlyOnceNoLockIsHeld) {
  TempRegistry scratch;
  CVirtualModuleExeBase module;
  module.Lock();
  auto run = std::async(std::launch::async,
                        [&] { return module.Run(ShortOptions(scratch.Folder()), {}); });
  // Held: well past the idle time it still serves.
  EXPECT_EQ(run.wait_for(2s), std::future_status::timeout);
  EXPECT_TRUE(std::filesystem::exists(ServerSocketPath(scratch.Folder(), kAppId)));
  const auto released = std::chrono::steady_clock::now();
  module.Unlock();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), S_OK);
  EXPECT_GE(std::chrono::steady_clock::now() - released, 300ms);
  EXPECT_FALSE(std::filesystem::exists(ServerSocketPath(scratch.Folder(), kAppId)));
}

TEST(ModuleExeTest, AServiceRunsWithoutClientsUntilItIsToldToQuit) {
  TempRegistry scratch;
  CVirtualModuleExeBase module;
  ModuleExeOptions options = ShortOptions(scratch.Folder());
  options.service = true;
  auto run = std::async(std::launch::async, [&] { return module.Run(options, {}); });
  EXPECT_EQ(run.wait_for(2s), std::future_status::timeout);
  module.PostQuit();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), S_OK);
}

TEST(ModuleExeTest, ASocketLeftByADeadServerIsTakenOverAndALiveOneIsNot) {
  TempRegistry scratch;
  const std::string path = ServerSocketPath(scratch.Folder(), kAppId);
  // A socket file nobody listens on, as a server that died leaves it.
  {
    int fd = -1;
    ASSERT_EQ(ListenOnSocket(path, &fd), S_OK);
    ::close(fd);
  }
  CVirtualModuleExeBase first;
  first.Lock();
  auto run = std::async(std::launch::async,
                        [&] { return first.Run(ShortOptions(scratch.Folder()), {}); });
  // Serving: a second server of the AppID is refused and leaves the first one's socket alone.
  for (int i = 0; i < 500; ++i) {
    int fd = -1;
    if (SUCCEEDED(ConnectToSocket(path, &fd))) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  CVirtualModuleExeBase second;
  EXPECT_EQ(second.Run(ShortOptions(scratch.Folder()), {}), HResultFromErrno(EADDRINUSE));
  int fd = -1;
  EXPECT_EQ(ConnectToSocket(path, &fd), S_OK);
  if (fd >= 0) ::close(fd);
  first.Unlock();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), S_OK);
}

}  // namespace
