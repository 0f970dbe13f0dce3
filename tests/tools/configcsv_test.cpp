// Data items as CSV: the reader's handling of what spreadsheets write, and export and import
// through the tool, round trip included.
#include "tools/config/configcsv.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/tools/configtool.h"
#include "tools/config/configdatabase.h"

namespace toolstest {
namespace {

// The reader is tried on text as spreadsheets save it, then on a quote left open, then on a round
// trip through the writer.
TEST(ConfigCsv, ReadsWhatSpreadsheetsWrite) {
  // `records` holds the expected fields of each record in order, and `lines` the line each record
  // starts on, so both have one entry per record.
  struct Case {
    std::string text;
    std::vector<std::vector<std::string>> records;
    std::vector<size_t> lines;
  };
  const std::vector<Case> cases = {
      {"a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, {1, 2}},
      {"a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}, {1, 2}},                // CR LF, no last line end
      {"\xEF\xBB\xBFitem,kind\n", {{"item", "kind"}}, {1}},            // a byte order mark
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}, {1}},  // quotes
      {"\"two\nlines\",z\nnext\n", {{"two\nlines", "z"}, {"next"}}, {1, 3}},
      {"a,,\n\n\nb\n", {{"a", "", ""}, {"b"}}, {1, 4}},  // blank lines skipped
      {"\"\"\n", {{""}}, {1}},                           // one empty quoted field
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    // "t.csv" is only the name put in front of error messages, as the expected "t.csv:2:" text
    // below shows.
    const auto records = zvconfig::ReadCsv(in, "t.csv");
    // On a size mismatch the ASSERT leaves the test, so the index loop never reads past
    // `c.records` or `c.lines`.
    ASSERT_EQ(records.size(), c.records.size()) << c.text;
    for (size_t i = 0; i < records.size(); ++i) {
      // Streaming `c.text` names the failing case in the report.
      EXPECT_EQ(records[i].fields, c.records[i]) << c.text;
      EXPECT_EQ(records[i].line, c.lines[i]) << c.text;
    }
  }
  std::istringstream open("a,b\nc,\"d\ne\n");
  // An open quote must raise ConfigError; if ReadCsv returns instead, ADD_FAILURE marks the test
  // failed.
  try {
    zvconfig::ReadCsv(open, "t.csv");
    ADD_FAILURE() << "an open quote was taken";
  } catch (const zvconfig::ConfigError& e) {
    // The message carries the file name and line as "name:line: text".
    EXPECT_STREQ(e.what(), "t.csv:2: a quote is not closed");
  }

  // What the writer quotes reads back as it was.
  const std::vector<std::string> fields = {"plain",    "with,comma",   "with \"quote\"",
                                           " padded ", "two\r\nlines", ""};
  // Beside a plain field, each field needs quoting for its own reason: a comma, a quote, spaces at
  // both ends, a CR LF inside, and the empty string.
  std::ostringstream out;
  zvconfig::WriteCsvRecord(out, fields);
  std::istringstream back(out.str());
  // Exactly one record must come back, so the CR LF inside a field must have stayed inside quotes
  // and not ended the record.
  const auto records = zvconfig::ReadCsv(back, "t.csv");
  ASSERT_EQ(records.size(), 1u);
  // Equality also shows that the spaces of " padded " survive and that the empty last field is
  // kept, not dropped.
  EXPECT_EQ(records[0].fields, fields);
}

// Adds to ConfigTool the objects that items hang in or refer to, and one item of each shape the
// export covers.
class ConfigItemsCsv : public ConfigTool {
 protected:
  // The places items hang in, and what they refer to, in the database `database`.
  void MakePlant(const std::filesystem::path& database) {
    // The tool is run here with the database as a parameter, not through Ok, which always targets
    // m_Database, so the same plant can be built in a second file.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"add", "port", "Line1", "--device", "/dev/ttyS1"},
             {"add", "device", "Line1.Meter3", "--station", "3"},
             {"add", "folder", "Line1.Meter3.Block1"},
             {"add", "conversion", "Percent", "--raw-low", "0", "--raw-high", "4095", "--eu-low",
              "0", "--eu-high", "100"},
             {"add", "signal", "Wave", "--type", "sine"},
             {"add", "limit-alarm", "High", "--hi", "90"},
             {"add", "template", "Pump"},
             {"add", "template-folder", "Pump.Motor"},
         }) {
      // The tool takes the program, the database and then the command, in this order.
      std::vector<std::string> full = {ConfigProgram(), database.string()};
      full.insert(full.end(), args.begin(), args.end());
      const Result result = RunProgram(full);
      // An ASSERT in a void helper leaves only MakePlant; the calling test goes on.
      ASSERT_EQ(result.status, 0) << Join(args) << ": " << result.err;
    }
  }
  // Each item fills different columns: a coil with an initial value, a float with a conversion and
  // a limit alarm, a string whose value holds a quote and a comma, an int32 array, a bit field
  // with a signal, and a template item.
  void AddItems() {
    Ok({"add", "item", "Line1.Meter3.Status", "--kind", "coil", "--address", "5", "--initial-value",
        "true"});
    Ok({"add", "item", "Line1.Meter3.Block1.Value", "--kind", "holding", "--address", "100",
        "--type", "float", "--conversion", "Percent", "--limit-alarm", "High"});
    Ok({"add", "item", "Line1.Meter3.Block1.Label", "--kind", "holding", "--address", "120",
        "--type", "string", "--length", "10", "--initial-value", "Tank \"A\", west"});
    Ok({"add", "item", "Line1.Meter3.Block1.Curve", "--kind", "input-register", "--address", "200",
        "--type", "int32", "--elements", "3", "--initial-value", "[1,-2,3]"});
    Ok({"add", "item", "Line1.Meter3.Block1.Mode", "--kind", "holding", "--address", "300",
        "--bit-offset", "2", "--bit-count", "3", "--signal", "Wave"});
    Ok({"add", "template-item", "Pump.Motor.Speed", "--kind", "holding", "--address", "10"});
  }
};

// Every column an export writes, in order, ending in CR LF; `template` stays empty for items
// outside templates.
constexpr char kHeader[] =
    "template,item,kind,address,type,length,elements,bit-offset,bit-count,conversion,signal,"
    "initial-value,digital-alarm,limit-alarm\r\n";

TEST_F(ConfigItemsCsv, ExportImportRoundTripAndChanges) {
  MakePlant(m_Database);
  AddItems();
  // In the expected text the rows follow item path order, with the template item last. Registers
  // without --type show uint16, the coil shows bool, and "holding" is written out as
  // holding-register.
  const Result exported = Config({"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out,
            std::string(kHeader) +
                ",Line1.Meter3.Block1.Curve,input-register,200,int32,,3,,,,,\"[1,-2,3]\",,\r\n"
                ",Line1.Meter3.Block1.Label,holding-register,120,string,10,,,,,,"
                "\"Tank \"\"A\"\", west\",,\r\n"
                ",Line1.Meter3.Block1.Mode,holding-register,300,uint16,,,2,3,,Wave,,,\r\n"
                ",Line1.Meter3.Block1.Value,holding-register,100,float,,,,,Percent,,,,High\r\n"
                ",Line1.Meter3.Status,coil,5,bool,,,,,,,true,,\r\n"
                "Pump,Motor.Speed,holding-register,10,uint16,,,,,,,,,\r\n");

  // Into another database with the same places: the same items come out again.
  const auto other = m_Dir / "other.db";
  // The second file gets the same plant but no items, so each imported row is an add.
  ASSERT_EQ(RunProgram({ConfigProgram(), "init", other.string()}).status, 0);
  MakePlant(other);
  const auto csv = m_Dir / "items.csv";
  dbtest::WriteFile(csv, exported.out);
  // `import` takes the file path after the command.
  const Result imported = RunProgram({ConfigProgram(), other.string(), "import", csv.string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "imported 6 items from " + csv.string() + ": 6 added, 0 changed, 0 unchanged\n");
  // The second file exporting the same bytes shows that the import stored every column the export
  // writes.
  EXPECT_EQ(RunProgram({ConfigProgram(), other.string(), "export"}).out, exported.out);

  // Importing what is there writes nothing; a changed and a new row are applied, other columns
  // left out of the file keep their values. Standard input works as a file.
  const std::string before = Bytes();
  // Each row matches an item already in the first database, so all six count as unchanged.
  EXPECT_EQ(Config({"import", csv.string()}).out,
            "imported 6 items from " + csv.string() + ": 0 added, 0 changed, 6 unchanged\n");
  // The same bytes show that unchanged rows write nothing, not even a counter.
  EXPECT_EQ(Bytes(), before);
  // "-" makes import read standard input, which gets the text passed here, as the message below
  // names. The header has only three columns, in an order of its own, and uses LF line ends.
  const Result edited = RunProgram({ConfigProgram(), m_Database.string(), "import", "-"},
                                   "item,address,kind\n"
                                   "Line1.Meter3.Block1.Value,104,holding\n"
                                   "Line1.Meter3.Block1.Fresh,400,coil\n");
  ASSERT_EQ(edited.status, 0) << edited.err;
  // Value exists and its address differs, so it is changed; Fresh is new, so it is added.
  EXPECT_EQ(edited.out, "imported 2 items from standard input: 1 added, 1 changed, 0 unchanged\n");
  const auto value = Named<CDataItemsRecord>("DataItems", "Value");
  EXPECT_EQ(value.m_Address, 104);
  // 10 is the type code Value got from --type float in AddItems; the file has no type column, so
  // the code stays.
  EXPECT_EQ(value.m_DataTypeCode, 10);  // not in the file: kept
  // The conversion column is absent too, so the flag set by --conversion Percent stays set.
  EXPECT_EQ(value.m_ConversionFlag, -1);
  // Fresh's kind `coil` is stored as data kind 0, the code the tool tests read for a coil.
  EXPECT_EQ(Named<CDataItemsRecord>("DataItems", "Fresh").m_DataKind, 0);
}

// Each file is imported over a database that already holds the plant and items. Every case must
// end with status 1, name the file and line, and leave the file as it was, byte for byte.
TEST_F(ConfigItemsCsv, AnyBadRowWritesNothingAndNamesItsLine) {
  MakePlant(m_Database);
  AddItems();
  struct Case {
    std::string csv;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"item,kind,address\nLine1.Meter3.A,coil,1\nLine1.Meter3.B,coil,0\n",
       "items.csv:3: --address 0: Line1.Meter3.B would use addresses 0 to 0"},
      {"item,kind,address\nLine1.Meter3.A,coil,1\nLine1.Meter3.a,coil,2\n",
       "items.csv:3: Line1.Meter3.a is on line 2 already"},
      {"item,kind,address\nLine1.Meter3.block1,coil,1\n",
       "items.csv:2: Line1.Meter3.block1 is a folder, not an item"},
      {"item,address\nLine1.Meter3.New,1\n", "items.csv:2: --kind is needed for a new item"},
      {"item,kind,address\nLine1.Meter3.Status,holding,1\nLine1.Meter3.STATUS,coil,2\n",
       "items.csv:3: Line1.Meter3.STATUS is on line 2 already"},
      {"item,kind,adress\n", "items.csv:1: unknown column 'adress'"},
      {"kind,address\ncoil,1\n", "items.csv:1: the column 'item' is missing"},
      {"item,kind,address\nLine1.Meter3.A,coil\n", "items.csv:2: 2 fields where the header has 3"},
      {"item,kind,address\nLine1.Nope.A,coil,1\n", "items.csv:2: Line1.Nope does not exist"},
      {"template,item,kind,address\nNope,X,coil,1\n", "items.csv:2: Nope does not exist"},
      {"item,kind,address,conversion\nLine1.Meter3.A,coil,1,Percent\n",
       "items.csv:2: --conversion scales numbers"},
      {"", "items.csv: empty (a header row is needed)"},
  };
  const auto csv = m_Dir / "items.csv";
  for (const Case& c : cases) {
    dbtest::WriteFile(csv, c.csv);
    const std::string before = Bytes();
    // `before` is read just ahead of the run, so each case is checked against the file it started
    // from.
    const Result result = Config({"import", csv.string()});
    EXPECT_EQ(result.status, 1) << c.csv;
    // The message is searched for, not compared whole, so other text on standard error does not
    // fail the case.
    EXPECT_NE(result.err.find(c.message), std::string::npos)
        << c.csv << "\n  said: " << result.err << "  expected: " << c.message;
    EXPECT_EQ(Bytes(), before) << c.csv;
  }
}

}  // namespace
}  // namespace toolstest
