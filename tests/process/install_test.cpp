// Installation: what `cmake --install` puts into a staging folder (DESTDIR), and the system
// service's unit as systemd itself checks it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path& path) {
  // Binary mode keeps the bytes exactly for comparisons; a file that cannot be opened reads as an
  // empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command line; its exit status, its output (stdout and stderr) in *output.
int Shell(const std::string& command, const fs::path& log, std::string* output) {
  // Both output streams go to the log file, which is read back whatever the command's status.
  const int status = std::system((command + " >'" + log.string() + "' 2>&1").c_str());
  *output = ReadWhole(log);
  // The command's exit code when it ended normally, -1 when a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so `pattern` then names the folder it made.
    std::string pattern = (fs::temp_directory_path() / "zv-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_Folder = pattern;
    m_Stage = m_Folder / "stage";
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing in TearDown.
    fs::remove_all(m_Folder, ignored);
  }

  int Install(std::string* output) {
    // DESTDIR puts every installed file under the stage folder instead of the real prefix.
    return Shell("DESTDIR='" + m_Stage.string() + "' cmake --install '" ZV_BINARY_DIR "'",
                 m_Folder / "install.log", output);
  }
  // Plain string concatenation is used because the / operator with an absolute path would discard
  // the stage folder.
  fs::path Staged(const std::string& path) const { return m_Stage.string() + path; }

  fs::path m_Folder;
  fs::path m_Stage;
};

TEST_F(InstallTest, ProgramsSchemaServiceUserAndDefaultSettings) {
  std::string output;
  ASSERT_EQ(Install(&output), 0) << output;
  const std::string prefix = ZV_INSTALL_PREFIX;
  for (const char* file : {"/bin/zudaravid-server", "/bin/zudaravid-config", "/bin/zudaravid-sim",
                           "/share/zudaravid/schema.sql", "/lib/systemd/system/zudaravid.service",
                           "/lib/sysusers.d/zudaravid.conf", "/lib/tmpfiles.d/zudaravid.conf"}) {
    EXPECT_TRUE(fs::is_regular_file(Staged(prefix + file))) << file;
  }
  // The schema must be installed byte for byte as it is in the source tree.
  EXPECT_EQ(ReadWhole(Staged(prefix + "/share/zudaravid/schema.sql")),
            ReadWhole(ZV_SOURCE_DIR "/sql/schema.sql"));

  const std::string unit = ReadWhole(Staged(prefix + "/lib/systemd/system/zudaravid.service"));
  for (const std::string& line : std::vector<std::string>{
           "User=zudaravid", "Group=zudaravid", "RuntimeDirectory=zudaravid",
        "RuntimeDirectoryMode=0750", "ExecStart=" + prefix + "/bin/zudaravid-server --service"}) {
    // Each setting must be a whole line: it begins at the start of the text or after a newline and
    // ends with a newline.
    EXPECT_TRUE(std::regex_search(unit, std::regex("(^|\n)" + line + "\n"))) << line;
  }
  // The service's user and group, made by systemd-sysusers.
  EXPECT_TRUE(std::regex_search(ReadWhole(Staged(prefix + "/lib/sysusers.d/zudaravid.conf")),
                                std::regex("(^|\n)u zudaravid ")));

  const fs::path hive = Staged("/etc/zudaravid/machine.reg");
  ASSERT_TRUE(fs::is_regular_file(hive));
  struct stat st;
  ASSERT_EQ(::stat(hive.c_str(), &st), 0);
  // Masking with 07777 also takes in the setuid, setgid and sticky bits, so only 0640 with none of
  // them passes; the file belongs to the user who ran the install.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(InstallTest, AnExistingSettingsHiveIsKept) {
  std::string output;
  ASSERT_EQ(Install(&output), 0) << output;
  const fs::path hive = Staged("/etc/zudaravid/machine.reg");
  const std::string edited = "Windows Registry Editor Version 5.00\n\n; the administrator's\n";
  // The temporary stream truncates the hive and writes the edited text before the next install.
  std::ofstream(hive, std::ios::trunc) << edited;
  ASSERT_EQ(Install(&output), 0) << output;
  // The second install must leave the edited hive as it is.
  EXPECT_EQ(ReadWhole(hive), edited);
}

TEST_F(InstallTest, SystemdAcceptsTheServiceUnit) {
  std::string output;
  // `command -v` fails when the program is not on the PATH, and the test is then skipped.
  if (Shell("command -v systemd-analyze", m_Folder / "which.log", &output) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (scripts/install-deps brings it)";
  }
  ASSERT_EQ(Install(&output), 0) << output;
  // The unit as installed, but for its program, which is checked where it was staged.
  const std::string prefix = ZV_INSTALL_PREFIX;
  std::string unit = ReadWhole(Staged(prefix + "/lib/systemd/system/zudaravid.service"));
  const std::string exec = "ExecStart=" + prefix + "/bin/";
  const size_t at = unit.find(exec);
  ASSERT_NE(at, std::string::npos);
  // The program is pointed at its staged copy, because nothing is installed under the real prefix.
  unit.replace(at, exec.size(), "ExecStart=" + Staged(prefix + "/bin/").string());
  const fs::path copy = m_Folder / "zudaravid.service";
  std::ofstream(copy) << unit;
  EXPECT_EQ(Shell("systemd-analyze verify '" + copy.string() + "'", m_Folder / "verify.log",
                  &output),
            0)
      << output;
  // An exit status of 0 is not enough: any output means systemd-analyze printed a warning.
  EXPECT_EQ(output, "") << "systemd warns about the unit";
}

}  // namespace
