// The configuration's statements and its generic table loader (on a small table of its own),
// the persistence interfaces before a load, the address space it makes for its component, and
// its answers when nothing is loaded. Loading configuration databases is tested with the Modbus
// configuration (tests/zudaravid/runtime/modbusrtuconfiguration_test.cpp).
#include "runtimelib/opcconfiguration.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/com/taskmem.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcmemoryas.h"
#include "tests/db_support/dbtestsupport.h"
#include "tests/runtimelib/engine_test_support.h"

namespace {

using enginetest::TestComponent;

// --- Statements ---

struct StatementCase {
  const char* what;
  LONG low;
  LONG high;
  const char* expected;
};

TEST(ConfigurationStatements, TableStatementsAreTheFullAndTheIncrementalForm) {
  const StatementCase cases[] = {
      {"full load", OPCTK_FULL_LOAD_LOW, OPCTK_FULL_LOAD_HIGH,
       "SELECT * FROM [Ports] ORDER BY [Ports].[ID]"},
      {"changes after 0", 0, 12,
       "SELECT * FROM [Ports] WHERE [Ports].[Sequence] BETWEEN 1 AND 12 ORDER BY "
       "[Ports].[Sequence]"},
      {"changes after 10 up to the full bound", 10, OPCTK_FULL_LOAD_HIGH,
       "SELECT * FROM [Ports] WHERE [Ports].[Sequence] BETWEEN 11 AND 2147483647 ORDER BY "
       "[Ports].[Sequence]"},
      {"the last sequence", 0x7FFFFFFE, 0x7FFFFFFF,
       "SELECT * FROM [Ports] WHERE [Ports].[Sequence] BETWEEN 2147483647 AND 2147483647 "
       "ORDER BY [Ports].[Sequence]"},
      {"after the last sequence", 0x7FFFFFFF, 0x7FFFFFFF,
       "SELECT * FROM [Ports] WHERE [Ports].[Sequence] BETWEEN 2147483648 AND 2147483647 "
       "ORDER BY [Ports].[Sequence]"},
  };
  for (const StatementCase& c : cases) {
    SCOPED_TRACE(c.what);
    COPCStatement sql;
    ASSERT_EQ(FormatTableStatement("Ports", c.low, c.high, &sql), S_OK);
    EXPECT_STREQ(sql.data(), c.expected);
  }
}

TEST(ConfigurationStatements, DeletedRowsStatementSelectsOneTableBetweenTwoSequences) {
  COPCStatement sql;
  ASSERT_EQ(FormatDeletedStatement(9, 4, 7, &sql), S_OK);
  EXPECT_STREQ(sql.data(),
               "SELECT * FROM [DeletedObjects] WHERE [DeletedObjects].[TableID] LIKE 9 AND "
               "[DeletedObjects].[Sequence] BETWEEN 4 AND 7 ORDER BY [DeletedObjects].[Sequence]");
}

TEST(ConfigurationStatements, AStatementThatDoesNotFitFailsInsteadOfBeingCut) {
  TraceCapture trace;
  COPCStatement sql;
  // The buffer is filled with 'x' first, so the later empty result shows that a failed format
  // clears the buffer rather than leaving old bytes in it.
  sql.fill('x');
  // The full form holds the name twice and 33 characters more: a name of 495 characters makes
  // 1023 characters and the terminator; one of 496 does not fit.
  const std::string fits(495, 'T');
  ASSERT_EQ(FormatTableStatement(fits.c_str(), OPCTK_FULL_LOAD_LOW, OPCTK_FULL_LOAD_HIGH, &sql),
            S_OK);
  // 1023 characters is every byte of the 1024-byte buffer except the terminator, so this is the
  // longest full statement that fits.
  EXPECT_EQ(std::string(sql.data()).size(), 1023u);

  const std::string tooLong(496, 'T');
  // The buffer still holds the 1023-character statement from the call above, so the empty result
  // below shows that the failure really clears it.
  EXPECT_EQ(FormatTableStatement(tooLong.c_str(), OPCTK_FULL_LOAD_LOW, OPCTK_FULL_LOAD_HIGH, &sql),
            E_FAIL);
  EXPECT_STREQ(sql.data(), "");
  // The incremental form is longer than the full form, so the same name fails there too.
  EXPECT_EQ(FormatTableStatement(tooLong.c_str(), 3, 9, &sql), E_FAIL);
  // The trace quotes only the first 64 characters of the name, followed by the closing quote.
  EXPECT_TRUE(trace.Contains("The statement for \"" + std::string(64, 'T') +
                             "\" does not fit in 1024 bytes."));

  // The loader opens nothing for such a table.
  COPCTableLoader loader;
  CSession session;
  // The session was never opened; Open returns the E_FAIL that the too-long statement gives, for a
  // range of 0 to 5.
  EXPECT_EQ(loader.Open(session, tooLong.c_str(), 0, 5), E_FAIL);
}

// The count sets the number of ? placeholders, joined by ", ". A count of zero is E_INVALIDARG,
// and kIDsPerStatement is accepted as a count.
TEST(ConfigurationStatements, IDListStatementBindsEveryIDAsAParameter) {
  COPCStatement sql;
  ASSERT_EQ(FormatIDsStatement("Conversions", 1, &sql), S_OK);
  EXPECT_STREQ(sql.data(),
               "SELECT * FROM [Conversions] WHERE [Conversions].[ID] IN (?) ORDER BY "
               "[Conversions].[ID]");
  ASSERT_EQ(FormatIDsStatement("Conversions", 3, &sql), S_OK);
  EXPECT_STREQ(sql.data(),
               "SELECT * FROM [Conversions] WHERE [Conversions].[ID] IN (?, ?, ?) ORDER BY "
               "[Conversions].[ID]");
  ASSERT_EQ(FormatIDsStatement("Conversions", COPCTableLoader::kIDsPerStatement, &sql), S_OK);
  EXPECT_EQ(FormatIDsStatement("Conversions", 0, &sql), E_INVALIDARG);
  TraceCapture trace;
  // The 400-character name appears three times, which alone is 1200 characters, past the 1024-byte
  // buffer. The call fails and the buffer is emptied.
  EXPECT_EQ(FormatIDsStatement(std::string(400, 'T').c_str(), 100, &sql), E_FAIL);
  EXPECT_STREQ(sql.data(), "");
}

TEST(ConfigurationStatements, DirectionsOfAnExchange) {
  // Only reading is supported. Writing is a known direction but gives E_NOTIMPL, and any other
  // value gives E_INVALIDARG.
  EXPECT_EQ(CheckDBExchangeDirection(OPCTK_DBEXCHANGE_READ), S_OK);
  EXPECT_EQ(CheckDBExchangeDirection(OPCTK_DBEXCHANGE_WRITE), E_NOTIMPL);
  EXPECT_EQ(CheckDBExchangeDirection(2), E_INVALIDARG);
}

// --- The generic loader ---

// A table of its own: a key, a short name and a value.
struct ThingRecord {
  // The key. Its ID is what a refused row is reported by and handed back as.
  LONG m_ID;
  // The trace for row 5 below shows this field holds at most 7 characters; longer text is cut with
  // a warning, not refused.
  char m_Name[DBTextBytes(8)];  // text(8)
  LONG m_Value;
  // The layout the loader binds each fetched row into.
  static const DBRecordLayout kLayout;
};
// Each binding names the record, the column ordinal, the column type and the field. Ordinals 1 to
// 3 follow the table order ID, Name, Value, so Sequence is never bound.
constexpr DBColumnBinding kThingColumns[] = {
    ZV_DB_COLUMN(ThingRecord, 1, Long, m_ID),
    ZV_DB_COLUMN(ThingRecord, 2, Text, m_Name),
    ZV_DB_COLUMN(ThingRecord, 3, Long, m_Value),
};
// Joins the name, the bindings and the record size into one layout; constinit makes it
// constant-initialized, so it is ready before any test runs.
constinit const DBRecordLayout ThingRecord::kLayout{"ThingRecord", kThingColumns,
                                                    sizeof(ThingRecord)};

// Each test gets a fresh database file in its own temporary directory. Things has the three bound
// columns plus Sequence; Narrow has only two columns, one fewer than the record binds.
class TableLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    dbtest::Writer writer(m_Database);
    writer.Exec("CREATE TABLE [Things] ([ID], [Name], [Value], [Sequence])");
    writer.Exec("CREATE TABLE [Narrow] ([ID], [Name])");
    // The data source is opened over the file the writer just created, and the session over that
    // source.
    ASSERT_EQ(m_Source.OpenFromInitializationString(dbtest::InitString(m_Database)), S_OK);
    ASSERT_EQ(m_Session.Open(m_Source), S_OK);
  }
  // Each call opens its own writer, so rows written here are in the file before a loader reads
  // them.
  void Exec(const std::string& sql) {
    dbtest::Writer writer(m_Database);
    writer.Exec(sql);
  }

  // Runs the loader over its open statement; the operation refuses values of 13 and records the
  // IDs it was handed, in order.
  HRESULT Run(COPCTableLoader& loader, std::vector<LONG>* applied, std::set<LONG>* refused,
              HRESULT refusal = E_INVALIDARG) {
    // Run binds each row to a ThingRecord through kLayout and calls the operation. A returned
    // refusal marks the row as refused; the next test shows that other codes end the run.
    return loader.Run<ThingRecord>(
        [&](const ThingRecord& row) -> HRESULT {
          if (row.m_Value == 13) return refusal;
          applied->push_back(row.m_ID);
          return S_OK;
        },
        refused);
  }

  // m_Dir is declared before m_Database because m_Database's initializer uses it, and members are
  // built in declaration order.
  dbtest::TempDir m_Dir;
  std::filesystem::path m_Database = m_Dir / "things.db";
  CDataSource m_Source;
  CSession m_Session;
};

TEST_F(TableLoader, ARefusedRowIsTracedSkippedAndHandedBack) {
  Exec("INSERT INTO [Things] VALUES "
       "(1, 'one', 10, 1), "
       "(2, 'two', 'ten', 2), "         // refused by the database layer in a later column
       "(3, 'three', 13, 3), "          // refused by the row operation
       "('four', 'four', 40, 4), "      // its key cannot be read
       "(5, 'fivefivefive', 50, 5), "   // a name longer than its column
       "(6, NULL, NULL, 6), "           // two bad columns: the first names the reason
       "(7, 'seven', 70, 7)");
  TraceCapture trace;
  COPCTableLoader loader;
  // The full-load bounds select every row, ordered by ID.
  ASSERT_EQ(loader.Open(m_Session, "Things", OPCTK_FULL_LOAD_LOW, OPCTK_FULL_LOAD_HIGH), S_OK);
  std::vector<LONG> applied;
  // The 99 is still there afterwards, which shows the loader inserts into the set rather than
  // clearing it.
  std::set<LONG> refused = {99};  // added to, not replaced
  // S_FALSE means the run finished but at least one row was refused.
  EXPECT_EQ(Run(loader, &applied, &refused), S_FALSE);
  // Row 5 is applied with its name cut. Row 4 is skipped, but since its ID cannot be read it is
  // not handed back in the refused set.
  EXPECT_EQ(applied, (std::vector<LONG>{1, 5, 7})) << "the rows after a refused one load";
  EXPECT_EQ(refused, (std::set<LONG>{2, 3, 6, 99}));

  std::vector<std::string> skipped;
  for (const TraceRecord& record : trace.Records()) {
    // rfind with a start position of 0 matches only at the beginning, so these are prefix tests.
    if (record.text.rfind("Skipped", 0) == 0 || record.text.rfind("Row ", 0) == 0) {
      skipped.push_back(std::to_string(record.level) + " " + record.text);
    }
  }
  // The full load sorts the text key after the numbers.
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "0 Skipped row 2 of \"Things\": column 3 (long) cannot hold text.",
                         "0 Skipped row 3 of \"Things\": its row operation failed with "
                         "E_INVALIDARG (0x80070057).",
                         "1 Row 5 of \"Things\": the text of column 2 is longer than 7 "
                         "characters and was cut.",
                         "0 Skipped row 6 of \"Things\": column 2 (text) cannot hold NULL.",
                         "0 Skipped a row of \"Things\" whose ID cannot be read: column 1 "
                         "(long) cannot hold text.",
                     }));
  // The skip trace carries the database layer's HRESULT as a named element besides its text.
  for (const TraceRecord& record : trace.Records()) {
    if (record.text == "Skipped row 2 of \"Things\": column 3 (long) cannot hold text.") {
      EXPECT_EQ(record.elements, (decltype(record.elements){{"HRESULT", "0x80040e07"}}));
    }
  }

  // Nothing refused: S_OK, and the refused list may be left out.
  COPCTableLoader clean;
  // The bounds 0 to 1 select sequence 1 only, which is row 1 and is accepted, so the result is
  // S_OK and a null refused list is allowed.
  ASSERT_EQ(clean.Open(m_Session, "Things", 0, 1), S_OK);
  applied.clear();
  EXPECT_EQ(Run(clean, &applied, nullptr), S_OK);
  EXPECT_EQ(applied, (std::vector<LONG>{1}));
  // The bounds 1 to 3 select sequences 2 and 3; both rows are refused, so the result is S_FALSE
  // even though there is nothing to keep them in.
  ASSERT_EQ(clean.Open(m_Session, "Things", 1, 3), S_OK);
  EXPECT_EQ(Run(clean, &applied, nullptr), S_FALSE) << "refused rows without a list to keep them";
}

TEST_F(TableLoader, FailuresThatAreNotTheRowsEndTheRun) {
  Exec("INSERT INTO [Things] VALUES (1, 'one', 10, 1), (2, 'two', 13, 2), (3, 'three', 30, 3)");
  Exec("INSERT INTO [Narrow] VALUES (1, 'one')");
  std::vector<LONG> applied;
  std::set<LONG> refused;
  {
    // Out of memory in the row operation says nothing about the row.
    COPCTableLoader loader;
    ASSERT_EQ(loader.Open(m_Session, "Things", OPCTK_FULL_LOAD_LOW, OPCTK_FULL_LOAD_HIGH), S_OK);
    // E_OUTOFMEMORY is not a refusal. It is returned as is and stops at row 2, so row 3 is never
    // offered and nothing counts as refused.
    EXPECT_EQ(Run(loader, &applied, &refused, E_OUTOFMEMORY), E_OUTOFMEMORY);
    EXPECT_EQ(applied, (std::vector<LONG>{1})) << "the rows before stay applied";
    EXPECT_TRUE(refused.empty());
  }
  {
    // A table with fewer columns than the record fails every row alike: the statement's fault.
    COPCTableLoader loader;
    ASSERT_EQ(loader.Open(m_Session, "Narrow", OPCTK_FULL_LOAD_LOW, OPCTK_FULL_LOAD_HIGH), S_OK);
    applied.clear();
    // Narrow has no third column, so every row fails binding alike. The run returns
    // DB_E_BADBINDINFO instead of refusing each row.
    EXPECT_EQ(Run(loader, &applied, &refused), DB_E_BADBINDINFO);
    EXPECT_TRUE(applied.empty());
    EXPECT_TRUE(refused.empty());
  }
  COPCTableLoader unopened;
  // Running before any Open gives E_UNEXPECTED.
  EXPECT_EQ(Run(unopened, &applied, &refused), E_UNEXPECTED);
  // A missing table gives DB_E_NOTABLE from both ways of opening.
  EXPECT_EQ(unopened.Open(m_Session, "Missing", OPCTK_FULL_LOAD_LOW, OPCTK_FULL_LOAD_HIGH),
            DB_E_NOTABLE);
  EXPECT_EQ(unopened.OpenByIDs(m_Session, "Missing", {1}), DB_E_NOTABLE);
}

TEST_F(TableLoader, RowsAreReadAgainByAKeptListOfIDsInIDOrder) {
  // 250 rows with IDs 2, 4, ... 500, written in descending order; a list of 300 IDs, half of
  // them without a row, spans three statements.
  std::string values;
  for (LONG id = 500; id >= 2; id -= 2) {
    if (!values.empty()) values += ", ";
    // Only ID 200 gets the value 13 that the operation refuses. The Sequence of 0 plays no part
    // when rows are chosen by ID.
    values += "(" + std::to_string(id) + ", 'n', " + (id == 200 ? "13" : "0") + ", 0)";
  }
  Exec("INSERT INTO [Things] VALUES " + values);
  std::set<LONG> ids;
  for (LONG id = 1; id <= 300; ++id) ids.insert(id);
  // -5 has no row. Like the odd IDs, it is simply not found, and not refused.
  ids.insert(-5);

  COPCTableLoader loader;
  ASSERT_EQ(loader.OpenByIDs(m_Session, "Things", ids), S_OK);
  std::vector<LONG> applied;
  std::set<LONG> refused;
  EXPECT_EQ(Run(loader, &applied, &refused), S_FALSE);
  std::vector<LONG> expected;
  // The expected IDs are the even numbers from 2 to 300 without 200, ascending, although they were
  // inserted in descending order.
  for (LONG id = 2; id <= 300; id += 2) {
    if (id != 200) expected.push_back(id);
  }
  EXPECT_EQ(applied, expected);
  EXPECT_EQ(refused, (std::set<LONG>{200}));

  // An empty list reads nothing; a loader opened again forgets the list it had.
  ASSERT_EQ(loader.OpenByIDs(m_Session, "Things", {}), S_OK);
  applied.clear();
  EXPECT_EQ(Run(loader, &applied, &refused), S_OK);
  EXPECT_TRUE(applied.empty());
  ASSERT_EQ(loader.OpenByIDs(m_Session, "Things", ids), S_OK);
  // By the incremental rule, 0 to 0 becomes BETWEEN 1 AND 0, which selects nothing. So nothing
  // applied shows the ID list kept by the previous OpenByIDs is no longer used.
  ASSERT_EQ(loader.Open(m_Session, "Things", 0, 0), S_OK);
  EXPECT_EQ(Run(loader, &applied, &refused), S_OK);
  EXPECT_TRUE(applied.empty());
}

// --- The configuration object ---

class ConfigurationObject : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both objects are made fresh for each test. The component is not attached until a test calls
    // SetComponent.
    ASSERT_EQ(CreateComObject(&m_Configuration), S_OK);
    ASSERT_EQ(CreateComObject(&m_Component), S_OK);
  }
  void TearDown() override {
    // Breaks the configuration's cycles with its component and address space.
    (void)m_Configuration->SetComponent(nullptr);
  }

  // Gives a null pointer, with a failed expectation, when the configuration has no address space
  // or it lacks the memory interface.
  ComPtr<IOPCTKMemoryAS> MemoryAS() {
    ComPtr<IOPCTKAddressSpace> addressSpace;
    EXPECT_EQ(m_Configuration->GetAddressSpace(addressSpace.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IOPCTKMemoryAS> memory;
    if (addressSpace) {
      EXPECT_EQ(addressSpace.As(&memory), S_OK);
    }
    return memory;
  }

  ComPtr<COPCConfiguration> m_Configuration;
  ComPtr<TestComponent> m_Component;
};

TEST_F(ConfigurationObject, PersistInterfacesBeforeAnyLoad) {
  ComPtr<IPersistFile> file;
  ComPtr<IPersistLinkFile> link;
  ComPtr<IPersist> persist;
  ComPtr<IOPCTKConfiguration> configuration;
  // Each interface is asked for from the previous one, so all four must be reachable from one
  // another on the same object.
  ASSERT_EQ(ComPtr<IUnknown>(m_Configuration->GetUnknown()).As(&file), S_OK);
  ASSERT_EQ(file.As(&link), S_OK);
  ASSERT_EQ(link.As(&persist), S_OK);
  ASSERT_EQ(persist.As(&configuration), S_OK);

  LPOLESTR name = nullptr;
  // With nothing loaded, GetCurFile returns S_FALSE and a pattern name: "*.mdb" for the file
  // interface and "*.udl" for the link interface. The caller frees the name with CoTaskMemFree.
  EXPECT_EQ(file->GetCurFile(&name), S_FALSE);
  EXPECT_EQ(WideView(name), u"*.mdb");
  CoTaskMemFree(name);
  EXPECT_EQ(link->GetCurFile(&name), S_FALSE);
  EXPECT_EQ(WideView(name), u"*.udl");
  CoTaskMemFree(name);

  CLSID classID{};
  EXPECT_EQ(file->GetClassID(&classID), E_NOTIMPL);
  EXPECT_EQ(link->GetClassID(&classID), E_NOTIMPL);
  EXPECT_EQ(file->IsDirty(), S_FALSE);
  EXPECT_EQ(link->IsDirty(), S_FALSE);
  EXPECT_EQ(file->Save(u"x.db", TRUE), E_NOTIMPL);
  EXPECT_EQ(link->Save(u"x.udl", TRUE), E_NOTIMPL);
  // Saving is not implemented, yet SaveCompleted reports success.
  EXPECT_EQ(file->SaveCompleted(u"x.db"), S_OK);
  EXPECT_EQ(link->SaveCompleted(u"x.udl"), S_OK);
  EXPECT_EQ(file->Load(nullptr, 0), E_POINTER);
  EXPECT_EQ(file->GetCurFile(nullptr), E_POINTER);

  // Out of memory for the name.
  ScopedAllocationFailure failure(0, 1);
  // The name is preset to a non-null pointer so the test can see that a failed call resets it to
  // null.
  name = reinterpret_cast<LPOLESTR>(1);
  EXPECT_EQ(file->GetCurFile(&name), E_OUTOFMEMORY);
  EXPECT_EQ(name, nullptr);
}

TEST_F(ConfigurationObject, NothingLoadedAnswersMissingLookups) {
  ComPtr<IOPCTKConversion> conversion;
  EXPECT_EQ(m_Configuration->GetConversion(1, conversion.ReleaseAndGetAddressOf()), E_FAIL);
  EXPECT_FALSE(conversion);
  ComPtr<IOPCTKSignal> signal;
  EXPECT_EQ(m_Configuration->GetSimulationSignal(1, signal.ReleaseAndGetAddressOf()), E_FAIL);
  ComPtr<IOPCTKDigitalAlarmDefinition> digital;
  EXPECT_EQ(m_Configuration->GetDigitalAlarmDefinition(1, digital.ReleaseAndGetAddressOf()),
            E_FAIL);
  ComPtr<IOPCTKLimitAlarmDefinition> limit;
  EXPECT_EQ(m_Configuration->GetLimitAlarmDefinition(1, limit.ReleaseAndGetAddressOf()), E_FAIL);

  // The count and pointer are preset to nonsense so the test can see they are overwritten with 0
  // and null.
  DWORD count = 7;
  LONG* ids = reinterpret_cast<LONG*>(1);
  EXPECT_EQ(m_Configuration->EnumDigitalAlarmDefinitions(&count, &ids), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(m_Configuration->EnumLimitAlarmDefinitions(&count, nullptr), E_POINTER);

  LONG value = 0;
  // With nothing loaded, the two lookups fail with different codes: E_FAIL for the sequence and
  // E_INVALIDARG for the table ID.
  EXPECT_EQ(m_Configuration->GetSequence(u"$Ports", &value), E_FAIL);
  EXPECT_EQ(m_Configuration->GetTableID(u"Ports", &value), E_INVALIDARG);

  WORD status = 9;
  EXPECT_EQ(m_Configuration->CheckForChanges(&status), E_POINTER);  // no component
  EXPECT_EQ(m_Configuration->CheckForChanges(nullptr), E_POINTER);

  CDataSource source;
  // OPCTK_SOURCE_NONE opens nothing.
  EXPECT_EQ(m_Configuration->OpenDataSource(OPCTK_SOURCE_NONE, u"x.db", &source), E_FAIL);
  {
    AssertionRecorder assertions;
    // A kind past OPCTK_SOURCE_DATA_LINK_FILE trips the recorded assertion once and still returns
    // E_FAIL.
    EXPECT_EQ(m_Configuration->OpenDataSource(7, u"x.db", &source), E_FAIL);
    EXPECT_EQ(assertions.Count("sourceKind <= OPCTK_SOURCE_DATA_LINK_FILE"), 1u);
  }
  // The configuration's exchange turns down writing with the same E_NOTIMPL as
  // CheckDBExchangeDirection.
  EXPECT_EQ(m_Configuration->DBExchange(source, OPCTK_DBEXCHANGE_WRITE, 0, FALSE), E_NOTIMPL);
}

TEST_F(ConfigurationObject, SettingTheComponentMakesAndStartsTheAddressSpace) {
  ComPtr<IOPCTKComponent> component;
  EXPECT_EQ(m_Configuration->GetComponent(component.ReleaseAndGetAddressOf()), S_FALSE);
  // Without a component there is nothing to build an address space for.
  EXPECT_EQ(m_Configuration->CreateAddressSpace(), E_UNEXPECTED);
  ComPtr<IOPCTKAddressSpace> none;
  EXPECT_EQ(m_Configuration->GetAddressSpace(none.ReleaseAndGetAddressOf()), E_FAIL);

  // The flag is set before the component exists, so the test can check it is handed to the address
  // space made later.
  ASSERT_EQ(m_Configuration->SetChangesOnly(TRUE), S_OK);
  ASSERT_EQ(m_Configuration->SetComponent(m_Component.Get()), S_OK);
  EXPECT_EQ(m_Configuration->GetComponent(component.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(IsSameObject(component.Get(), m_Component.Get()));
  // SetComponent has already made the address space, and CreateAddressSpace succeeds on top of it.
  EXPECT_EQ(m_Configuration->CreateAddressSpace(), S_OK);

  ComPtr<IOPCTKMemoryAS> memory = MemoryAS();
  ASSERT_TRUE(memory);
  ComPtr<IOPCTKConfiguration> back;
  EXPECT_EQ(memory->GetConfiguration(back.ReleaseAndGetAddressOf()), S_OK);
  // Identity is compared through GetUnknown, since the two pointers come from different
  // interfaces.
  EXPECT_TRUE(IsSameObject(back.Get(), m_Configuration->GetUnknown()));
  BOOL changesOnly = FALSE;
  EXPECT_EQ(memory->GetChangesOnly(&changesOnly), S_OK);
  EXPECT_TRUE(changesOnly) << "the flag set before is given to the new address space";
  ASSERT_EQ(m_Configuration->SetChangesOnly(FALSE), S_OK);
  EXPECT_EQ(memory->GetChangesOnly(&changesOnly), S_OK);
  EXPECT_FALSE(changesOnly) << "and passed on when it changes";

  // Without CreateCounters there is no counter branch.
  ComPtr<IOPCTKMemoryBranch> root;
  ASSERT_EQ(memory->GetRoot(root.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IOPCTKMemoryNode> counters;
  EXPECT_EQ(root->FindChild(kCounterBranchName, counters.ReleaseAndGetAddressOf()), S_FALSE);

  // Dropping the component drops the address space and its link back.
  ASSERT_EQ(m_Configuration->SetComponent(nullptr), S_OK);
  // S_FALSE with a null result means the address space no longer holds its configuration.
  EXPECT_EQ(memory->GetConfiguration(back.ReleaseAndGetAddressOf()), S_FALSE);
  EXPECT_FALSE(back);
  EXPECT_EQ(m_Configuration->GetAddressSpace(none.ReleaseAndGetAddressOf()), E_FAIL);
  EXPECT_EQ(m_Configuration->GetComponent(component.ReleaseAndGetAddressOf()), S_FALSE);
}

TEST_F(ConfigurationObject, CounterSettingsDecideTheCounterBranch) {
  struct Case {
    BOOL create;
    BOOL show;
  };
  // Every case creates counters. Only the show flag varies, and it decides whether the counter
  // folder can be browsed.
  for (const Case c : {Case{TRUE, FALSE}, Case{TRUE, TRUE}}) {
    SCOPED_TRACE(c.show);
    ASSERT_EQ(m_Configuration->SetCreateCounters(c.create), S_OK);
    ASSERT_EQ(m_Configuration->SetShowCounters(c.show), S_OK);
    // -5 is neither TRUE nor FALSE, so a getter that writes nothing would be caught.
    BOOL value = -5;
    EXPECT_EQ(m_Configuration->GetCreateCounters(&value), S_OK);
    EXPECT_EQ(value, c.create);
    EXPECT_EQ(m_Configuration->GetShowCounters(&value), S_OK);
    EXPECT_EQ(value, c.show);

    ASSERT_EQ(m_Configuration->SetComponent(m_Component.Get()), S_OK);
    ComPtr<IOPCTKMemoryAS> memory = MemoryAS();
    ASSERT_TRUE(memory);
    ComPtr<IOPCTKMemoryBranch> root;
    ASSERT_EQ(memory->GetRoot(root.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IOPCTKMemoryNode> counters;
    ASSERT_EQ(root->FindChild(kCounterBranchName, counters.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IOPCTKMemoryFolder> folder;
    ASSERT_EQ(counters.As(&folder), S_OK);
    BOOL browsable = -5;
    EXPECT_EQ(folder->GetBrowsable(&browsable), S_OK);
    EXPECT_EQ(browsable, c.show);
    ASSERT_EQ(m_Configuration->SetComponent(nullptr), S_OK);
  }
}

TEST_F(ConfigurationObject, AnAddressSpaceThatCannotBeMadeLeavesNoComponent) {
  {
    ScopedAllocationFailure failure(0, 1);
    // The failed allocation makes SetComponent fail with E_OUTOFMEMORY. The checks below then see
    // the same state as before any component was set.
    EXPECT_EQ(m_Configuration->SetComponent(m_Component.Get()), E_OUTOFMEMORY);
  }
  ComPtr<IOPCTKComponent> component;
  EXPECT_EQ(m_Configuration->GetComponent(component.ReleaseAndGetAddressOf()), S_FALSE);
  EXPECT_EQ(m_Configuration->CreateAddressSpace(), E_UNEXPECTED);
  WORD status;
  EXPECT_EQ(m_Configuration->CheckForChanges(&status), E_POINTER);
  // A later try works.
  EXPECT_EQ(m_Configuration->SetComponent(m_Component.Get()), S_OK);
  EXPECT_EQ(m_Configuration->CreateAddressSpace(), S_OK);
}

TEST_F(ConfigurationObject, SettingAnotherComponentReplacesTheAddressSpace) {
  ASSERT_EQ(m_Configuration->SetComponent(m_Component.Get()), S_OK);
  ComPtr<IOPCTKMemoryAS> first = MemoryAS();
  ComPtr<TestComponent> other;
  ASSERT_EQ(CreateComObject(&other), S_OK);
  ASSERT_EQ(m_Configuration->SetComponent(other.Get()), S_OK);
  ComPtr<IOPCTKMemoryAS> second = MemoryAS();
  // A new component gets a new address space, not the old one reused.
  EXPECT_FALSE(IsSameObject(first.Get(), second.Get()));
  ComPtr<IOPCTKConfiguration> back;
  // The replaced address space has lost its link back to the configuration.
  EXPECT_EQ(first->GetConfiguration(back.ReleaseAndGetAddressOf()), S_FALSE);
}

// --- The memory address space's load ---

TEST(MemoryASLoad, LoadNeedsTheConfigurationAndTheBaseHasNoTables) {
  ComPtr<COPCMemoryAS> addressSpace;
  ASSERT_EQ(CreateComObject(&addressSpace), S_OK);
  // Load without a configuration is E_UNEXPECTED, but Initialize works without one.
  EXPECT_EQ(addressSpace->Load(OPCTK_SOURCE_DATABASE_FILE, u"x.db", 0), E_UNEXPECTED);
  ComPtr<IOPCTKConfiguration> configuration;
  EXPECT_EQ(addressSpace->GetConfiguration(configuration.ReleaseAndGetAddressOf()), S_FALSE);
  EXPECT_EQ(addressSpace->Initialize(), S_OK);

  CDataSource source;
  // The base read exchange succeeds without touching the unopened source. Writing gives E_NOTIMPL
  // and the unknown direction 3 gives E_INVALIDARG, as in CheckDBExchangeDirection.
  EXPECT_EQ(addressSpace->DBExchange(source, OPCTK_DBEXCHANGE_READ, 0, FALSE), S_OK);
  EXPECT_EQ(addressSpace->DBExchange(source, OPCTK_DBEXCHANGE_WRITE, 0, FALSE), E_NOTIMPL);
  EXPECT_EQ(addressSpace->DBExchange(source, 3, 0, FALSE), E_INVALIDARG);
}

}  // namespace
