// `show` prints the address space as the server builds it from the database: ports with their
// setting items, devices, folders, items, the folders and items of template instances at their
// holder's base address; `list` gives each object's settings as the options that make it.
#include <gtest/gtest.h>

#include "tests/tools/configtool.h"

namespace toolstest {
namespace {

// Builds one plant for every test: a port with even parity, a device with a folder and items, a
// template with a folder and items, a parameter set, and a device using the template at base
// address 100.
class ConfigShow : public ConfigTool {
 protected:
  void SetUp() override {
    ConfigTool::SetUp();
    // The order matters: a parent and anything named by an option must exist first, such as Pump
    // and Slow before Line1.P1.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"add", "port", "Line1", "--device", "/dev/ttyS1", "--parity", "even"},
             {"add", "device", "Line1.Meter3", "--station", "3"},
             {"add", "folder", "Line1.Meter3.Block1"},
             {"add", "item", "Line1.Meter3.Block1.Value", "--kind", "holding", "--address", "100",
              "--type", "float"},
             {"add", "item", "Line1.Meter3.Status", "--kind", "coil", "--address", "5"},
             {"add", "item", "Line1.Meter3.Mode", "--kind", "holding", "--address", "7",
              "--bit-offset", "4", "--bit-count", "2"},
             {"add", "template", "Pump"},
             {"add", "template-folder", "Pump.Motor"},
             {"add", "template-item", "Pump.Motor.Speed", "--kind", "input-register", "--address",
              "10", "--type", "int32"},
             {"add", "template-item", "Pump.Running", "--kind", "coil", "--address", "1"},
             {"add", "parameters", "Slow", "--max-read-holding", "8"},
             {"add", "device", "Line1.P1", "--station", "1", "--template", "Pump", "--base-address",
              "100", "--parameters", "Slow"},
         }) {
      Ok(args);
    }
  }
};

// Under a device, folders come before items, and items go by name. Value spans 100-101 because a
// float takes two registers. Mode's bits 4-5 come from offset 4 and count 2. Template items sit at
// base plus address: Speed 100+10 = 110-111, Running 100+1 = 101. The port's setting items follow
// its devices.
TEST_F(ConfigShow, TheTreeAsTheServerBuildsIt) {
  EXPECT_EQ(Ok({"show"}),
            "Line1                             port rtu /dev/ttyS1 19200 8E1\n"
            "  Meter3                          device station 3, profile 4\n"
            "    Block1                        folder\n"
            "      Value                       holding-register 100-101 float, read-write\n"
            "    Mode                          holding-register 7 uint16 bits 4-5, read-only\n"
            "    Status                        coil 5 bool, read-write\n"
            "  P1                              device station 1, parameters Slow\n"
            "    Motor                         folder (template Pump, base address 100)\n"
            "      Speed                       input-register 110-111 int32, read-only (template "
            "Pump, base address 100)\n"
            "    Running                       coil 101 bool, read-write (template Pump, base "
            "address 100)\n"
            "  BaudRate                        port setting, read-only = 19200\n"
            "  ByteSize                        port setting, read-only = 8\n"
            "  FileName                        port setting, read-only = \"/dev/ttyS1\"\n"
            "  OutxCtsFlow                     port setting, read-only = false\n"
            "  ParityChecking                  port setting, read-only = true\n"
            "  ParityScheme                    port setting, read-only = 2\n"
            "  RtsControl                      port setting, read-only = 1\n"
            "  StopBits                        port setting, read-only = 0\n");

  // The path is matched without regard to case. --flat prints only items, with full paths, and
  // only those below the named device, so P1's template items are left out.
  EXPECT_EQ(Ok({"show", "line1.meter3", "--flat"}),
            "Line1.Meter3.Block1.Value  holding-register 100-101 float, read-write\n"
            "Line1.Meter3.Mode  holding-register 7 uint16 bits 4-5, read-only\n"
            "Line1.Meter3.Status  coil 5 bool, read-write\n");

  // --templates adds the templates with their own addresses (Speed at 10-11, not 110-111) and
  // their family.
  const std::string templates = Ok({"show", "Line1.Meter3", "--templates"});
  EXPECT_NE(
      templates.find("Templates (shown below the devices and folders that name them):\n"
                     "  Pump                            template (family 1)\n"
                     "    Motor                         folder (family 1)\n"
                     "      Speed                       input-register 10-11 int32, "
                     "read-only (family 1)\n"
                     "    Running                       coil 1 bool, read-write (family 1)\n"),
      std::string::npos)
      << templates;
}

// The row goes in with PortID 99, which no port has; `show` still succeeds and names it by table,
// ID and name.
TEST_F(ConfigShow, RowsTheServerCannotPlaceAreNamed) {
  {
    // The braces close the writer before the tool opens the file.
    dbtest::Writer writer(m_Database);  // another writer left a device without its port
    writer.Exec("INSERT INTO [Devices] ([ID], [PortID], [Name]) VALUES (77, 99, 'Lost')");
  }
  const std::string shown = Ok({"show"});
  EXPECT_NE(shown.find("\nRows the server cannot place (their parent is missing):\n"
                       "  Devices ID 77 Lost\n"),
            std::string::npos)
      << shown;
}

// `list` prints every setting, defaults included, so each line rebuilds its object; --parameters
// takes the place of --profile, and --template comes last.
TEST_F(ConfigShow, ListGivesTheOptionsThatMakeEachObject) {
  EXPECT_EQ(Ok({"list", "device"}),
            "Line1.Meter3 --station 3 --profile 4 --response-timeout 1000 --write-timeout 1000 "
            "--timeouts-to-suspend 3 --suspend-period 10000 --bit-gap 0 --register-gap 0 "
            "--base-address 0\n"
            "Line1.P1 --station 1 --parameters Slow --response-timeout 1000 --write-timeout 1000 "
            "--timeouts-to-suspend 3 --suspend-period 10000 --bit-gap 0 --register-gap 0 "
            "--base-address 100 --template Pump\n");
  // --type is printed even where it was left to its default, as bool for the coil.
  EXPECT_EQ(Ok({"list", "template-item"}),
            "Pump.Motor.Speed --kind input-register --address 10 --type int32\n"
            "Pump.Running --kind coil --address 1 --type bool\n");
  // Only profile 4's row is checked, the profile Meter3 got by default.
  const std::string profiles = Ok({"list", "profiles"});
  EXPECT_NE(profiles.find("      4        2000         2000           125                   125  "
                          "        800            100      0\n"),
            std::string::npos)
      << profiles;
}

}  // namespace
}  // namespace toolstest
