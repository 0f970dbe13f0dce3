// The configuration tool and a running server on one database file: the server's reads never
// fail because the tool writes, and the tool waits for (or gives up on) a reader that holds the
// file, writing nothing when it gives up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/tools/configtool.h"

namespace toolstest {
namespace {

TEST_F(ConfigTool, TheServersReadsGoOnWhileTheToolWrites) {
  Ok({"add", "port", "Line1", "--device", "/dev/ttyS1"});
  Ok({"add", "device", "Line1.Meter3", "--station", "3"});

  std::atomic<bool> stop{false};
  std::atomic<int> loads{0}, failures{0};
  std::thread server([&] {
    // As the component does: check for changes, load what changed; now and then all of it.
    ServerConfiguration configuration(m_Database);
    while (!stop) {
      WORD status = 0;
      const HRESULT check = configuration->CheckForChanges(&status);
      const HRESULT load = loads % 3 == 0 ? configuration.Load() : configuration.Update();
      if (FAILED(check) || FAILED(load)) ++failures;
      ++loads;
    }
  });
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    Ok({"add", "conversion", "C" + n, "--raw-low", "0", "--raw-high", "10", "--eu-low", "0",
        "--eu-high", n + "1"});
    Ok({"add", "item", "Line1.Meter3.I" + n, "--kind", "holding", "--address", n + "1",
        "--conversion", "C" + n});
    Ok({"change", "item", "Line1.Meter3.I" + n, "--address", n + "2"});
  }
  stop = true;
  server.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(loads, 0);
}

TEST_F(ConfigTool, AReaderHoldingTheFileMakesTheToolWaitOrGiveUpWithoutWriting) {
  Ok({"add", "port", "Line1", "--device", "/dev/ttyS1"});
  // The reader's lock is a POSIX lock of this process: reading the file's bytes here would drop
  // it, so they are read before the reader takes it and after the tool has ended.
  const std::string before = Bytes();
  dbtest::Writer reader(m_Database);
  auto holdRead = [&] {
    reader.Exec("BEGIN");
    reader.Exec("SELECT count(*) FROM [Ports]");  // holds a shared lock until the end
  };

  holdRead();
  const Result gaveUp = Config({"--wait", "0", "change", "port", "Line1", "--baud", "9600"});
  EXPECT_EQ(gaveUp.status, 1);
  EXPECT_NE(gaveUp.err.find("stayed locked by another program"), std::string::npos) << gaveUp.err;
  EXPECT_NE(gaveUp.err.find("nothing was written"), std::string::npos) << gaveUp.err;
  reader.Exec("COMMIT");
  EXPECT_EQ(Bytes(), before);

  // With time to wait, the change goes in once the reader lets go.
  holdRead();
  Process waiting({ConfigProgram(), m_Database.string(), "--wait", "60", "change", "port", "Line1",
                   "--baud", "9600"});
  std::this_thread::sleep_for(200ms);  // not needed for the result: the reader may go at any time
  reader.Exec("COMMIT");
  EXPECT_EQ(waiting.Wait(60s), 0);
  EXPECT_EQ(Rows<CPortsRecord>("Ports").at(0).m_BaudRate, 9600);
}

TEST_F(ConfigTool, AFileLeftInWriteAheadLogModeIsReturnedToTheRollbackJournal) {
  {
    dbtest::Writer writer(m_Database);
    writer.Exec("PRAGMA journal_mode = WAL");
  }
  Ok({"add", "port", "Line1", "--device", "/dev/ttyS1"});
  dbtest::Writer check(m_Database);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(check.Get(), "PRAGMA journal_mode", -1, &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "delete");
  sqlite3_finalize(statement);
  ServerConfiguration server(m_Database);
  EXPECT_EQ(server.Load(), S_OK);
}

TEST_F(ConfigTool, TheNextRunRepairsAFileAWriterLeftInTheMiddleOfAChange) {
  // A writer that dies while its pages are partly in the file leaves a hot journal, which the
  // read-only server cannot roll back.
  const Result died =
      RunProgram({"/usr/bin/python3", "-c",
                  "import os, sqlite3, sys\n"
                  "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                  "db.execute('PRAGMA cache_size = 1')\n"
                  "db.execute('BEGIN IMMEDIATE')\n"
                  "for i in range(3000):\n"
                  "    db.execute('INSERT INTO DeletedObjects VALUES (?, 0, 9, ?)', (i, i))\n"
                  "os._exit(0)\n",
                  m_Database.string()});
  ASSERT_EQ(died.status, 0) << died.err;
  ASSERT_TRUE(std::filesystem::exists(m_Dir / "plant.db-journal"));
  {
    ServerConfiguration server(m_Database);
    EXPECT_TRUE(FAILED(server.Load()));
  }
  Ok({"show"});
  EXPECT_FALSE(std::filesystem::exists(m_Dir / "plant.db-journal"));
  EXPECT_TRUE(Deleted().empty());
  ServerConfiguration server(m_Database);
  EXPECT_EQ(server.Load(), S_OK);
}

}  // namespace
}  // namespace toolstest
