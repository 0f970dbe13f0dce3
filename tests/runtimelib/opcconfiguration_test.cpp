// The configuration without a database: statement texts, the persistence interfaces before a
// load, the address space it makes for its component, and its answers when nothing is loaded.
// Loading real database files is tested with the Modbus configuration
// (tests/zudaravid/runtime/modbusrtuconfiguration_test.cpp).
#include "runtimelib/opcconfiguration.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/taskmem.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcmemoryas.h"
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
  sql.fill('x');
  // The full form holds the name twice and 33 characters more: a name of 495 characters makes
  // 1023 characters and the terminator; one of 496 does not fit.
  const std::string fits(495, 'T');
  ASSERT_EQ(FormatTableStatement(fits.c_str(), OPCTK_FULL_LOAD_LOW, OPCTK_FULL_LOAD_HIGH, &sql),
            S_OK);
  EXPECT_EQ(std::string(sql.data()).size(), 1023u);

  const std::string tooLong(496, 'T');
  EXPECT_EQ(FormatTableStatement(tooLong.c_str(), OPCTK_FULL_LOAD_LOW, OPCTK_FULL_LOAD_HIGH, &sql),
            E_FAIL);
  EXPECT_STREQ(sql.data(), "");
  EXPECT_EQ(FormatTableStatement(tooLong.c_str(), 3, 9, &sql), E_FAIL);
  EXPECT_TRUE(trace.Contains("The statement for \"" + std::string(64, 'T') +
                             "\" does not fit in 1024 bytes."));

  // The loader opens nothing for such a table.
  COPCTableLoader loader;
  CSession session;
  EXPECT_EQ(loader.Open(session, tooLong.c_str(), 0, 5), E_FAIL);
}

TEST(ConfigurationStatements, DirectionsOfAnExchange) {
  EXPECT_EQ(CheckDBExchangeDirection(OPCTK_DBEXCHANGE_READ), S_OK);
  EXPECT_EQ(CheckDBExchangeDirection(OPCTK_DBEXCHANGE_WRITE), E_NOTIMPL);
  EXPECT_EQ(CheckDBExchangeDirection(2), E_INVALIDARG);
}

// --- The configuration object ---

class ConfigurationObject : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateComObject(&m_Configuration), S_OK);
    ASSERT_EQ(CreateComObject(&m_Component), S_OK);
  }
  void TearDown() override {
    // Breaks the configuration's cycles with its component and address space.
    (void)m_Configuration->SetComponent(nullptr);
  }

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
  ASSERT_EQ(ComPtr<IUnknown>(m_Configuration->GetUnknown()).As(&file), S_OK);
  ASSERT_EQ(file.As(&link), S_OK);
  ASSERT_EQ(link.As(&persist), S_OK);
  ASSERT_EQ(persist.As(&configuration), S_OK);

  LPOLESTR name = nullptr;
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
  EXPECT_EQ(file->SaveCompleted(u"x.db"), S_OK);
  EXPECT_EQ(link->SaveCompleted(u"x.udl"), S_OK);
  EXPECT_EQ(file->Load(nullptr, 0), E_POINTER);
  EXPECT_EQ(file->GetCurFile(nullptr), E_POINTER);

  // Out of memory for the name.
  ScopedAllocationFailure failure(0, 1);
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

  DWORD count = 7;
  LONG* ids = reinterpret_cast<LONG*>(1);
  EXPECT_EQ(m_Configuration->EnumDigitalAlarmDefinitions(&count, &ids), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(m_Configuration->EnumLimitAlarmDefinitions(&count, nullptr), E_POINTER);

  LONG value = 0;
  EXPECT_EQ(m_Configuration->GetSequence(u"$Ports", &value), E_FAIL);
  EXPECT_EQ(m_Configuration->GetTableID(u"Ports", &value), E_INVALIDARG);

  WORD status = 9;
  EXPECT_EQ(m_Configuration->CheckForChanges(&status), E_POINTER);  // no component
  EXPECT_EQ(m_Configuration->CheckForChanges(nullptr), E_POINTER);

  CDataSource source;
  EXPECT_EQ(m_Configuration->OpenDataSource(OPCTK_SOURCE_NONE, u"x.db", &source), E_FAIL);
  {
    AssertionRecorder assertions;
    EXPECT_EQ(m_Configuration->OpenDataSource(7, u"x.db", &source), E_FAIL);
    EXPECT_EQ(assertions.Count("sourceKind <= OPCTK_SOURCE_DATA_LINK_FILE"), 1u);
  }
  EXPECT_EQ(m_Configuration->DBExchange(source, OPCTK_DBEXCHANGE_WRITE, 0, FALSE), E_NOTIMPL);
}

TEST_F(ConfigurationObject, SettingTheComponentMakesAndStartsTheAddressSpace) {
  ComPtr<IOPCTKComponent> component;
  EXPECT_EQ(m_Configuration->GetComponent(component.ReleaseAndGetAddressOf()), S_FALSE);
  EXPECT_EQ(m_Configuration->CreateAddressSpace(), E_UNEXPECTED);
  ComPtr<IOPCTKAddressSpace> none;
  EXPECT_EQ(m_Configuration->GetAddressSpace(none.ReleaseAndGetAddressOf()), E_FAIL);

  ASSERT_EQ(m_Configuration->SetChangesOnly(TRUE), S_OK);
  ASSERT_EQ(m_Configuration->SetComponent(m_Component.Get()), S_OK);
  EXPECT_EQ(m_Configuration->GetComponent(component.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(IsSameObject(component.Get(), m_Component.Get()));
  EXPECT_EQ(m_Configuration->CreateAddressSpace(), S_OK);

  ComPtr<IOPCTKMemoryAS> memory = MemoryAS();
  ASSERT_TRUE(memory);
  ComPtr<IOPCTKConfiguration> back;
  EXPECT_EQ(memory->GetConfiguration(back.ReleaseAndGetAddressOf()), S_OK);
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
  for (const Case c : {Case{TRUE, FALSE}, Case{TRUE, TRUE}}) {
    SCOPED_TRACE(c.show);
    ASSERT_EQ(m_Configuration->SetCreateCounters(c.create), S_OK);
    ASSERT_EQ(m_Configuration->SetShowCounters(c.show), S_OK);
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
  EXPECT_FALSE(IsSameObject(first.Get(), second.Get()));
  ComPtr<IOPCTKConfiguration> back;
  EXPECT_EQ(first->GetConfiguration(back.ReleaseAndGetAddressOf()), S_FALSE);
}

// --- The memory address space's load ---

TEST(MemoryASLoad, LoadNeedsTheConfigurationAndTheBaseHasNoTables) {
  ComPtr<COPCMemoryAS> addressSpace;
  ASSERT_EQ(CreateComObject(&addressSpace), S_OK);
  EXPECT_EQ(addressSpace->Load(OPCTK_SOURCE_DATABASE_FILE, u"x.db", 0), E_UNEXPECTED);
  ComPtr<IOPCTKConfiguration> configuration;
  EXPECT_EQ(addressSpace->GetConfiguration(configuration.ReleaseAndGetAddressOf()), S_FALSE);
  EXPECT_EQ(addressSpace->Initialize(), S_OK);

  CDataSource source;
  EXPECT_EQ(addressSpace->DBExchange(source, OPCTK_DBEXCHANGE_READ, 0, FALSE), S_OK);
  EXPECT_EQ(addressSpace->DBExchange(source, OPCTK_DBEXCHANGE_WRITE, 0, FALSE), E_NOTIMPL);
  EXPECT_EQ(addressSpace->DBExchange(source, 3, 0, FALSE), E_INVALIDARG);
}

}  // namespace
