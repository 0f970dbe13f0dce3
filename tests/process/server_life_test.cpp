// The server's life as its clients see it: started on demand, shared, kept while held, ended
// by itself after the last client or by a stop signal, and closed to other users.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/broker/activation.h"
#include "tests/process/process_fixture.h"
#include "zudaravid/runtime/modbusrtulocalserver.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCreated = "created 0x00000000";

std::string SocketPath(const std::string& folder) {
  return ServerSocketPath(folder, APPID_ZudaraVid);
}

using ServerLifeTest = ServerProcessTest;

TEST_F(ServerLifeTest, TwoClientsRacingToStartTheServerShareOneProcess) {
  RegisterServer();
  ChildProcess first, second;
  // Started together, both find nobody listening and set out to start the server.
  ASSERT_TRUE(first.Start(ZV_CLIENT_PROGRAM, {"Orvane.ZudaraVid.Manager"}));
  ASSERT_TRUE(second.Start(ZV_CLIENT_PROGRAM, {"Orvane.ZudaraVid.Manager.3"}));
  std::string line;
  ASSERT_TRUE(first.ReadLine(&line, 60s));
  EXPECT_EQ(line, kCreated);
  ASSERT_TRUE(second.ReadLine(&line, 60s));
  EXPECT_EQ(line, kCreated);
  const pid_t server = WaitForOneServer(10s);
  ASSERT_GT(server, 0);
  EXPECT_EQ(ServerPids(), std::vector<pid_t>{server});
  first.Finish();
  second.Finish();
  EXPECT_EQ(WaitForServerExit(server, 60s), 0);
}

TEST_F(ServerLifeTest, AClientWithinTheIdleTimeFindsTheSameServerWhichEndsAboutFiveSecondsLater) {
  RegisterServer();
  ChildProcess first;
  std::string line;
  ASSERT_TRUE(StartClient(&first, "Orvane.ZudaraVid.Manager", &line));
  ASSERT_EQ(line, kCreated);
  const pid_t server = WaitForOneServer(10s);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(first.WriteLine("release"));
  ASSERT_TRUE(first.ReadLine(&line, 60s));
  EXPECT_EQ(first.Finish(), 0);

  // Well within the 5000 ms: the same process serves the next client.
  ChildProcess second;
  ASSERT_TRUE(StartClient(&second, "Orvane.ZudaraVid.Manager", &line));
  ASSERT_EQ(line, kCreated);
  EXPECT_EQ(ServerPids(), std::vector<pid_t>{server});

  const auto released = std::chrono::steady_clock::now();
  EXPECT_EQ(second.Finish(), 0);  // the client's end releases the manager
  EXPECT_EQ(WaitForServerExit(server, 60s), 0);
  // 5000 ms without a client, then the pause: never sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - released, 5000ms);
  EXPECT_FALSE(std::filesystem::exists(SocketPath(RuntimeFolder())));
}

TEST_F(ServerLifeTest, AStopSignalEndsTheServerWithSuccessAndReleasesWhatClientsHold) {
  RegisterServer();
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ChildProcess client;
    std::string line;
    ASSERT_TRUE(StartClient(&client, "Orvane.ZudaraVid.Manager", &line));
    ASSERT_EQ(line, kCreated);
    const pid_t server = WaitForOneServer(10s);
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, signal), 0);
    // The client holds on: the server waits its few seconds, then ends all the same.
    EXPECT_EQ(WaitForServerExit(server, 60s), 0);
    EXPECT_FALSE(std::filesystem::exists(SocketPath(RuntimeFolder())));
    EXPECT_EQ(client.Finish(), 0);
  }
}

TEST_F(ServerLifeTest, AGroupKeptAfterItsServerWasReleasedKeepsTheServerUntilItGoes) {
  RegisterServer();
  CreateDatabase();
  ChildProcess client;
  std::string line;
  ASSERT_TRUE(StartClient(&client, "Orvane.ZudaraVidDA", &line));
  ASSERT_EQ(line, kCreated);
  const pid_t server = WaitForOneServer(10s);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(client.WriteLine("addgroup"));
  ASSERT_TRUE(client.ReadLine(&line, 60s));
  ASSERT_EQ(line, "group 0x00000000");
  ASSERT_TRUE(client.WriteLine("release"));
  ASSERT_TRUE(client.ReadLine(&line, 60s));
  ASSERT_EQ(line, "released");

  // Past the idle time and the pause, the server still runs and the group answers itself: the
  // server's release deleted it (E_FAIL), where a server gone would leave it unreachable.
  EXPECT_EQ(WaitForServerExit(server, 8000ms), -1);
  ASSERT_TRUE(client.WriteLine("groupstate"));
  ASSERT_TRUE(client.ReadLine(&line, 60s));
  EXPECT_EQ(line, "groupstate 0x80004005");

  ASSERT_TRUE(client.WriteLine("releasegroup"));
  ASSERT_TRUE(client.ReadLine(&line, 60s));
  ASSERT_EQ(line, "group released");
  const auto released = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForServerExit(server, 60s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - released, 5000ms);
  EXPECT_EQ(client.Finish(), 0);
}

TEST_F(ServerLifeTest, WithHoldDASetTheServerStaysWithoutClients) {
  RegisterServer();
  CreateDatabase();
  ChildProcess first;
  std::string line;
  ASSERT_TRUE(StartClient(&first, "Orvane.ZudaraVid.Manager", &line));
  ASSERT_EQ(line, kCreated);
  const pid_t server = WaitForOneServer(10s);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(first.WriteLine("holdda"));
  ASSERT_TRUE(first.ReadLine(&line, 60s));
  ASSERT_EQ(line, "holdda 0x00000000");
  EXPECT_EQ(first.Finish(), 0);
  // Past the idle time and the pause, the server still runs.
  EXPECT_EQ(WaitForServerExit(server, 8000ms), -1);
  EXPECT_EQ(ServerPids(), std::vector<pid_t>{server});

  // The same manager, still holding; cleared, the server ends as usual.
  ChildProcess second;
  ASSERT_TRUE(StartClient(&second, "Orvane.ZudaraVid.Manager", &line));
  ASSERT_EQ(line, kCreated);
  // The component's administration interface crosses too.
  ASSERT_TRUE(second.WriteLine("application"));
  ASSERT_TRUE(second.ReadLine(&line, 60s));
  EXPECT_EQ(line, "application ZudaraVid");
  ASSERT_TRUE(second.WriteLine("unholdda"));
  ASSERT_TRUE(second.ReadLine(&line, 60s));
  ASSERT_EQ(line, "holdda 0x00000000");
  EXPECT_EQ(second.Finish(), 0);
  EXPECT_EQ(WaitForServerExit(server, 60s), 0);
}

TEST_F(ServerLifeTest, SigtermAsksConnectedDAClientsToDisconnectAndEndsWithSuccess) {
  RegisterServer();
  CreateDatabase();
  ChildProcess client;
  std::string line;
  ASSERT_TRUE(StartClient(&client, "Orvane.ZudaraVidDA", &line));
  ASSERT_EQ(line, kCreated);
  ASSERT_TRUE(client.WriteLine("shutdownsink"));
  ASSERT_TRUE(client.ReadLine(&line, 60s));
  ASSERT_EQ(line, "advised 0x00000000");
  const pid_t server = WaitForOneServer(10s);
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGTERM), 0);
  ASSERT_TRUE(client.ReadLine(&line, 60s));
  EXPECT_EQ(line, "shutdown Service being stopped");
  // The client lets go, as asked.
  ASSERT_TRUE(client.WriteLine("release"));
  ASSERT_TRUE(client.ReadLine(&line, 60s));
  EXPECT_EQ(WaitForServerExit(server, 60s), 0);
  EXPECT_EQ(client.Finish(), 0);
}

TEST_F(ServerLifeTest, TheAEClassServesTheEventServer) {
  RegisterServer();
  CreateDatabase();
  ChildProcess client;
  std::string line;
  ASSERT_TRUE(StartClient(&client, "Orvane.ZudaraVidAE", &line));
  EXPECT_EQ(line, kCreated);
  const pid_t server = WaitForOneServer(10s);
  ASSERT_GT(server, 0);
  EXPECT_EQ(client.Finish(), 0);  // the client's end releases the event server
  EXPECT_EQ(WaitForServerExit(server, 60s), 0);
}

TEST_F(ServerLifeTest, TheServiceRunsWithoutClientsUntilSigterm) {
  RegisterServer();
  ChildProcess service;
  ASSERT_TRUE(service.Start(ZV_SERVER_PROGRAM, {"--service"}));
  const pid_t server = WaitForOneServer(30s);
  ASSERT_EQ(server, service.Pid());
  // No client ever comes: past the idle time and the pause it still serves.
  std::this_thread::sleep_for(8000ms);
  ChildProcess client;
  std::string line;
  ASSERT_TRUE(StartClient(&client, "Orvane.ZudaraVid.Manager", &line));
  EXPECT_EQ(line, kCreated);
  EXPECT_EQ(ServerPids(), std::vector<pid_t>{server});
  EXPECT_EQ(client.Finish(), 0);
  service.Kill(SIGTERM);
  EXPECT_EQ(service.Finish(), 0);
}

TEST_F(ServerLifeTest, AClientOfAnotherUserCannotConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  RegisterServer();
  ChildProcess owner;
  std::string line;
  ASSERT_TRUE(StartClient(&owner, "Orvane.ZudaraVid.Manager", &line));
  ASSERT_EQ(line, kCreated);
  ASSERT_GT(WaitForOneServer(10s), 0);
  // The stranger may read the registration, so that it gets as far as the socket.
  ASSERT_EQ(::chmod(Folder().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(RegistryFolder().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((RegistryFolder() + "/machine.reg").c_str(), 0644), 0);

  struct Case {
    const char* what;
    mode_t folderMode;
    mode_t socketMode;
    const char* connect;  // what a plain connect meets
  };
  for (const Case& c : {Case{"the server's folder keeps the stranger out", 0700, 0660, "connect 13"},
                        Case{"the server refuses the stranger's credentials", 0755, 0666,
                             "connect 0"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(RuntimeFolder().c_str(), c.folderMode), 0);
    ASSERT_EQ(::chmod(SocketPath(RuntimeFolder()).c_str(), c.socketMode), 0);
    ChildProcess stranger;
    ASSERT_TRUE(StartClient(&stranger, "Orvane.ZudaraVid.Manager", &line, true));
    EXPECT_EQ(line, c.connect);
    ASSERT_TRUE(stranger.ReadLine(&line, 60s));
    EXPECT_EQ(line, "created 0x80070005");  // E_ACCESSDENIED
    EXPECT_EQ(stranger.Finish(), 0);
  }
  std::ifstream trace(TraceFile());
  const std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("refused: user 65534"), std::string::npos);
  // The stranger started no server of its own.
  EXPECT_EQ(ServerPids().size(), 1u);
}

}  // namespace
