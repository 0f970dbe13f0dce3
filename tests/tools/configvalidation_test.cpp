// Changes the configuration tool refuses: each says why, exits with status 1 (2 for a command
// line it does not understand) and leaves the database as it was, byte for byte.
#include <gtest/gtest.h>

#include "tests/tools/configtool.h"

namespace toolstest {
namespace {

// Runs the configuration tool on changes it must refuse and checks each outcome. Each case gives
// the arguments, a part of the expected error text and the exit status. The fixture first builds a
// small plant through commands that must succeed. The first test walks its table in order against
// one database: before each call it takes the database bytes, and afterwards it checks the status,
// the message, that the bytes are unchanged and that no journal is left. A case with an empty
// message is a setup step that must succeed and change the database for the cases after it. The
// second test adds templates whose items clash below a holder and checks that the tool will not
// show them together.
struct Refused {
  std::vector<std::string> args;
  std::string message;  // a part of what the tool says
  // Every case keeps 1 unless it sets a status; only the two command lines the tool cannot parse
  // set 2.
  int status = 1;
};

// Every test starts from the plant built below, and many refusals rest on its names. For example,
// Line1.METER3 clashes with Line1.Meter3 and pump with Pump, so the expected messages show that
// names compare without regard to case.
class ConfigValidation : public ConfigTool {
 protected:
  void SetUp() override {
    // The base setup runs before any command, since Ok reaches the tool through the base class.
    ConfigTool::SetUp();
    // A small plant: one port with a device, a folder and items; a template a device shows;
    // the configuration-wide objects an item uses.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"add", "port", "Line1", "--device", "/dev/ttyS1"},
             {"add", "port", "Line2", "--device", "/dev/ttyS2", "--mode", "ascii", "--data-bits",
              "7"},
             {"add", "device", "Line1.Meter3", "--station", "3"},
             {"add", "folder", "Line1.Meter3.Block1"},
             {"add", "conversion", "Percent", "--raw-low", "0", "--raw-high", "4095", "--eu-low",
              "0", "--eu-high", "100"},
             {"add", "parameters", "Slow"},
             {"add", "parameters", "Fast"},
             {"add", "item", "Line1.Meter3.Block1.Value", "--kind", "holding", "--address", "1",
              "--conversion", "Percent"},
             {"add", "template", "Pump"},
             {"add", "template-item", "Pump.Speed", "--kind", "holding", "--address", "10"},
             {"add", "device", "Line1.P1", "--station", "5", "--template", "Pump", "--base-address",
              "100"},
             {"add", "item", "Line1.P1.Own", "--kind", "coil", "--address", "1"},
         }) {
      // The commands run in list order because later ones refer to earlier ones: a device needs
      // its port, an item its folder and its conversion Percent, and P1 the template Pump.
      Ok(args);
    }
  }
};

// The cases share one database and run in order. The setup rows add Block1.Sub and Block1.Sub2, so
// the rename to SUB clashes. They also rename Pump to PUMP, which is why later messages name
// template PUMP, and why the delete of Line1.Meter3 finds 4 rows below it: Block1, Value, Sub and
// Sub2.
TEST_F(ConfigValidation, RefusedChangesSayWhyAndWriteNothing) {
  // Several expected messages come from address sums. A bit field at offset 12 with 5 bits would
  // end at bit 17, past 16. A string of length 6 at 65535 uses 65535 to 65537, three registers.
  // 600 int16 elements from 65000 end at 65599. Pump.Speed at 10 below a base of 65530 lands on
  // 65540, and Pump.Far at 65500 below P1's base of 100 lands on 65600.
  const std::vector<Refused> cases = {
      // Data kinds and types.
      {{"add", "item", "Line1.Meter3.X", "--kind", "coil", "--address", "1", "--type", "float"},
       "a coil holds a bool"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "1", "--type", "string"},
       "a string needs its length"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "1", "--length", "4"},
       "--length is for strings only"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "1", "--type", "bool",
        "--elements", "4"},
       "arrays hold numbers"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "coil", "--address", "1", "--bit-offset", "2"},
       "bit fields are parts of registers"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "1", "--type", "float",
        "--bit-offset", "2"},
       "a bit field is a bool, uint16 or uint32"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "1", "--bit-offset",
        "12", "--bit-count", "5"},
       "must end within the register's 16 bits"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "1", "--bit-count", "5"},
       "--bit-count needs --bit-offset"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "1", "--type", "string",
        "--length", "8", "--conversion", "Percent"},
       "--conversion scales numbers"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "1", "--type", "double"},
       "--type 'double': choose one of bool, int16, int32, uint16, uint32, float, string"},
      // Address ranges.
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "0"},
       "Modbus addresses run from 1 to 65536"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "65535", "--type",
        "string", "--length", "6"},
       "would use addresses 65535 to 65537"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "70000"},
       "out of range 0 to 65535"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "65000", "--type",
        "int16", "--elements", "600"},
       "would use addresses 65000 to 65599"},
      // A template's items must fit at every holder's base address.
      {{"change", "device", "Line1.P1", "--base-address", "65530"},
       "template item Pump.Speed below Line1.P1 (base address 65530) would use addresses 65540"},
      {{"add", "template-item", "Pump.Far", "--kind", "holding", "--address", "65500"},
       "below Line1.P1 (base address 100) would use addresses 65600"},
      // Initial values convert to the item's type.
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "1", "--initial-value",
        "twelve"},
       "--initial-value 'twelve' is not a uint16"},
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "1", "--type", "int16",
        "--elements", "3", "--initial-value", "[1,2]"},
       "has 2 elements, the item 3"},
      // Names.
      {{"add", "port", "Line*1", "--device", "/dev/ttyS9"}, "names take letters, digits"},
      {{"add", "port", std::string(51, 'P'), "--device", "/dev/ttyS9"},
       "longer than 50 characters"},
      {{"add", "folder", "Line1..Block"}, "a path's names cannot be empty"},
      {{"add", "device", "Line1.METER3", "--station", "9"}, "device Line1.METER3 exists already"},
      {{"add", "folder", "Line1.Meter3.Block1.Sub"}, ""},
      {{"add", "folder", "Line1.Meter3.Block1.Sub2"}, ""},
      {{"change", "folder", "Line1.Meter3.Block1.Sub2", "--name", "SUB"},
       "folder Line1.Meter3.Block1 has a folder named Sub already"},
      {{"add", "item", "Line1.Meter3.block1", "--kind", "coil", "--address", "1"},
       "Line1.Meter3.block1 is a folder, not an item"},
      {{"add", "device", "Line1.BaudRate", "--station", "9"},
       "port Line1 shows the port setting item BaudRate: choose another name"},
      {{"add", "conversion", "PERCENT", "--type", "none"}, "conversion PERCENT exists already"},
      {{"change", "parameters", "Fast", "--name", "slow"},
       "there is a parameters named 'Slow' already"},
      {{"add", "template", "pump", "--family", "2"}, "template pump exists already"},
      {{"change", "template", "Pump", "--name", "PUMP"}, ""},
      {{"change", "port", "Line2", "--name", "line1"}, "there is a port named Line1 already"},
      // Names that templates bring below their holders.
      {{"add", "item", "Line1.P1.Speed", "--kind", "coil", "--address", "1"},
       "device Line1.P1 shows item Speed of template PUMP: choose another name"},
      {{"add", "template-item", "Pump.Own", "--kind", "coil", "--address", "1"},
       "device Line1.P1 shows template PUMP and has an item named Own already"},
      // References.
      {{"add", "item", "Line1.Meter3.X", "--kind", "holding", "--address", "1", "--conversion",
        "Nope"},
       "--conversion: there is no conversion named 'Nope'"},
      {{"add", "device", "Line1.M9", "--station", "9", "--parameters", "Nope"},
       "there is no parameters named 'Nope'"},
      {{"add", "device", "Line1.M9", "--station", "9", "--parameters", "Slow", "--profile", "4"},
       "give either --profile or --parameters"},
      {{"add", "device", "Line1.M9", "--station", "9", "--template", "Nope"},
       "there is no template named 'Nope'"},
      {{"add", "device", "Line9.M9", "--station", "9"}, "Line9 does not exist"},
      {{"change", "item", "Line1.Meter3.Nope", "--address", "5"},
       "there is no item Line1.Meter3.Nope"},
      {{"delete", "conversion", "Percent"},
       "cannot delete conversion Percent: used by item Line1.Meter3.Block1.Value"},
      {{"delete", "device", "Line1.Meter3"}, "holds 4 rows below it"},
      // Port and device settings.
      {{"add", "port", "Line3", "--device", "/dev/ttyS1"}, "port Line1 opens it already"},
      {{"add", "port", "Line3", "--device", "/dev/ttyS3", "--data-bits", "7"},
       "RTU framing needs 8 data bits"},
      {{"add", "port", "Line3", "--device", "/dev/ttyS3", "--parity-check", "yes"},
       "--parity-check yes needs a parity"},
      {{"add", "port", "Line3", "--device", "/dev/ttyS3", "--stop-bits", "1.5"},
       "choose one of 1, 2"},
      {{"add", "port", "Line3"}, "--device is needed for a new port"},
      {{"add", "device", "Line1.M9", "--station", "0"}, "out of range 1 to 247"},
      {{"add", "device", "Line1.M9", "--station", "three"}, "not a whole number"},
      // Conversions, signals and alarm definitions.
      {{"add", "conversion", "Flat", "--raw-low", "5", "--raw-high", "5", "--eu-low", "0",
        "--eu-high", "1"},
       "--raw-low and --raw-high must differ"},
      {{"add", "conversion", "Half", "--raw-low", "0", "--raw-high", "5"},
       "--eu-low and --eu-high are needed"},
      {{"add", "conversion", "Tight", "--type", "none", "--clamp", "limits", "--clamp-low", "5",
        "--clamp-high", "5"},
       "--clamp-low and --clamp-high must differ"},
      {{"add", "signal", "S", "--type", "square", "--split", "1.5"},
       "--split must lie between 0 and 1"},
      {{"add", "signal", "S", "--type", "ramp", "--period", "0"}, "--period must be above 0"},
      {{"add", "signal", "S", "--type", "ramp", "--period", "nan"}, "not a finite number"},
      {{"add", "limit-alarm", "L", "--lo", "50", "--hi", "40"}, "--hi must be above --lo"},
      {{"add", "limit-alarm", "L", "--hi", "50", "--hi-severity", "1001"},
       "out of range 1 to 1000"},
      {{"add", "digital-alarm", "D", "--message", std::string(256, 'm')}, "longer than 255 bytes"},
      {{"add", "digital-alarm", "D", "--message", "\xC3("}, "not UTF-8 text"},
      {{"change", "template", "Pump", "--family", "2"}, "a template keeps its family"},
      // Command lines the tool does not understand.
      {{"add", "port", "Line3", "--device", "/dev/ttyS3", "--speed", "9600"}, "--speed", 2},
      {{"add", "gadget", "X"}, "add: there is no kind named 'gadget'", 2},
  };
  // Order matters here, so the cases must not be sorted or run on their own without the setup rows
  // before them.
  for (const Refused& refused : cases) {
    // The snapshot is taken for each case, so a setup step's change becomes the baseline for the
    // next case.
    const std::string before = Bytes();
    const Result result = Config(refused.args);
    if (refused.message.empty()) {  // a step that prepares the next cases
      // The tool's error text is printed so a failing setup step shows why it failed.
      EXPECT_EQ(result.status, 0) << Join(refused.args) << ": " << result.err;
      continue;
    }
    // The arguments are printed with every failure so the failing case can be found in the table.
    EXPECT_EQ(result.status, refused.status) << Join(refused.args);
    // The message is matched as a substring of the error output, so a case gives only the part
    // that must appear.
    EXPECT_NE(result.err.find(refused.message), std::string::npos)
        << Join(refused.args) << "\n  said: " << result.err << "  expected: " << refused.message;
    // Comparing the raw bytes catches any write to the database, even one that leaves the rows
    // looking the same.
    EXPECT_EQ(Bytes(), before) << Join(refused.args);
    // No SQLite rollback journal may remain next to plant.db, so a refused change leaves no
    // transaction behind.
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "plant.db-journal")) << Join(refused.args);
  }
}

// These refusals need templates that the shared setup does not have, so this test builds them
// itself.
TEST_F(ConfigValidation, TemplatesWhoseNamesClashBelowAHolderAreNotShownThere) {
  // Owned and Twin are both family 2, which the last case relies on. Owned carries an item Own,
  // which P1 already has of its own.
  Ok({"add", "template", "Owned", "--family", "2"});
  Ok({"add", "template-item", "Owned.Own", "--kind", "coil", "--address", "1"});
  Ok({"add", "template", "Twin", "--family", "2"});
  // Twin.Speed repeats the item name Speed that Pump gives P1, so showing Twin together with Pump
  // clashes.
  Ok({"add", "template-item", "Twin.Speed", "--kind", "coil", "--address", "1"});
  // None of these cases is a setup step and each expects status 1, so the status field of Refused
  // is not read here.
  const std::vector<Refused> cases = {
      // P1 has an item Own of its own.
      {{"change", "device", "Line1.P1", "--template", "Owned"},
       "template Owned has an item Own and Line1.P1 has one of that name"},
      // P1 shows Pump, which has Speed as well.
      {{"change", "device", "Line1.P1", "--template", "Twin"},
       "templates Pump and Twin both have Speed: Line1.P1 cannot show them together"},
      {{"add", "folder", "Line1.Meter3.F", "--template", "Pump", "--template", "Twin"},
       "templates Pump and Twin both have Speed"},
      {{"add", "folder", "Line1.Meter3.F", "--template", "Owned", "--template", "Twin"},
       "a device or folder shows one template of each family"},
  };
  // Each change is checked on its own against the state this test built, because none of them
  // succeeds.
  for (const Refused& refused : cases) {
    const std::string before = Bytes();
    const Result result = Config(refused.args);
    // The status is fixed at 1 because a clash is a refused change, not a command line the tool
    // cannot parse.
    EXPECT_EQ(result.status, 1) << Join(refused.args);
    EXPECT_NE(result.err.find(refused.message), std::string::npos)
        << Join(refused.args) << "\n  said: " << result.err;
    // The database must stay byte for byte the same, as in the first test.
    EXPECT_EQ(Bytes(), before) << Join(refused.args);
  }
}

}  // namespace
}  // namespace toolstest
