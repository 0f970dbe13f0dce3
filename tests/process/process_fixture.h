// The process tests' fixture: a private folder per test holding the registry hives
// (ZUDARAVID_REGISTRY) and the server's socket folder (ZUDARAVID_RUNTIME_DIR), the programs run
// as a person or a client runs them, and the server processes found by what they serve.
//
// The test process makes itself the reaper of its orphans, so a server started detached by a
// client (its parent gone at once) becomes the test's child: the test sees its exit status.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/platform/broker/child_process.h"

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& Folder() const { return m_Folder; }
  std::string RegistryFolder() const { return m_Folder + "/registry"; }
  std::string RuntimeFolder() const { return m_Folder + "/run"; }
  std::string TraceFile() const { return m_Folder + "/trace.log"; }
  // ZUDARAVID_DATA_DIR: where the server looks for its default database.
  std::string DataFolder() const { return m_Folder + "/data"; }

  // Makes an empty configuration database where the server looks for it by default.
  void CreateDatabase();

  // Runs the server program with `arguments` and waits for its end: its exit status.
  int RunServerProgram(const std::vector<std::string>& arguments, std::string* errors = nullptr);
  // Registers the classes for the machine (the test's hive).
  void RegisterServer();

  // A client process creating PROGID; true once it printed its result, in *result.
  bool StartClient(ChildProcess* client, const std::string& progId, std::string* result,
                   bool asNobody = false);

  // Server processes serving this test's folder (zombies excluded).
  std::vector<pid_t> ServerPids() const;
  // Waits for exactly one server: its pid, or -1.
  pid_t WaitForOneServer(std::chrono::milliseconds timeout) const;
  // Waits for the server's end: its exit status (128 + signal when a signal ended it), or -1
  // when it did not end in time.
  int WaitForServerExit(pid_t pid, std::chrono::milliseconds timeout);

 private:
  std::string m_Folder;
  std::vector<std::pair<std::string, std::string>> m_SavedEnvironment;
};
