/*
 * Checks the configuration database that CreateConfigurationDatabase builds against the record
 * layouts that ConfigurationTables lists. The fixture gives each test a fresh database. The tests
 * compare SQLite's column list for every table with the bindings by position, type and
 * nullability. They also check that no two bindings of a layout share a byte, that the seeded
 * TableIDs and IDSequences rows match the tables, and that the schema script exists and an
 * existing file is refused.
 */
#include "zudaravid/commonfiles/configurationschema.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "commonfiles/idsequences.h"
#include "commonfiles/tableids.h"
#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;

struct SchemaColumn {
  std::string name;
  std::string type;
  bool notNull;
  bool primaryKey;
};

// Rows come back in column order, which the test below pairs index by index with the binding
// order.
std::vector<SchemaColumn> SchemaColumns(Writer& writer, const std::string& table) {
  std::vector<SchemaColumn> columns;
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "PRAGMA table_info([" + table + "])";
  EXPECT_EQ(sqlite3_prepare_v2(writer.Get(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    columns.push_back({reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
                       reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)),
                       sqlite3_column_int(statement, 3) != 0,
                       sqlite3_column_int(statement, 5) != 0});
  }
  sqlite3_finalize(statement);
  return columns;
}

// The declared type expected for a binding. A text column is declared one wider than
// DBTextCharacters, so 50 characters gives TEXT(51). Long and every other type except Double give
// INTEGER.
std::string DeclaredType(const DBColumnBinding& column) {
  switch (column.type) {
    case DBColumnType::Double: return "REAL";
    case DBColumnType::Text: return "TEXT(" + std::to_string(DBTextCharacters(column) + 1) + ")";
    default: return "INTEGER";
  }
}

class ConfigurationSchema : public ::testing::Test {
 protected:
  // A failing fatal assertion in SetUp skips the test body.
  void SetUp() override { ASSERT_EQ(CreateConfigurationDatabase(m_Database), S_OK); }

  TempDir m_Dir;
  std::filesystem::path m_Database = m_Dir / "config.db";
};

TEST_F(ConfigurationSchema, HoldsEveryTableWithTheColumnsOfItsRecord) {
  Writer writer(m_Database);
  for (const ConfigurationTable& table : ConfigurationTables()) {
    SCOPED_TRACE(table.name);
    const auto columns = SchemaColumns(writer, table.name);
    const auto& bindings = table.layout->columns;
    // The sizes must match before both vectors are indexed by i.
    ASSERT_EQ(columns.size(), bindings.size());
    for (size_t i = 0; i < bindings.size(); ++i) {
      SCOPED_TRACE(columns[i].name);
      // Ordinals are 1-based: binding i reads column i + 1.
      EXPECT_EQ(bindings[i].ordinal, i + 1);
      // A column the server does not read may be declared as the configuration tool likes.
      if (bindings[i].type == DBColumnType::Unread) continue;
      EXPECT_EQ(columns[i].type, DeclaredType(bindings[i]));
      // A primary key counts as not nullable even without NOT NULL in its declaration.
      EXPECT_EQ(bindings[i].nullable, !columns[i].notNull && !columns[i].primaryKey);
    }
    // Tables with tableID 0 skip these checks, as they are also left out of the counts in the
    // seeding test.
    if (table.tableID != 0) {
      // Every configuration table: ID first, a long; Sequence after the name (4 or 5), a long
      // (the configuration-wide tables select on it by name but do not read it).
      EXPECT_EQ(columns[0].name, "ID");
      EXPECT_EQ(bindings[0].type, DBColumnType::Long);
      // Sequence is expected at index 3, or at 4 when column 3 holds something else; either way
      // the column just before it must be the 51-wide name.
      const size_t sequence = columns[3].name == "Sequence" ? 3 : 4;
      EXPECT_EQ(columns[sequence].name, "Sequence");
      EXPECT_EQ(columns[sequence].type, "INTEGER");
      EXPECT_NE(bindings[sequence].type, DBColumnType::Text);
      EXPECT_EQ(columns[sequence - 1].type, "TEXT(51)") << "the name";
    }
  }
  // Nothing in the file that the server does not know.
  std::vector<std::string> names;
  // The callback appends the first value of each row to `names`; a failing query leaves the list
  // short, so the count check below fails.
  sqlite3_exec(
      writer.Get(), "SELECT name FROM sqlite_master WHERE type = 'table'",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        return 0;
      },
      &names, nullptr);
  // Only the counts are compared, so an extra table in the file shows up as a mismatch.
  EXPECT_EQ(names.size(), ConfigurationTables().size());
}

TEST_F(ConfigurationSchema, EveryRecordBindsEachFieldOnceAndInsideTheRecord) {
  std::set<const DBRecordLayout*> layouts;
  // A set keeps each layout once, however many tables share it.
  for (const ConfigurationTable& table : ConfigurationTables()) layouts.insert(table.layout);
  EXPECT_EQ(layouts.size(), 14u);
  for (const DBRecordLayout* layout : layouts) {
    SCOPED_TRACE(layout->name);
    // One flag per byte of the record. claim marks a field's bytes and reports any byte marked
    // twice; its ASSERT_LE returns from the lambda before an out-of-range byte is touched.
    std::vector<bool> used(layout->size, false);
    auto claim = [&](size_t offset, size_t size) {
      ASSERT_LE(offset + size, layout->size);
      for (size_t b = offset; b < offset + size; ++b) {
        EXPECT_FALSE(used[b]) << "byte " << b << " bound twice";
        used[b] = true;
      }
    };
    for (const DBColumnBinding& column : layout->columns) {
      claim(column.valueOffset, column.width);
      // A nullable field also owns a DBSTATUS slot, which must not overlap any value or other
      // status.
      if (column.nullable) claim(column.statusOffset, sizeof(DBSTATUS));
    }
  }
}

TEST_F(ConfigurationSchema, StartsWithEveryTableIDAndEveryCounter) {
  std::vector<CTableIDsRecord> tableIDs;
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [TableIDs]", &tableIDs), DB_S_ENDOFROWSET);
  std::map<std::string, LONG> ids;
  for (const auto& row : tableIDs) ids[row.m_TableName] = row.m_TableID;

  std::vector<CIDSequencesRecord> sequences;
  ASSERT_EQ(ReadRows(m_Database, "SELECT * FROM [IDSequences]", &sequences), DB_S_ENDOFROWSET);
  std::map<std::string, LONG> counters;
  for (const auto& row : sequences) counters[row.m_SeqName] = row.m_ID;

  // Each numbered table must have its ID in TableIDs and a "$" counter starting at 1, and IDs 1 to
  // 13 also need a "$Del$" counter: 18 tables give 18 + 13 = 31 counters.
  size_t configurationTables = 0;
  for (const ConfigurationTable& table : ConfigurationTables()) {
    if (table.tableID == 0) continue;
    ++configurationTables;
    const std::string name = table.name;
    // operator[] inserts 0 for an absent key, so a missing row fails here and also inflates the
    // size checks below.
    EXPECT_EQ(ids[name], table.tableID) << name;
    EXPECT_EQ(counters["$" + name], 1) << name;
    // Only the thirteen address-space tables count deletions.
    EXPECT_EQ(counters.count("$Del$" + name), table.tableID <= 13 ? 1u : 0u) << name;
  }
  EXPECT_EQ(configurationTables, 18u);
  EXPECT_EQ(ids.size(), 18u);
  EXPECT_EQ(counters.size(), 18u + 13u);
}

TEST_F(ConfigurationSchema, IsFoundBesideTheSources) {
  EXPECT_TRUE(std::filesystem::is_regular_file(ConfigurationSchemaScript()));
  // A second creation on the fixture's existing file is refused and does not overwrite it.
  EXPECT_EQ(CreateConfigurationDatabase(m_Database), STG_E_FILEALREADYEXISTS);
}

}  // namespace
