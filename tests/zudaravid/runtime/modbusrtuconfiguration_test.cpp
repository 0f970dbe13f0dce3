// The Modbus configuration on real database files made from the configuration schema: the
// bookkeeping tables, loading every configuration-wide table, incremental loads, data link
// files, the change check, the address space's load, and databases that someone else wrote
// (hostile rows, missing tables, files that are not databases).
#include "zudaravid/runtime/modbusrtuconfiguration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "commonfiles/conversions.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/trace/trace.h"
#include "tests/db_support/dbtestsupport.h"
#include "tests/runtimelib/engine_test_support.h"
#include "zudaravid/commonfiles/configurationschema.h"

namespace {

using namespace dbtest;
using enginetest::TestComponent;

// Turns a path into the wide string the COM interfaces take, going through its UTF-8 form.
WString Wide(const std::filesystem::path& path) { return Utf8ToWide(path.string()); }

// An address space that records the exchanges the configuration's load makes it run.
class RecordingAS : public COPCMemoryAS {
 public:
  // One record per DBExchange call, kept in call order, so a test can check which database the
  // address space read, which configuration sequence it was given and whether only changes were
  // asked for.
  struct Exchange {
    std::string file;  // the database the source opened
    LONG configurationSequence;
    BOOL changesOnly;
  };
  std::vector<Exchange> exchanges;
  // What DBExchange answers when the base exchange succeeds; a test sets E_FAIL here to make the
  // address space fail a load on a sound database.
  HRESULT result = S_OK;

  // Runs the real exchange first, so the address space still loads, then records the call; a
  // failure of the base exchange is answered before `result`.
  HRESULT DBExchange(const CDataSource& source, DWORD direction, LONG configurationSequence,
                     BOOL changesOnly) override {
    const HRESULT hr =
        COPCMemoryAS::DBExchange(source, direction, configurationSequence, changesOnly);
    exchanges.push_back({source.GetFileName(), configurationSequence, changesOnly});
    return FAILED(hr) ? hr : result;
  }
};

// Swaps in a RecordingAS through the configuration's factory hook and keeps a reference to it in
// `addressSpace`, so a test reaches the address space without asking the configuration for it.
class RecordingConfiguration : public CZudaraVidConfiguration {
 public:
  ComPtr<RecordingAS> addressSpace;

 protected:
  // The reference is stored before it is handed out; on failure `made` is left as it was and the
  // configuration gets the error.
  HRESULT CreateAddressSpaceObject(ComPtr<IOPCTKMemoryAS>* made) override {
    const HRESULT hr = CreateComObject(&addressSpace);
    if (FAILED(hr)) return hr;
    *made = addressSpace.Get();
    return S_OK;
  }
};

// Each test gets a schema database in its own temporary directory and a configuration bound to a
// test component whose configurationFileName names that file; CheckForChanges compares the loaded
// source with that name, so tests change it to see NEW_SOURCE.
class ModbusConfiguration : public ::testing::Test {
 protected:
  // The database must exist before the component names it, and SetComponent comes last. Tests that
  // loop over cases call TearDown, remove the file and call SetUp again to start each case on a
  // fresh database with new objects.
  void SetUp() override {
    ASSERT_EQ(CreateConfigurationDatabase(m_Database), S_OK);
    ASSERT_EQ(CreateComObject(&m_Component), S_OK);
    m_Component->configurationFileName = Wide(m_Database);
    ASSERT_EQ(CreateComObject(&m_Configuration), S_OK);
    ASSERT_EQ(m_Configuration->SetComponent(m_Component.Get()), S_OK);
  }
  // Also called by hand inside the case loops, before SetUp replaces m_Configuration, so the old
  // configuration's cycles are broken before its last reference goes.
  void TearDown() override {
    // Breaks the cycles with the component and the address space.
    (void)m_Configuration->SetComponent(nullptr);
  }

  // Opens a connection per call; an empty path means the fixture's database, so a test can also
  // write a second file such as the oddly named one.
  void Exec(const std::string& sql, const std::filesystem::path& database = {}) {
    Writer writer(database.empty() ? m_Database : database);
    writer.Exec(sql);
  }

  // Writes a row as the configuration tool does: the row's Sequence is the number its table's
  // "$" counter hands out, and the counter moves on, in one transaction.
  void WriteRow(const std::string& table, const std::string& columns,
                const std::string& values) {
    // One connection for the whole transaction, so the INSERT's sub-select and the counter's
    // UPDATE see the same counter. Example: with "$Ports" at 11 the row gets Sequence 11 and the
    // counter becomes 12, so the configuration then reports sequence 11 for "$Ports".
    Writer writer(m_Database);
    writer.Exec("BEGIN");
    // INSERT OR REPLACE lets a test rewrite an existing ID: the replaced row gets a new Sequence,
    // which is how an edit is announced to an update.
    writer.Exec("INSERT OR REPLACE INTO [" + table + "] (" + columns + ", [Sequence]) VALUES (" +
                values + ", (SELECT [ID] FROM [IDSequences] WHERE [SeqName] = '$" + table +
                "'))");
    writer.Exec("UPDATE [IDSequences] SET [ID] = [ID] + 1 WHERE [SeqName] = '$" + table + "'");
    writer.Exec("COMMIT");
  }

  // Replaces a table by a copy without types or constraints, so that it can hold values its
  // schema refuses. Rows are changed afterwards with UPDATE only.
  void Loosen(const std::string& table) {
    // CREATE TABLE AS SELECT keeps the column names, their order and the rows, but not types,
    // constraints or defaults; the column numbers in the trace lines the tests expect therefore
    // stay those of the schema table.
    Writer writer(m_Database);
    writer.Exec("ALTER TABLE [" + table + "] RENAME TO [Strict" + table + "]");
    writer.Exec("CREATE TABLE [" + table + "] AS SELECT * FROM [Strict" + table + "]");
    writer.Exec("DROP TABLE [Strict" + table + "]");
  }

  // Sets a counter directly, without writing a row; the configuration reports one less than the
  // counter, so SetCounter("$Ports", 11) is read as sequence 10.
  void SetCounter(const std::string& name, LONG id) {
    Exec("UPDATE [IDSequences] SET [ID] = " + std::to_string(id) + " WHERE [SeqName] = '" +
         name + "'");
  }

  // A full load unless SetChangesOnly(TRUE) is in effect on the configuration; the flag stays set
  // until it is cleared.
  HRESULT Load(const std::filesystem::path& file) {
    ComPtr<IPersistFile> persist;
    EXPECT_EQ(m_Configuration.As(&persist), S_OK);
    return persist->Load(Wide(file).c_str(), 0);
  }
  HRESULT Load() { return Load(m_Database); }
  // Clears the flag again afterwards, so a later Load() is a full load; tests that set the flag by
  // hand must clear it themselves.
  HRESULT Update() {
    EXPECT_EQ(m_Configuration->SetChangesOnly(TRUE), S_OK);
    const HRESULT hr = Load();
    EXPECT_EQ(m_Configuration->SetChangesOnly(FALSE), S_OK);
    return hr;
  }
  // The same load through IPersistLinkFile: the file named is a data link file, and the database
  // is the one it names.
  HRESULT LoadLink(const std::filesystem::path& link) {
    ComPtr<IPersistLinkFile> persist;
    EXPECT_EQ(m_Configuration.As(&persist), S_OK);
    return persist->Load(Wide(link).c_str(), 0);
  }

  // The status starts at a value the tests never expect, so a check that leaves it unset fails the
  // comparison.
  WORD Check() {
    WORD status = 99;
    EXPECT_EQ(m_Configuration->CheckForChanges(&status), S_OK);
    return status;
  }
  // The name is a counter name with its "$" prefix; -99 makes an unset output show up in the
  // comparison.
  LONG Sequence(WStringView name) {
    LONG sequence = -99;
    EXPECT_EQ(m_Configuration->GetSequence(name, &sequence), S_OK) << WideToUtf8(name);
    return sequence;
  }

  // A data link file naming `database`.
  std::filesystem::path MakeLink(const std::string& name, const std::filesystem::path& database) {
    // A UTF-16LE file with an [oledb] header, a comment line and the connection line InitString
    // builds for `database`.
    const auto link = m_Dir / name;
    WriteFile(link, Utf16LeFile(u"[oledb]\r\n; the configuration\r\n" + InitString(database) +
                                u"\r\n"));
    return link;
  }

  // The HRESULT is dropped: an unknown ID gives an empty pointer. Tests compare the returned
  // pointers to check that a reload keeps the same object.
  ComPtr<IOPCTKConversion> Conversion(LONG id) {
    ComPtr<IOPCTKConversion> conversion;
    (void)m_Configuration->GetConversion(id, conversion.ReleaseAndGetAddressOf());
    return conversion;
  }
  ComPtr<IOPCTKLimitAlarmDefinition> Limit(LONG id) {
    ComPtr<IOPCTKLimitAlarmDefinition> definition;
    (void)m_Configuration->GetLimitAlarmDefinition(id, definition.ReleaseAndGetAddressOf());
    return definition;
  }
  // Whether the configuration has an object for `id` in the map of `table`.
  bool Has(const std::string& table, LONG id) {
    // Starts at E_UNEXPECTED so an unknown table name fails the EXPECT below; each lookup fills a
    // temporary pointer that is released at the end of its statement.
    HRESULT hr = E_UNEXPECTED;
    if (table == "Conversions") {
      hr = m_Configuration->GetConversion(id, ComPtr<IOPCTKConversion>().ReleaseAndGetAddressOf());
    } else if (table == "SimulationSignals") {
      hr = m_Configuration->GetSimulationSignal(id,
                                                ComPtr<IOPCTKSignal>().ReleaseAndGetAddressOf());
    } else if (table == "DigitalAlarmDefinitions") {
      hr = m_Configuration->GetDigitalAlarmDefinition(
          id, ComPtr<IOPCTKDigitalAlarmDefinition>().ReleaseAndGetAddressOf());
    } else if (table == "LimitAlarmDefinitions") {
      hr = m_Configuration->GetLimitAlarmDefinition(
          id, ComPtr<IOPCTKLimitAlarmDefinition>().ReleaseAndGetAddressOf());
    } else if (table == "DeviceParameters") {
      hr = m_Configuration->GetDeviceParameters(
          id, ComPtr<IZudaraVidDeviceParameters>().ReleaseAndGetAddressOf());
    }
    // A lookup answers S_OK when the ID is loaded and E_FAIL when it is not; any other answer
    // fails the test.
    EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << table << " " << id;
    return hr == S_OK;
  }

  TempDir m_Dir;
  std::filesystem::path m_Database = m_Dir / "config.db";
  ComPtr<TestComponent> m_Component;
  ComPtr<CZudaraVidConfiguration> m_Configuration;
};

// Passes `raw` as a double through DeviceToClient; a result that is not a double becomes NAN,
// which fails any EXPECT_DOUBLE_EQ. Example: Flow maps raw 0 to 4095 onto 0 to 100, so 4095 scales
// to 100.
double Scaled(IOPCTKConversion* conversion, double raw) {
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  in.vt = VT_R8;
  in.dblVal = raw;
  EXPECT_EQ(conversion->DeviceToClient(&in, &out), S_OK);
  return out.vt == VT_R8 ? out.dblVal : NAN;
}

WString Name(IOPCTKConversion* conversion) {
  WString name;
  EXPECT_EQ(conversion->GetName(&name), S_OK);
  return name;
}

// --- Bookkeeping tables and the change check ---

TEST_F(ModbusConfiguration, ANewDatabaseHasSequenceZeroAndReportsNoChange) {
  // In a fresh database the counters hand out nothing yet and read as sequence 0; the table IDs
  // come from the TableIDs table of the schema database, and an unknown table name answers
  // E_INVALIDARG rather than E_FAIL.
  ASSERT_EQ(Load(), S_OK);
  EXPECT_EQ(Sequence(u"$Ports"), 0);
  EXPECT_EQ(Sequence(u"$Del$DataItems"), 0);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);
  LONG tableID = 0;
  EXPECT_EQ(m_Configuration->GetTableID(u"Ports", &tableID), S_OK);
  EXPECT_EQ(tableID, 9);
  EXPECT_EQ(m_Configuration->GetTableID(u"DeviceParameters", &tableID), S_OK);
  EXPECT_EQ(tableID, 18);
  EXPECT_EQ(m_Configuration->GetTableID(u"NoSuchTable", &tableID), E_INVALIDARG);
}

TEST_F(ModbusConfiguration, WithoutCountersTheSequenceIsZeroUntilACounterMovesOn) {
  // With every counter gone each sequence counts as 0, so nothing changes until a "$" counter
  // hands out a number.
  Exec("DELETE FROM [IDSequences]");
  // Names that do not begin with "$" are not counters.
  Exec("INSERT INTO [IDSequences] VALUES ('Ports', 40), ('x$Ports', 50)");
  ASSERT_EQ(Load(), S_OK);
  LONG sequence;
  EXPECT_EQ(m_Configuration->GetSequence(u"Ports", &sequence), E_FAIL);
  // Names without the leading "$" are not kept, so GetSequence answers E_FAIL for them; the check
  // runs twice to show that it moves no state.
  EXPECT_EQ(m_Configuration->GetSequence(u"x$Ports", &sequence), E_FAIL);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);

  // A counter at 1 is sequence 0, the same as a missing counter, so its appearance is no change;
  // at 3 it is sequence 2, which is.
  Exec("INSERT INTO [IDSequences] VALUES ('$Ports', 1)");  // nothing handed out yet
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);
  SetCounter("$Ports", 3);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_CHANGED);
}

TEST_F(ModbusConfiguration, PortsCounterElevenIsSequenceTenAndAWrittenPortIsAChange) {
  // Counter 11 is read as sequence 10 at the load.
  SetCounter("$Ports", 11);
  ASSERT_EQ(Load(), S_OK);
  EXPECT_EQ(Sequence(u"$Ports"), 10);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);

  // GetSequence already answers what the check read (11), yet the check keeps answering CHANGED
  // until an update loads the change.
  WriteRow("Ports", "[ID], [Name]", "1, 'Line1'");  // "$Ports" is 12 now
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_CHANGED);
  EXPECT_EQ(Sequence(u"$Ports"), 11);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_CHANGED) << "until the change is loaded";

  ASSERT_EQ(Update(), S_OK);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);
}

// Each counter is compared with its own loaded value, not only the largest: "$DataItems" at 501
// stays the largest while "$Ports" moves from 11 to 12, a counter is set back, removed or added.
TEST_F(ModbusConfiguration, AChangeOfAnyCounterIsSeenEvenBelowTheLargest) {
  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"a port written after 500 data items",
       "UPDATE [IDSequences] SET [ID] = [ID] + 1 WHERE [SeqName] = '$Ports'"},
      {"a deletion", "UPDATE [IDSequences] SET [ID] = [ID] + 1 WHERE [SeqName] = '$Del$Devices'"},
      {"a counter set back", "UPDATE [IDSequences] SET [ID] = 2 WHERE [SeqName] = '$Folders'"},
      {"a counter gone", "DELETE FROM [IDSequences] WHERE [SeqName] = '$Folders'"},
      {"a new counter", "INSERT INTO [IDSequences] VALUES ('$NewTable', 4)"},
  };
  // Every case starts on a fresh database with the same three counters loaded, so one case's
  // change cannot hide the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    std::filesystem::remove(m_Database);
    SetUp();
    SetCounter("$DataItems", 501);
    SetCounter("$Folders", 7);
    SetCounter("$Ports", 11);
    ASSERT_EQ(Load(), S_OK);
    ASSERT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);
    Exec(c.sql);
    EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_CHANGED);
    EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_CHANGED) << "until the change is loaded";
    ASSERT_EQ(Update(), S_OK);
    EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);
  }
  // A counter that appears with nothing handed out is no change: a missing one counts as 0.
  Exec("INSERT INTO [IDSequences] VALUES ('$Empty', 1)");
  // A new counter at 1 reads as sequence 0, which equals the 0 a missing counter counts as.
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);
}

// The sequence is the counter minus one with no floor: 0 reads as -1, and moving the counter to 1
// makes sequence 0, a change.
TEST_F(ModbusConfiguration, ACounterOfZeroIsReadAsMinusOneAsWritten) {
  SetCounter("$Devices", 0);
  ASSERT_EQ(Load(), S_OK);
  EXPECT_EQ(Sequence(u"$Devices"), -1);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);
  SetCounter("$Devices", 1);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_CHANGED);
  EXPECT_EQ(Sequence(u"$Devices"), 0);
}

// Once the component names another file the check answers NEW_SOURCE; naming the loaded file again
// brings it back to NO_CHANGE.
TEST_F(ModbusConfiguration, AnotherConfigurationFileIsStatusTwo) {
  ASSERT_EQ(Load(), S_OK);
  m_Component->configurationFileName = Wide(m_Dir / "other.db");
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NEW_SOURCE);
  m_Component->configurationFileName = Wide(m_Database);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);
}

// Table IDs are read at the first load of a database path and kept for later loads of that path,
// while the counters are read at every load (5 read as 4). A copy under another path reads its own
// table IDs and sees the 99.
TEST_F(ModbusConfiguration, TableIDsAreReadOncePerDatabase) {
  ASSERT_EQ(Load(), S_OK);
  Exec("UPDATE [TableIDs] SET [TableID] = 99 WHERE [TableName] = 'Ports'");
  SetCounter("$Ports", 5);
  ASSERT_EQ(Load(), S_OK);
  LONG tableID = 0;
  EXPECT_EQ(m_Configuration->GetTableID(u"Ports", &tableID), S_OK);
  EXPECT_EQ(tableID, 9) << "the second load of the same database keeps the table IDs";
  EXPECT_EQ(Sequence(u"$Ports"), 4) << "while the sequences are read again";

  // Another database reads its own.
  const auto other = m_Dir / "other.db";
  std::filesystem::copy_file(m_Database, other);
  ASSERT_EQ(Load(other), S_OK);
  EXPECT_EQ(m_Configuration->GetTableID(u"Ports", &tableID), S_OK);
  EXPECT_EQ(tableID, 99);
}

// One bookkeeping row made unreadable: the UPDATE that breaks it, the load's expected failure, and
// the trace line naming the reader; a null trace means the row simply drops out of what is
// selected.
struct BadBookkeepingRow {
  const char* what;
  const char* table;
  const char* update;
  HRESULT expected;
  const char* trace;
};

TEST_F(ModbusConfiguration, ABookkeepingRowThatCannotBeReadFailsTheLoadAndKeepsTheMaps) {
  const BadBookkeepingRow cases[] = {
      {"smallest counter", "IDSequences",
       "UPDATE [IDSequences] SET [ID] = -2147483648 WHERE [SeqName] = '$Devices'",
       DB_E_DATAOVERFLOW,
       "Failed loading records for \"IDSequences\" in COPCConfiguration::ReadSequenceIDTable."},
      {"counter as text", "IDSequences",
       "UPDATE [IDSequences] SET [ID] = 'many' WHERE [SeqName] = '$Devices'",
       DB_E_CANTCONVERTVALUE,
       "Failed loading records for \"IDSequences\" in COPCConfiguration::ReadSequenceIDTable."},
      {"counter without a name", "IDSequences",
       "UPDATE [IDSequences] SET [SeqName] = NULL WHERE [SeqName] = '$Devices'",
       DB_E_SCHEMAVIOLATION,
       // The row is no longer selected by its name: the sequences load without it.
       nullptr},
      {"table ID as a fraction", "TableIDs",
       "UPDATE [TableIDs] SET [TableID] = 0.5 WHERE [TableName] = 'Ports'",
       DB_E_CANTCONVERTVALUE,
       "Failed loading records for \"TableIDs\" in COPCConfiguration::ReadTableIDsTable."},
      {"table without a name", "TableIDs",
       "UPDATE [TableIDs] SET [TableName] = NULL WHERE [TableName] = 'Ports'",
       DB_E_SCHEMAVIOLATION,
       "Failed loading records for \"TableIDs\" in COPCConfiguration::ReadTableIDsTable."},
  };
  // Each case runs on a fresh database. "$Ports" at 8 is loaded first (sequence 7) and then set to
  // 12, so a failed load that kept the old values still answers 7, while a load that read the
  // table answers 11.
  for (const BadBookkeepingRow& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    std::filesystem::remove(m_Database);
    SetUp();
    SetCounter("$Ports", 8);
    // TableIDs cases skip the first load because table IDs are read only once per database; a bad
    // row written after it would never be read.
    const bool tableIDs = std::string(c.table) == "TableIDs";
    // Table IDs are read once: the bad row must be there at the first load to be read.
    if (!tableIDs) {
      ASSERT_EQ(Load(), S_OK);
    }
    // The strict table refuses these values, so it is loosened before the UPDATE.
    Loosen(c.table);
    Exec(c.update);
    SetCounter("$Ports", 12);

    TraceCapture trace;
    const HRESULT hr = Load();
    // A counter without a name is not selected, so the load succeeds, "$Devices" is unknown and
    // "$Ports" reads its new value 11.
    if (c.trace == nullptr) {
      EXPECT_EQ(hr, S_OK);
      LONG sequence;
      EXPECT_EQ(m_Configuration->GetSequence(u"$Devices", &sequence), E_FAIL);
      EXPECT_EQ(Sequence(u"$Ports"), 11);
      continue;
    }
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(trace.Count(c.trace), 1u);
    LONG value = 0;
    if (tableIDs) {
      EXPECT_EQ(m_Configuration->GetTableID(u"Devices", &value), E_INVALIDARG)
          << "no half-read table IDs";
    } else {
      // A failed sequence read keeps the values of the last good load: "$Ports" 7, "$Devices" 0.
      // The check reads the same bad row and answers the same failure.
      EXPECT_EQ(Sequence(u"$Ports"), 7) << "the sequences stay as they were";
      EXPECT_EQ(Sequence(u"$Devices"), 0);
      WORD status;
      EXPECT_EQ(m_Configuration->CheckForChanges(&status), c.expected);
    }
  }
}

// With both bookkeeping tables gone the data tables still load in full; there are no sequences or
// table IDs to answer, and the check sees nothing that changed.
TEST_F(ModbusConfiguration, MissingBookkeepingTablesAreNotAnError) {
  Exec("DROP TABLE [IDSequences]");
  Exec("DROP TABLE [TableIDs]");
  Exec("INSERT INTO [Conversions] ([ID], [Name], [ConversionType]) VALUES (1, 'Plain', 0)");
  ASSERT_EQ(Load(), S_OK);
  EXPECT_TRUE(Has("Conversions", 1));
  LONG value;
  EXPECT_EQ(m_Configuration->GetSequence(u"$Conversions", &value), E_FAIL);
  EXPECT_EQ(m_Configuration->GetTableID(u"Conversions", &value), E_INVALIDARG);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);
}

// --- Persistence and sources ---

TEST_F(ModbusConfiguration, GetCurFileAnswersTheLoadedNameOfItsKind) {
  // Before any load GetCurFile answers S_FALSE with its default pattern; each interface answers
  // only a name loaded through it, so after a database file load the link interface still answers
  // S_FALSE. The caller frees each answer with CoTaskMemFree.
  ComPtr<IPersistFile> file;
  ComPtr<IPersistLinkFile> link;
  ASSERT_EQ(m_Configuration.As(&file), S_OK);
  ASSERT_EQ(m_Configuration.As(&link), S_OK);
  LPOLESTR name = nullptr;
  EXPECT_EQ(file->GetCurFile(&name), S_FALSE);
  EXPECT_EQ(WideView(name), u"*.mdb");
  CoTaskMemFree(name);

  ASSERT_EQ(Load(), S_OK);
  EXPECT_EQ(file->GetCurFile(&name), S_OK);
  EXPECT_EQ(WideView(name), Wide(m_Database));
  CoTaskMemFree(name);
  EXPECT_EQ(link->GetCurFile(&name), S_FALSE);
  EXPECT_EQ(WideView(name), u"*.udl");
  CoTaskMemFree(name);
}

// A missing file fails with STG_E_FILENOTFOUND and a file that is not a database with E_FAIL; the
// name is still taken as the current file, the objects of the earlier load stay, and a check
// against that file answers the same failure.
TEST_F(ModbusConfiguration, AFailedLoadIsReportedAndKeepsTheNameAndWhatWasLoaded) {
  WriteRow("Conversions", "[ID], [Name], [ConversionType]", "1, 'Plain', 0");
  ASSERT_EQ(Load(), S_OK);
  const ComPtr<IOPCTKConversion> loaded = Conversion(1);
  ASSERT_TRUE(loaded);

  const auto text = m_Dir / "notes.txt";
  WriteFile(text, std::string(4096, 'n'));
  struct Case {
    std::filesystem::path file;
    HRESULT expected;
  };
  for (const Case& c : {Case{m_Dir / "missing.db", STG_E_FILENOTFOUND}, Case{text, E_FAIL}}) {
    SCOPED_TRACE(c.file.string());
    TraceCapture trace;
    EXPECT_EQ(Load(c.file), c.expected);
    // The database layer says why, the configuration which load failed; both name the file.
    EXPECT_EQ(trace.Count("Failed loading the configuration from \"" + c.file.string() + "\"."),
              1u);
    bool named = false;
    for (const std::string& text : trace.Texts()) {
      // rfind with position 0 is a prefix test; the rest of the line is the database layer's
      // reason, which is not checked.
      named |= text.rfind("Failed opening database \"" + c.file.string() + "\": ", 0) == 0;
    }
    EXPECT_TRUE(named);
    ComPtr<IPersistFile> file;
    ASSERT_EQ(m_Configuration.As(&file), S_OK);
    LPOLESTR name = nullptr;
    EXPECT_EQ(file->GetCurFile(&name), S_OK);
    EXPECT_EQ(WideView(name), Wide(c.file));
    CoTaskMemFree(name);
    EXPECT_EQ(Conversion(1), loaded) << "what was loaded stays";
    WORD status;
    m_Component->configurationFileName = Wide(c.file);
    EXPECT_EQ(m_Configuration->CheckForChanges(&status), c.expected);
  }
}

// The component names the link file, and the row written makes "$Conversions" 2, read as sequence
// 1.
TEST_F(ModbusConfiguration, ADataLinkFileNamesTheDatabase) {
  WriteRow("Conversions", "[ID], [Name], [ConversionType]", "1, 'Plain', 0");
  const auto link = MakeLink("config.udl", m_Database);
  m_Component->configurationFileName = Wide(link);
  ASSERT_EQ(LoadLink(link), S_OK);
  EXPECT_TRUE(Has("Conversions", 1));
  EXPECT_EQ(Sequence(u"$Conversions"), 1);

  ComPtr<IPersistLinkFile> persist;
  ASSERT_EQ(m_Configuration.As(&persist), S_OK);
  LPOLESTR name = nullptr;
  EXPECT_EQ(persist->GetCurFile(&name), S_OK);
  EXPECT_EQ(WideView(name), Wide(link));
  CoTaskMemFree(name);

  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);
  WriteRow("Conversions", "[ID], [Name], [ConversionType]", "2, 'Second', 0");
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_CHANGED);
  // The changes-only flag set here stays set for the rest of the test; the update through the link
  // picks up row 2 by its new sequence.
  EXPECT_EQ(m_Configuration->SetChangesOnly(TRUE), S_OK);
  ASSERT_EQ(LoadLink(link), S_OK);
  EXPECT_TRUE(Has("Conversions", 2));
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);

  // The component now names the database file itself: another source.
  m_Component->configurationFileName = Wide(m_Database);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NEW_SOURCE);

  // A data link file that names no database.
  const auto broken = m_Dir / "broken.udl";
  WriteFile(broken, "[oledb]\r\nProvider=Nothing\r\n");
  // A link whose connection line names no database answers E_INVALIDARG.
  EXPECT_EQ(LoadLink(broken), E_INVALIDARG);
}

// The file name and the password contain ";", "=" and quotes; loads must treat them as values, so
// the odd file opens and row 6 loads rather than another file being named.
TEST_F(ModbusConfiguration, TheFileNameAndThePasswordStayValuesOfTheConnectionString) {
  // A name that would add properties if it were pasted into the connection string.
  const auto odd = m_Dir / "odd;Data Source=elsewhere.db;x=\"y\".db";
  ASSERT_EQ(CreateConfigurationDatabase(odd), S_OK);
  Exec("INSERT INTO [Conversions] ([ID], [Name]) VALUES (6, 'Odd')", odd);
  ASSERT_EQ(m_Configuration->SetDatabasePassword(u"p;w=\"x\""), S_OK);

  TraceCapture trace;
  ASSERT_EQ(Load(odd), S_OK);
  EXPECT_TRUE(Has("Conversions", 6));
  EXPECT_EQ(Load(m_Dir / "missing.db"), STG_E_FILENOTFOUND);
  ASSERT_EQ(m_Configuration->SetDatabasePassword(kDefaultDatabasePassword), S_OK);
  EXPECT_EQ(Load(m_Dir / "missing.db"), STG_E_FILENOTFOUND);
  // Every trace record, its text and all its elements, is searched; neither the password's text
  // nor the other checked fragment may appear in any of them.
  EXPECT_GT(trace.Records().size(), 0u);
  for (const TraceRecord& record : trace.Records()) {
    std::string all = record.text;
    for (const auto& [name, value] : record.elements) all += name + "=" + value;
    EXPECT_EQ(all.find("p;w="), std::string::npos) << all;
    EXPECT_EQ(all.find("dbq.KMZ"), std::string::npos) << all;
  }
}

// --- Loading the configuration-wide tables ---

TEST_F(ModbusConfiguration, EveryConfigurationWideTableIsLoadedByRowID) {
  // One row per configuration-wide table; the two limit rows are written out of ID order so the
  // enumeration's ascending order is checked below.
  WriteRow("Conversions",
           "[ID], [Name], [ConversionType], [EULow], [EUHigh], [RawLow], [RawHigh], "
           "[ClampingMode]",
           "1, 'Flow', 1, 0, 100, 0, 4095, 0");
  WriteRow("SimulationSignals", "[ID], [Name], [SignalType], [Amplitude], [Period]",
           "2, 'Ramp', 3, 10, 60");
  WriteRow("DigitalAlarmDefinitions",
           "[ID], [Name], [DefinitionText7], [DefinitionFlag8], [Message], [Severity]",
           "3, 'Pump', 'Pump 1 running', -1, 'Pump tripped', 600");
  WriteRow("LimitAlarmDefinitions", "[ID], [Name], [HiEnabled], [HiLimit], [HiSeverity]",
           "9, 'Level', -1, 80, 500");
  WriteRow("LimitAlarmDefinitions", "[ID], [Name]", "4, 'Pressure'");
  {
    Writer writer(m_Database);
    // Sets 5 to 10: the rows of position values, whose yes/no columns differ from row to row.
    for (ULONG r = 0; r < kPositionRows; ++r) {
      InsertPositionRow(writer, kDeviceParametersTable, CDeviceParametersRecord::kLayout, r, false,
                        static_cast<LONG>(5 + r));
    }
  }
  ASSERT_EQ(Load(), S_OK);

  // Flow maps raw 0 to 4095 onto 0 to 100, so raw 4095 gives 100.
  const ComPtr<IOPCTKConversion> conversion = Conversion(1);
  ASSERT_TRUE(conversion);
  EXPECT_EQ(Name(conversion.Get()), u"Flow");
  EXPECT_DOUBLE_EQ(Scaled(conversion.Get(), 4095), 100.0);

  ComPtr<IOPCTKSignal> link;
  ASSERT_EQ(m_Configuration->GetSimulationSignal(2, link.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IOPCTKSignalBaseType> signal;
  ASSERT_EQ(link->GetSignal(signal.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IOPCTKSignalParameters> parameters;
  ASSERT_EQ(signal.As(&parameters), S_OK);
  LONG type = -1;
  EXPECT_EQ(parameters->GetSignalType(&type), S_OK);
  EXPECT_EQ(type, OPCTK_SIGNAL_RAMP);

  ComPtr<IOPCTKDigitalAlarmDefinition> digital;
  ASSERT_EQ(m_Configuration->GetDigitalAlarmDefinition(3, digital.ReleaseAndGetAddressOf()), S_OK);
  OPCTKDigitalAlarmSettings digitalSettings;
  ASSERT_EQ(digital->GetDigitalSettings(&digitalSettings), S_OK);
  EXPECT_EQ(digitalSettings.name, u"Pump");
  EXPECT_EQ(digitalSettings.description, u"Pump 1 running");
  EXPECT_EQ(digitalSettings.normalState, -1);
  EXPECT_EQ(digitalSettings.subCondition.message, u"Pump tripped");
  EXPECT_EQ(digitalSettings.subCondition.severity, 600);

  OPCTKLimitAlarmSettings limitSettings;
  ASSERT_TRUE(Limit(9));
  ASSERT_EQ(Limit(9)->GetLimitSettings(&limitSettings), S_OK);
  EXPECT_EQ(limitSettings.name, u"Level");
  EXPECT_EQ(limitSettings.subConditions[OPCTK_LIMIT_HI].enabled, -1);
  EXPECT_EQ(limitSettings.subConditions[OPCTK_LIMIT_HI].limit, 80.0);
  EXPECT_EQ(limitSettings.subConditions[OPCTK_LIMIT_HI].severity, 500);

  // The parameter set: limits 1-4 from columns 5-8, 5-8 from the yes/no columns 9-12 (true
  // widened to -1), 9-12 from columns 13-16, 0 and 13 zero; flags 1-21 from columns 17-37;
  // flag 1 from column 38, flag 2 from column 39.
  for (ULONG r = 0; r < kPositionRows; ++r) {
    SCOPED_TRACE(r);
    ComPtr<IZudaraVidDeviceParameters> set;
    ASSERT_EQ(m_Configuration->GetDeviceParameters(static_cast<LONG>(5 + r),
                                                   set.ReleaseAndGetAddressOf()),
              S_OK);
    DWORD limits[kDeviceLimitCount];
    ASSERT_EQ(set->GetLimits(limits), S_OK);
    const DWORD expectedLimits[kDeviceLimitCount] = {
        0,
        static_cast<DWORD>(PositionLong(5, r)),
        static_cast<DWORD>(PositionLong(6, r)),
        static_cast<DWORD>(PositionLong(7, r)),
        static_cast<DWORD>(PositionLong(8, r)),
        static_cast<DWORD>(PositionYesNo(9, r)),
        static_cast<DWORD>(PositionYesNo(10, r)),
        static_cast<DWORD>(PositionYesNo(11, r)),
        static_cast<DWORD>(PositionYesNo(12, r)),
        static_cast<DWORD>(PositionLong(13, r)),
        static_cast<DWORD>(PositionLong(14, r)),
        static_cast<DWORD>(PositionLong(15, r)),
        static_cast<DWORD>(PositionLong(16, r)),
        0};
    EXPECT_EQ(std::vector<DWORD>(limits, limits + kDeviceLimitCount),
              std::vector<DWORD>(expectedLimits, expectedLimits + kDeviceLimitCount));
    // Checked apart from the list above, so a row whose column 9 is true shows the widened value
    // in the DWORD itself, with every bit set.
    if (PositionYesNo(9, r)) {
      EXPECT_EQ(limits[5], 0xFFFFFFFFu);
    }
    DWORD flags[kFunctionFlagCount];
    ASSERT_EQ(set->GetFunctionFlags(flags), S_OK);
    EXPECT_EQ(flags[0], 0u);
    for (ULONG i = 1; i <= 21; ++i) {
      EXPECT_EQ(flags[i], static_cast<DWORD>(PositionYesNo(16 + i, r))) << "flag " << i;
    }
    BOOL flag = -5;
    EXPECT_EQ(set->GetFlag1(&flag), S_OK);
    EXPECT_EQ(flag, PositionYesNo(38, r));
    EXPECT_EQ(set->GetFlag2(&flag), S_OK);
    EXPECT_EQ(flag, PositionYesNo(39, r));
  }

  DWORD count = 0;
  LONG* ids = nullptr;
  ASSERT_EQ(m_Configuration->EnumLimitAlarmDefinitions(&count, &ids), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 4);
  EXPECT_EQ(ids[1], 9);
  CoTaskMemFree(ids);
  ASSERT_EQ(m_Configuration->EnumDigitalAlarmDefinitions(&count, &ids), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 3);
  CoTaskMemFree(ids);
  {
    // With the task-memory allocation made to fail, the enumeration answers E_OUTOFMEMORY and
    // resets both outputs; `ids` starts at a non-null dummy so the reset to null is visible.
    ScopedAllocationFailure failure(0, 1);
    ids = reinterpret_cast<LONG*>(1);
    EXPECT_EQ(m_Configuration->EnumLimitAlarmDefinitions(&count, &ids), E_OUTOFMEMORY);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids, nullptr);
  }
}

// IDs 0, negative, never written or the largest LONG are just not found: the lookup answers E_FAIL
// and leaves the output empty, and a null output pointer answers E_POINTER.
TEST_F(ModbusConfiguration, AnUnknownReferenceIsOnlyAMissingLookup) {
  WriteRow("Conversions", "[ID], [Name]", "1, 'Plain'");
  ASSERT_EQ(Load(), S_OK);
  // A data item may name a row that does not exist (or 0, or a negative ID).
  for (LONG id : {0, -1, 2, 77, 0x7FFFFFFF}) {
    SCOPED_TRACE(id);
    for (const char* table : {"Conversions", "SimulationSignals", "DigitalAlarmDefinitions",
                              "LimitAlarmDefinitions", "DeviceParameters"}) {
      EXPECT_FALSE(Has(table, id)) << table;
    }
  }
  ComPtr<IOPCTKConversion> conversion;
  EXPECT_EQ(m_Configuration->GetConversion(77, conversion.ReleaseAndGetAddressOf()), E_FAIL);
  EXPECT_FALSE(conversion);
  EXPECT_EQ(m_Configuration->GetConversion(1, nullptr), E_POINTER);
}

// Rows 1, 2 and 5, a limit definition and parameter set 6 are loaded, and the objects kept, so the
// update can be checked against the same pointers.
TEST_F(ModbusConfiguration, AnUpdateReappliesTheChangedRowsInPlace) {
  WriteRow("Conversions",
           "[ID], [Name], [ConversionType], [EULow], [EUHigh], [RawLow], [RawHigh]",
           "1, 'Flow', 1, 0, 100, 0, 4095");
  WriteRow("Conversions", "[ID], [Name]", "2, 'Plain'");
  WriteRow("Conversions", "[ID], [Name]", "5, 'Doomed'");
  WriteRow("LimitAlarmDefinitions", "[ID], [Name], [HiLimit]", "4, 'Level', 80");
  WriteRow("DeviceParameters", "[ID], [MaxReadCoils]", "6, 100");
  ASSERT_EQ(Load(), S_OK);
  const ComPtr<IOPCTKConversion> flow = Conversion(1);
  const ComPtr<IOPCTKConversion> plain = Conversion(2);
  const ComPtr<IOPCTKLimitAlarmDefinition> level = Limit(4);
  ComPtr<IZudaraVidDeviceParameters> set;
  ASSERT_EQ(m_Configuration->GetDeviceParameters(6, set.ReleaseAndGetAddressOf()), S_OK);

  // The configuration tool rewrites row 1, adds row 3 and deletes row 5; someone changes row 2
  // without giving it a new sequence, so an update does not see it.
  WriteRow("Conversions",
           "[ID], [Name], [ConversionType], [EULow], [EUHigh], [RawLow], [RawHigh]",
           "1, 'Flow B', 1, 0, 200, 0, 4095");
  WriteRow("Conversions", "[ID], [Name]", "3, 'New'");
  Exec("DELETE FROM [Conversions] WHERE [ID] = 5");
  Exec("UPDATE [Conversions] SET [Name] = 'Unannounced' WHERE [ID] = 2");
  WriteRow("LimitAlarmDefinitions", "[ID], [Name], [HiLimit]", "4, 'Level', 90");
  WriteRow("DeviceParameters", "[ID], [MaxReadCoils]", "6, 64");
  ASSERT_EQ(Check(), _ONLINE_CONF_STATUS_CHANGED);

  // The update reads only rows whose Sequence is newer than the loaded one and applies them to the
  // objects already in the maps; MaxReadCoils lands in limits[1], as 64 after the rewrite.
  ASSERT_EQ(Update(), S_OK);
  EXPECT_EQ(Conversion(1), flow) << "the same object";
  EXPECT_EQ(Name(flow.Get()), u"Flow B");
  EXPECT_DOUBLE_EQ(Scaled(flow.Get(), 4095), 200.0) << "with the new values";
  EXPECT_TRUE(Has("Conversions", 3));
  EXPECT_EQ(Name(plain.Get()), u"Plain") << "a row without a new sequence is not read";
  EXPECT_TRUE(Has("Conversions", 5)) << "deleted rows stay until a full load";
  EXPECT_EQ(Limit(4), level);
  OPCTKLimitAlarmSettings settings;
  ASSERT_EQ(level->GetLimitSettings(&settings), S_OK);
  EXPECT_EQ(settings.subConditions[OPCTK_LIMIT_HI].limit, 90.0);
  ComPtr<IZudaraVidDeviceParameters> sameSet;
  ASSERT_EQ(m_Configuration->GetDeviceParameters(6, sameSet.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(sameSet, set);
  DWORD limits[kDeviceLimitCount];
  ASSERT_EQ(set->GetLimits(limits), S_OK);
  EXPECT_EQ(limits[1], 64u);
  EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE);
  // With no counter moved the update reads nothing and still succeeds.
  ASSERT_EQ(Update(), S_OK) << "nothing new: nothing read";

  // A full load reads every row and drops the deleted ones; loaded objects stay the same.
  ASSERT_EQ(Load(), S_OK);
  EXPECT_EQ(Conversion(2), plain);
  EXPECT_EQ(Name(plain.Get()), u"Unannounced");
  EXPECT_FALSE(Has("Conversions", 5));
  EXPECT_EQ(Conversion(1), flow);
}

// A table without a counter has no sequence to compare rows with: a full load reads it, but
// updates leave it out even when another counter moved.
TEST_F(ModbusConfiguration, ATableWithoutCounterIsReadFullyAndNotInUpdates) {
  Exec("DELETE FROM [IDSequences] WHERE [SeqName] = '$Conversions'");
  Exec("INSERT INTO [Conversions] ([ID], [Name]) VALUES (1, 'One')");
  ASSERT_EQ(Load(), S_OK);
  EXPECT_TRUE(Has("Conversions", 1));
  Exec("INSERT INTO [Conversions] ([ID], [Name]) VALUES (2, 'Two')");
  SetCounter("$Ports", 4);  // something else changed
  ASSERT_EQ(Check(), _ONLINE_CONF_STATUS_CHANGED);
  ASSERT_EQ(Update(), S_OK);
  EXPECT_FALSE(Has("Conversions", 2));
  ASSERT_EQ(Load(), S_OK);
  EXPECT_TRUE(Has("Conversions", 2));
}

// --- Hostile rows ---

struct HostileRow {
  const char* table;
  const char* column;
  const char* value;
  const char* reason;  // of the trace line that skips the row
};

// Each case starts fresh with a good row 1 in all five tables, loaded and kept to check they
// survive the hostile row.
TEST_F(ModbusConfiguration, AHostileRowIsSkippedAndTriedAgainAtEveryUpdateUntilItLoads) {
  const HostileRow cases[] = {
      {"Conversions", "EULow", "NULL", "column 6 (double) cannot hold NULL"},
      {"Conversions", "ConversionType", "'linear'", "column 5 (long) cannot hold text"},
      // Refused by the conversion.
      {"Conversions", "ConversionType", "7",
       "its row operation failed with E_INVALIDARG (0x80070057)"},
      {"SimulationSignals", "Steps", "0.5", "column 11 (long) cannot hold 0.5"},
      {"SimulationSignals", "SignalType", "4294967296",
       "column 5 (long) cannot hold 4294967296"},
      {"SimulationSignals", "SignalType", "12",  // no such signal
       "its row operation failed with E_INVALIDARG (0x80070057)"},
      {"DigitalAlarmDefinitions", "Message", "x'00ff'", "column 10 (text) cannot hold a blob"},
      {"DigitalAlarmDefinitions", "DefinitionFlag8", "NULL",
       "column 8 (yes/no) cannot hold NULL"},
      {"LimitAlarmDefinitions", "HiSeverity", "NULL", "column 22 (long) cannot hold NULL"},
      {"LimitAlarmDefinitions", "LoLoLimit", "'low'", "column 10 (double) cannot hold text"},
      {"DeviceParameters", "WordOrder", "'yes'", "column 38 (yes/no) cannot hold text"},
      {"DeviceParameters", "MaxReadCoils", "-2147483649",
       "column 5 (long) cannot hold -2147483649"},
  };
  for (const HostileRow& c : cases) {
    const std::string table = c.table;
    SCOPED_TRACE(table + "." + c.column + " = " + c.value);
    TearDown();
    std::filesystem::remove(m_Database);
    SetUp();
    for (const char* name : {"Conversions", "SimulationSignals", "DigitalAlarmDefinitions",
                             "LimitAlarmDefinitions", "DeviceParameters"}) {
      WriteRow(name, "[ID], [Name]", "1, 'Good'");
    }
    ASSERT_EQ(Load(), S_OK);
    const ComPtr<IOPCTKConversion> conversion = Conversion(1);
    const ComPtr<IOPCTKLimitAlarmDefinition> limit = Limit(1);

    // Row 2 holds the hostile value; row 3, written after it, is good.
    WriteRow(table, "[ID], [Name]", "2, 'Hostile'");
    WriteRow(table, "[ID], [Name]", "3, 'Later'");
    Loosen(table);
    // The value is pasted as an SQL literal, so it may be NULL, text, a blob or an integer outside
    // the column's range.
    Exec("UPDATE [" + table + "] SET [" + c.column + "] = " + c.value + " WHERE [ID] = 2");
    const std::string skipped = "Skipped row 2 of \"" + table + "\": " + c.reason + ".";

    // Two updates in a row: the refused row is skipped with a level-0 trace each time, rows
    // written after it still load, and the counter has moved past it so the check sees no change.
    for (int update = 0; update < 2; ++update) {
      SCOPED_TRACE(update);
      TraceCapture trace;
      EXPECT_EQ(Update(), S_OK) << "one bad row does not fail the update";
      EXPECT_EQ(trace.Count(skipped), 1u) << "tried again at every update";
      for (const TraceRecord& record : trace.Records()) {
        if (record.text == skipped) {
          EXPECT_EQ(record.level, 0);
        }
      }
      EXPECT_FALSE(Has(table, 2));
      EXPECT_TRUE(Has(table, 3)) << "the rows after it load";
      EXPECT_TRUE(Has(table, 1));
      EXPECT_EQ(Conversion(1), conversion);
      EXPECT_EQ(Name(conversion.Get()), u"Good");
      EXPECT_EQ(Limit(1), limit);
      EXPECT_EQ(Check(), _ONLINE_CONF_STATUS_NO_CHANGE) << "the sequence moved on past it";
    }

    // Repaired without a new sequence, the row is read again by its ID at the next update, and
    // then no more.
    Exec("UPDATE [" + table + "] SET [" + c.column + "] = 0 WHERE [ID] = 2");
    {
      TraceCapture trace;
      ASSERT_EQ(Update(), S_OK);
      EXPECT_TRUE(Has(table, 2));
      EXPECT_EQ(trace.Count(skipped), 0u);
    }
    // Once loaded the ID is no longer remembered as refused, so this edit without a new sequence
    // is not read; only Conversions has a name the test can read back.
    Exec("UPDATE [" + table + "] SET [Name] = 'Unannounced' WHERE [ID] = 2");
    ASSERT_EQ(Update(), S_OK);
    if (table == "Conversions") {
      EXPECT_EQ(Name(Conversion(2).Get()), u"Hostile") << "a loaded row is not read again";
    }
  }
}

// A refused row's ID is remembered for the next updates; after the row is deleted the update tries
// nothing for it and traces no skip.
TEST_F(ModbusConfiguration, ARefusedRowThatIsDeletedIsForgotten) {
  WriteRow("Conversions", "[ID], [Name], [ConversionType]", "2, 'Bad', 9");
  WriteRow("Conversions", "[ID], [Name]", "3, 'Good'");
  ASSERT_EQ(Load(), S_OK);
  EXPECT_FALSE(Has("Conversions", 2));
  EXPECT_TRUE(Has("Conversions", 3));

  Exec("DELETE FROM [Conversions] WHERE [ID] = 2");
  TraceCapture trace;
  ASSERT_EQ(Update(), S_OK);
  EXPECT_EQ(trace.Count("Skipped row 2 of \"Conversions\": its row operation failed with "
                        "E_INVALIDARG (0x80070057)."),
            0u);
  // A row with that ID written behind the server's back (no new sequence) is no longer tried.
  Exec("INSERT INTO [Conversions] ([ID], [Name]) VALUES (2, 'Sneaked in')");
  ASSERT_EQ(Update(), S_OK);
  EXPECT_FALSE(Has("Conversions", 2));
  ASSERT_EQ(Load(), S_OK);
  EXPECT_TRUE(Has("Conversions", 2)) << "a full load reads every row";
}

// The rewrite gives row 1 a new sequence but a type the conversion refuses; with raw 10 mapped to
// 100, the scaled value shows whether the old settings stayed.
TEST_F(ModbusConfiguration, ALoadedRowEditedIntoARefusedOneKeepsItsObject) {
  WriteRow("Conversions", "[ID], [Name], [ConversionType], [EUHigh], [RawHigh]",
           "1, 'Flow', 1, 100, 10");
  ASSERT_EQ(Load(), S_OK);
  const ComPtr<IOPCTKConversion> flow = Conversion(1);
  ASSERT_TRUE(flow);

  WriteRow("Conversions", "[ID], [Name], [ConversionType], [EUHigh], [RawHigh]",
           "1, 'Flow B', 8, 200, 10");
  // Both an update and a full load keep the loaded object with its old name and settings rather
  // than dropping it.
  for (bool update : {true, false}) {
    SCOPED_TRACE(update ? "update" : "full load");
    EXPECT_EQ(update ? Update() : Load(), S_OK);
    EXPECT_EQ(Conversion(1), flow) << "kept, not dropped";
    EXPECT_EQ(Name(flow.Get()), u"Flow");
    EXPECT_DOUBLE_EQ(Scaled(flow.Get(), 10), 100.0) << "as it was";
  }
  // Repaired: the next update reads it by ID and applies it in place.
  Exec("UPDATE [Conversions] SET [ConversionType] = 1 WHERE [ID] = 1");
  ASSERT_EQ(Update(), S_OK);
  EXPECT_EQ(Conversion(1), flow);
  EXPECT_EQ(Name(flow.Get()), u"Flow B");
  EXPECT_DOUBLE_EQ(Scaled(flow.Get(), 10), 200.0);
}

// In a full load a row that cannot be read is skipped alone: the other row of its table and the
// tables after it still load.
TEST_F(ModbusConfiguration, AHostileRowInAFullLoadHidesNoOtherRowOrTable) {
  WriteRow("Conversions", "[ID], [Name]", "1, 'Good'");
  WriteRow("SimulationSignals", "[ID], [Name]", "1, 'Bad'");
  WriteRow("SimulationSignals", "[ID], [Name]", "2, 'Good'");
  WriteRow("LimitAlarmDefinitions", "[ID], [Name]", "1, 'Good'");
  Loosen("SimulationSignals");
  Exec("UPDATE [SimulationSignals] SET [Period] = 'long' WHERE [ID] = 1");
  TraceCapture trace;
  EXPECT_EQ(Load(), S_OK);
  EXPECT_TRUE(trace.Contains("CSimulationSignalsRecord row: column 8 (double) cannot hold text."))
      << "the database layer says why";
  EXPECT_TRUE(trace.Contains(
      "Skipped row 1 of \"SimulationSignals\": column 8 (double) cannot hold text."));
  EXPECT_TRUE(Has("Conversions", 1));
  EXPECT_FALSE(Has("SimulationSignals", 1));
  EXPECT_TRUE(Has("SimulationSignals", 2));
  EXPECT_TRUE(Has("LimitAlarmDefinitions", 1));
}

// Text columns are limited in characters, not bytes: 25 pairs of umlauts are 50 characters in 100
// UTF-8 bytes and are read whole, while 300 characters are cut to 50 and a 600-character message
// to 255.
TEST_F(ModbusConfiguration, TextWidthsCountCharactersAndACutTextIsTracedWithItsRow) {
  std::string umlauts;
  for (int i = 0; i < 25; ++i) umlauts += "üß";  // 50 characters, 100 bytes
  const std::string longName(300, 'n');
  const std::string longMessage(600, 'm');
  WriteRow("Conversions", "[ID], [Name]", "1, '" + umlauts + "'");
  WriteRow("Conversions", "[ID], [Name]", "2, '" + longName + "'");
  WriteRow("LimitAlarmDefinitions", "[ID], [HiMessage]", "3, '" + longMessage + "'");
  TraceCapture trace;
  ASSERT_EQ(Load(), S_OK);
  ASSERT_TRUE(Conversion(1));
  EXPECT_EQ(Name(Conversion(1).Get()), Utf8ToWide(umlauts)) << "read whole";
  ASSERT_TRUE(Conversion(2));
  EXPECT_EQ(Name(Conversion(2).Get()), WString(50, u'n'));
  OPCTKLimitAlarmSettings settings;
  ASSERT_TRUE(Limit(3));
  ASSERT_EQ(Limit(3)->GetLimitSettings(&settings), S_OK);
  EXPECT_EQ(settings.subConditions[OPCTK_LIMIT_HI].message, WString(255, u'm'));

  // Cut texts are traced at level 1 with their row, table and 1-based column number, in the order
  // the tables are loaded.
  std::vector<std::string> cut;
  for (const TraceRecord& record : trace.Records()) {
    if (record.text.rfind("Row ", 0) == 0) {
      EXPECT_EQ(record.level, 1);
      cut.push_back(record.text);
    }
  }
  EXPECT_EQ(cut, (std::vector<std::string>{
                     "Row 2 of \"Conversions\": the text of column 3 is longer than 50 "
                     "characters and was cut.",
                     "Row 3 of \"LimitAlarmDefinitions\": the text of column 21 is longer than "
                     "255 characters and was cut.",
                 }));
}

// A dropped table fails the load with DB_E_NOTABLE at that table; the tables loaded before it keep
// their rows.
TEST_F(ModbusConfiguration, MissingTablesAndDirections) {
  WriteRow("Conversions", "[ID], [Name]", "1, 'Good'");
  Exec("DROP TABLE [SimulationSignals]");
  TraceCapture trace;
  EXPECT_EQ(Load(), DB_E_NOTABLE);
  EXPECT_TRUE(trace.Contains(
      "Failed opening loader for \"SimulationSignals\" in COPCConfiguration::DBExchange."));
  EXPECT_TRUE(Has("Conversions", 1)) << "the table before it is loaded";

  // An exchange called directly: writing is not implemented, an unknown direction value is
  // refused, and a source that was never opened fails when its session is opened.
  CDataSource source;
  ASSERT_EQ(m_Configuration->OpenDataSource(OPCTK_SOURCE_DATABASE_FILE, Wide(m_Database), &source),
            S_OK);
  EXPECT_EQ(m_Configuration->DBExchange(source, OPCTK_DBEXCHANGE_WRITE, 0, FALSE), E_NOTIMPL);
  EXPECT_EQ(m_Configuration->DBExchange(source, 9, 0, FALSE), E_INVALIDARG);
  CDataSource closed;
  EXPECT_EQ(m_Configuration->DBExchange(closed, OPCTK_DBEXCHANGE_READ, 0, FALSE), E_UNEXPECTED);
  EXPECT_TRUE(trace.Contains("Failed opening session in COPCConfiguration::DBExchange."));
}

// --- The address space's load ---

TEST(ModbusConfigurationAddressSpace, LoadRunsTheAddressSpaceExchangeOnTheSameDatabase) {
  // A plain test, not the fixture, because it needs RecordingConfiguration to reach the address
  // space.
  TempDir dir;
  const auto database = dir / "config.db";
  ASSERT_EQ(CreateConfigurationDatabase(database), S_OK);
  {
    Writer writer(database);
    writer.Exec("UPDATE [IDSequences] SET [ID] = 11 WHERE [SeqName] = '$Ports'");
  }
  ComPtr<TestComponent> component;
  ASSERT_EQ(CreateComObject(&component), S_OK);
  ComPtr<RecordingConfiguration> configuration;
  ASSERT_EQ(CreateComObject(&configuration), S_OK);
  ASSERT_EQ(configuration->SetComponent(component.Get()), S_OK);
  ComPtr<IPersistFile> file;
  ComPtr<IPersistLinkFile> link;
  ASSERT_EQ(configuration.As(&file), S_OK);
  ASSERT_EQ(configuration.As(&link), S_OK);
  RecordingAS* addressSpace = configuration->addressSpace.Get();
  ASSERT_NE(addressSpace, nullptr);

  // A full load runs one exchange on the same file, given the configuration sequence 10 read from
  // the "$Ports" counter of 11.
  ASSERT_EQ(file->Load(Wide(database).c_str(), 0), S_OK);
  ASSERT_EQ(addressSpace->exchanges.size(), 1u);
  EXPECT_EQ(addressSpace->exchanges[0].file, database.string());
  EXPECT_EQ(addressSpace->exchanges[0].configurationSequence, 10);
  EXPECT_EQ(addressSpace->exchanges[0].changesOnly, FALSE);

  {
    Writer writer(database);
    writer.Exec("UPDATE [IDSequences] SET [ID] = 13 WHERE [SeqName] = '$Devices'");
  }
  component->configurationFileName = Wide(database);
  WORD status = 0;
  ASSERT_EQ(configuration->CheckForChanges(&status), S_OK);
  EXPECT_EQ(status, _ONLINE_CONF_STATUS_CHANGED);

  // A failing address space fails the load, and the change stays to be loaded.
  addressSpace->result = E_FAIL;
  ASSERT_EQ(configuration->SetChangesOnly(TRUE), S_OK);
  EXPECT_EQ(file->Load(Wide(database).c_str(), 0), E_FAIL);
  ASSERT_EQ(addressSpace->exchanges.size(), 2u);
  EXPECT_EQ(addressSpace->exchanges[1].configurationSequence, 12);
  EXPECT_EQ(addressSpace->exchanges[1].changesOnly, TRUE);
  ASSERT_EQ(configuration->CheckForChanges(&status), S_OK);
  EXPECT_EQ(status, _ONLINE_CONF_STATUS_CHANGED);

  // Through a data link file the address space opens the database it names.
  addressSpace->result = S_OK;
  // Loaded through a link, the exchange opens the database the link names; with the component
  // naming the link the check sees no change.
  const auto udl = dir / "config.udl";
  WriteFile(udl, Utf16LeFile(u"[oledb]\r\n" + InitString(database) + u"\r\n"));
  ASSERT_EQ(link->Load(Wide(udl).c_str(), 0), S_OK);
  ASSERT_EQ(addressSpace->exchanges.size(), 3u);
  EXPECT_EQ(addressSpace->exchanges[2].file, database.string());
  component->configurationFileName = Wide(udl);
  ASSERT_EQ(configuration->CheckForChanges(&status), S_OK);
  EXPECT_EQ(status, _ONLINE_CONF_STATUS_NO_CHANGE);

  // Breaks the cycles by hand, as the fixture's TearDown does.
  ASSERT_EQ(configuration->SetComponent(nullptr), S_OK);
}

// --- Threads ---

TEST_F(ModbusConfiguration, LookupsGoOnWhileTheConfigurationReloads) {
  // Row 1 of each table is never removed, so any lookup that fails while the main thread reloads
  // shows a moment when a reload hid a loaded object.
  WriteRow("Conversions", "[ID], [Name]", "1, 'Always'");
  WriteRow("LimitAlarmDefinitions", "[ID], [Name]", "1, 'Always'");
  ASSERT_EQ(Load(), S_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        ComPtr<IOPCTKConversion> conversion;
        if (m_Configuration->GetConversion(1, conversion.ReleaseAndGetAddressOf()) != S_OK) {
          ++failures;
        }
        LONG sequence;
        if (m_Configuration->GetSequence(u"$Conversions", &sequence) != S_OK) ++failures;
        DWORD count = 0;
        LONG* ids = nullptr;
        if (m_Configuration->EnumLimitAlarmDefinitions(&count, &ids) != S_OK || count < 1) {
          ++failures;
        }
        CoTaskMemFree(ids);
      }
    });
  }
  // Twenty rounds add rows 2 to 21 and alternate updates and full loads; the last round is a full
  // load, so row 21 must be there.
  for (int i = 0; i < 20; ++i) {
    WriteRow("Conversions", "[ID], [Name]", std::to_string(2 + i) + ", 'More'");
    EXPECT_EQ(i % 2 == 0 ? Update() : Load(), S_OK);
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Has("Conversions", 21));
}

// A configuration that says when it opens the database; the open is where a read waits for a
// writer.
class GatedConfiguration : public CZudaraVidConfiguration {
 public:
  // When set, OpenDataSource signals the test as it is entered, before the real open.
  std::atomic<bool> gate{false};

  HRESULT OpenDataSource(DWORD sourceKind, WStringView fileName, CDataSource* source) override {
    if (gate) {
      {
        // The flag is set under the mutex and the waiters notified after it is released.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Opening = true;
      }
      m_Changed.notify_all();
    }
    return CZudaraVidConfiguration::OpenDataSource(sourceKind, fileName, source);
  }
  // Waits at most a minute for the signal, clears it for the next wait and answers whether it
  // came.
  bool WaitForOpening() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    const bool opening =
        m_Changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_Opening; });
    m_Opening = false;
    return opening;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  bool m_Opening = false;
};

// Row 1 is loaded through the gated configuration before the writer takes the file.
TEST_F(ModbusConfiguration, LookupsNeverWaitForAReadThatWaitsForAWriter) {
  WriteRow("Conversions", "[ID], [Name]", "1, 'Always'");
  ComPtr<GatedConfiguration> gated;
  ASSERT_EQ(CreateComObject(&gated), S_OK);
  ASSERT_EQ(gated->SetComponent(m_Component.Get()), S_OK);
  ComPtr<IPersistFile> persist;
  ASSERT_EQ(gated.As(&persist), S_OK);
  ASSERT_EQ(persist->Load(Wide(m_Database).c_str(), 0), S_OK);

  // While the configuration tool holds the file for a write, a read waits for it; lookups meanwhile
  // answer at once. (If they waited for the lock of the read, they would return only after it.)
  auto lookupsAnswerWhileTheReadWaits = [&](const std::function<HRESULT()>& read,
                                            const std::string& write) {
    // The exclusive transaction holds the file, so the read on the other thread waits in the
    // database open while the lookups run on this thread; `done` still false after them shows they
    // did not wait for the read.
    Writer writer(m_Database);
    writer.Exec("BEGIN EXCLUSIVE");
    writer.Exec(write);
    gated->gate = true;
    std::atomic<bool> done{false};
    HRESULT result = E_UNEXPECTED;
    std::thread reader([&] {
      result = read();
      done = true;
    });
    EXPECT_TRUE(gated->WaitForOpening());
    ComPtr<IOPCTKConversion> conversion;
    EXPECT_EQ(gated->GetConversion(1, conversion.ReleaseAndGetAddressOf()), S_OK);
    LONG sequence = 0;
    EXPECT_EQ(gated->GetSequence(u"$Conversions", &sequence), S_OK);
    EXPECT_FALSE(done.load()) << "a lookup waited for the read";
    writer.Exec("COMMIT");
    reader.join();
    gated->gate = false;
    return result;
  };

  WORD status = 0;
  // The check opens the database after the write commits, so it sees the moved "$Ports" counter.
  EXPECT_EQ(lookupsAnswerWhileTheReadWaits(
                [&] { return gated->CheckForChanges(&status); },
                "UPDATE [IDSequences] SET [ID] = [ID] + 1 WHERE [SeqName] = '$Ports'"),
            S_OK);
  EXPECT_EQ(status, _ONLINE_CONF_STATUS_CHANGED) << "the check read after the write";

  ASSERT_EQ(gated->SetChangesOnly(TRUE), S_OK);
  // A changes-only load: the write adds row 2 with Sequence 2 and moves the counter to 3, so the
  // update reads the row and afterwards the check sees nothing new.
  EXPECT_EQ(lookupsAnswerWhileTheReadWaits(
                [&] { return persist->Load(Wide(m_Database).c_str(), 0); },
                "INSERT INTO [Conversions] ([ID], [Name], [Sequence]) VALUES (2, 'New', 2); "
                "UPDATE [IDSequences] SET [ID] = 3 WHERE [SeqName] = '$Conversions'"),
            S_OK);
  ComPtr<IOPCTKConversion> added;
  EXPECT_EQ(gated->GetConversion(2, added.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(gated->CheckForChanges(&status), S_OK);
  EXPECT_EQ(status, _ONLINE_CONF_STATUS_NO_CHANGE);
  ASSERT_EQ(gated->SetComponent(nullptr), S_OK);
}

}  // namespace
