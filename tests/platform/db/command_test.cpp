/*
 * Tests CCommand, which runs one SQL statement on a session and copies each result row into a C
 * struct described by a DBRecordLayout of column bindings. The fixture writes a three-row table
 * whose second row holds text in an integer column, then opens a data source and a session on that
 * file. FetchLiteral selects one literal, fills the record with garbage first, and returns
 * MoveNext's result along with column 1's status and the row's refusal text. The tests cover
 * conversion into long, short, yes/no, double and text fields, what a refused row leaves behind,
 * traces, forward-only fetching, statement and parameter checks, moves, and concurrent readers.
 */
#include "platform/db/command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "platform/db/datasource.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "tests/db_support/dbtestsupport.h"

namespace {

// Every column type, each with a status field for its nullable binding.
struct Values {
  // Each status field follows its value and is the one named in the nullable binding; MoveNext
  // writes NULL, OK, or the refusal into it.
  LONG m_Long;
  DBSTATUS m_LongStatus;
  SHORT m_Short;
  DBSTATUS m_ShortStatus;
  BOOL m_YesNo;
  DBSTATUS m_YesNoStatus;
  double m_Double;
  DBSTATUS m_DoubleStatus;
  char m_Text[DBTextBytes(8)];  // text(8): at most 7 characters
  DBSTATUS m_TextStatus;
  // m_Name has no status field, so the Name layout exists only in a non-nullable form.
  char m_Name[DBTextBytes(51)];  // text(51)
};

// One-column layouts: column 1 into one field, NULL allowed or not.
#define ONE_COLUMN(name, type, field)                                                        \
  constexpr DBColumnBinding k##name##Columns[] = {ZV_DB_COLUMN(Values, 1, type, field)};     \
  constexpr DBRecordLayout k##name{#name, k##name##Columns, sizeof(Values)};                 \
  constexpr DBColumnBinding k##name##NullableColumns[] = {                                   \
      ZV_DB_NULLABLE_COLUMN(Values, 1, type, field, field##Status)};                          \
  constexpr DBRecordLayout k##name##Nullable{#name, k##name##NullableColumns, sizeof(Values)};
// Each line makes kX, which binds column 1 to the field with NULL refused, and kXNullable, which
// also names the field's status field. The layout name, such as Long, opens each trace text.
ONE_COLUMN(Long, Long, m_Long)
ONE_COLUMN(Short, Short, m_Short)
ONE_COLUMN(YesNo, YesNo, m_YesNo)
ONE_COLUMN(Double, Double, m_Double)
ONE_COLUMN(Text, Text, m_Text)
#undef ONE_COLUMN
constexpr DBColumnBinding kNameColumns[] = {ZV_DB_COLUMN(Values, 1, Text, m_Name)};
// Every layout here has the size of Values, so FetchLiteral can pass one Values record to any of
// them; MoveNext checks that size.
constexpr DBRecordLayout kName{"Name", kNameColumns, sizeof(Values)};

class Command : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The writer is scoped so it is destroyed before the data source opens the same file.
      dbtest::Writer writer(m_Database);
      // 'bad' goes into the INTEGER column as text, giving row 2 a Value that no long field can
      // hold.
      writer.Exec("CREATE TABLE [Rows] ([ID] INTEGER, [Name] TEXT, [Value] INTEGER);"
                  "INSERT INTO [Rows] VALUES (1, 'one', 10), (2, 'two', 'bad'), (3, 'three', 30);");
    }
    ASSERT_EQ(m_Source.OpenFromInitializationString(dbtest::InitString(m_Database)), S_OK);
    ASSERT_EQ(m_Session.Open(m_Source), S_OK);
  }

  // Fetches the one row of "SELECT <literal>" through `layout`.
  HRESULT FetchLiteral(const std::string& literal, const DBRecordLayout& layout, Values* values,
                       DBSTATUS* status, std::string* refusal = nullptr) {
    CCommand command;
    // When Open fails, values and status are left untouched, because the garbage fill comes after
    // it.
    HRESULT hr = command.Open(m_Session, "SELECT " + literal);
    if (FAILED(hr)) return hr;
    std::memset(values, 0x5A, sizeof *values);  // garbage that must not survive
    hr = command.MoveNext(layout, values, sizeof *values);
    *status = command.GetColumnStatus(1);
    if (refusal != nullptr) *refusal = command.GetRowRefusal();
    return hr;
  }

  dbtest::TempDir m_Dir;
  // Members initialize in declaration order, so m_Dir already exists when this path is built from
  // it.
  std::filesystem::path m_Database = m_Dir / "rows.db";
  CDataSource m_Source;
  // Destroyed before m_Source, the reverse of declaration order.
  CSession m_Session;
};

TEST_F(Command, ConvertsEveryStoredValueIntoEveryNumberTypeOrRefusesIt) {
  constexpr LONG kNoValue = 0x7EADBEEF;  // the row failed: the field holds its default, 0
  struct Case {
    const char* literal;
    const DBRecordLayout& layout;
    HRESULT result;
    LONG value;  // the field read as an integer (BOOL, SHORT or LONG)
    DBSTATUS status;
  } cases[] = {
      {"2147483647", kLong, S_OK, 2147483647, DBSTATUS_S_OK},
      {"-2147483648", kLong, S_OK, INT32_MIN, DBSTATUS_S_OK},
      {"2147483648", kLong, DB_E_DATAOVERFLOW, kNoValue, DBSTATUS_E_DATAOVERFLOW},
      {"-2147483649", kLong, DB_E_DATAOVERFLOW, kNoValue, DBSTATUS_E_DATAOVERFLOW},
      {"4294967295", kLong, DB_E_DATAOVERFLOW, kNoValue, DBSTATUS_E_DATAOVERFLOW},
      {"9223372036854775807", kLong, DB_E_DATAOVERFLOW, kNoValue, DBSTATUS_E_DATAOVERFLOW},
      {"-9223372036854775808", kLong, DB_E_DATAOVERFLOW, kNoValue, DBSTATUS_E_DATAOVERFLOW},
      {"12.0", kLong, S_OK, 12, DBSTATUS_S_OK},
      {"-0.0", kLong, S_OK, 0, DBSTATUS_S_OK},
      {"12.5", kLong, DB_E_CANTCONVERTVALUE, kNoValue, DBSTATUS_E_CANTCONVERTVALUE},
      {"3e9", kLong, DB_E_DATAOVERFLOW, kNoValue, DBSTATUS_E_DATAOVERFLOW},
      {"1e300", kLong, DB_E_DATAOVERFLOW, kNoValue, DBSTATUS_E_DATAOVERFLOW},
      {"9e999", kLong, DB_E_DATAOVERFLOW, kNoValue, DBSTATUS_E_DATAOVERFLOW},
      {"-9e999", kLong, DB_E_DATAOVERFLOW, kNoValue, DBSTATUS_E_DATAOVERFLOW},
      {"'12'", kLong, DB_E_CANTCONVERTVALUE, kNoValue, DBSTATUS_E_CANTCONVERTVALUE},
      {"'abc'", kLong, DB_E_CANTCONVERTVALUE, kNoValue, DBSTATUS_E_CANTCONVERTVALUE},
      {"x'01'", kLong, DB_E_CANTCONVERTVALUE, kNoValue, DBSTATUS_E_CANTCONVERTVALUE},
      {"NULL", kLong, DB_E_SCHEMAVIOLATION, kNoValue, DBSTATUS_E_SCHEMAVIOLATION},
      {"NULL", kLongNullable, S_OK, 0, DBSTATUS_S_ISNULL},
      {"'abc'", kLongNullable, DB_E_CANTCONVERTVALUE, kNoValue, DBSTATUS_E_CANTCONVERTVALUE},
      {"-5", kLongNullable, S_OK, -5, DBSTATUS_S_OK},
      {"0", kLongNullable, S_OK, 0, DBSTATUS_S_OK},

      {"32767", kShort, S_OK, 32767, DBSTATUS_S_OK},
      {"-32768", kShort, S_OK, -32768, DBSTATUS_S_OK},
      {"-1", kShort, S_OK, -1, DBSTATUS_S_OK},
      {"1", kShort, S_OK, 1, DBSTATUS_S_OK},  // kept as stored: 1 is not the tool's −1
      {"32768", kShort, DB_E_DATAOVERFLOW, kNoValue, DBSTATUS_E_DATAOVERFLOW},
      {"-32769", kShort, DB_E_DATAOVERFLOW, kNoValue, DBSTATUS_E_DATAOVERFLOW},
      {"65535", kShort, DB_E_DATAOVERFLOW, kNoValue, DBSTATUS_E_DATAOVERFLOW},
      {"'-1'", kShort, DB_E_CANTCONVERTVALUE, kNoValue, DBSTATUS_E_CANTCONVERTVALUE},
      {"NULL", kShort, DB_E_SCHEMAVIOLATION, kNoValue, DBSTATUS_E_SCHEMAVIOLATION},
      {"NULL", kShortNullable, S_OK, 0, DBSTATUS_S_ISNULL},

      {"-1", kYesNo, S_OK, -1, DBSTATUS_S_OK},
      {"0", kYesNo, S_OK, 0, DBSTATUS_S_OK},
      {"1", kYesNo, S_OK, -1, DBSTATUS_S_OK},
      {"TRUE", kYesNo, S_OK, -1, DBSTATUS_S_OK},
      {"FALSE", kYesNo, S_OK, 0, DBSTATUS_S_OK},
      {"65536", kYesNo, S_OK, -1, DBSTATUS_S_OK},  // not cut to 16 bits, which would be 0
      {"-9223372036854775808", kYesNo, S_OK, -1, DBSTATUS_S_OK},
      {"1.0", kYesNo, S_OK, -1, DBSTATUS_S_OK},
      {"0.0", kYesNo, S_OK, 0, DBSTATUS_S_OK},
      {"1e300", kYesNo, S_OK, -1, DBSTATUS_S_OK},
      {"-9e999", kYesNo, S_OK, -1, DBSTATUS_S_OK},
      {"0.5", kYesNo, DB_E_CANTCONVERTVALUE, kNoValue, DBSTATUS_E_CANTCONVERTVALUE},
      {"'yes'", kYesNo, DB_E_CANTCONVERTVALUE, kNoValue, DBSTATUS_E_CANTCONVERTVALUE},
      {"NULL", kYesNo, DB_E_SCHEMAVIOLATION, kNoValue, DBSTATUS_E_SCHEMAVIOLATION},
      {"NULL", kYesNoNullable, S_OK, 0, DBSTATUS_S_ISNULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.literal) + " as " + c.layout.name +
                 (c.layout.columns[0].nullable ? " (nullable)" : ""));
    Values values;
    DBSTATUS status = 0;
    EXPECT_EQ(FetchLiteral(c.literal, c.layout, &values, &status), c.result);
    EXPECT_EQ(status, c.status);
    const DBColumnBinding& column = c.layout.columns[0];
    // BOOL and SHORT fields widen to LONG here, so one expected value serves all three types.
    LONG value = column.type == DBColumnType::Long    ? values.m_Long
                 : column.type == DBColumnType::Short ? values.m_Short
                                                      : values.m_YesNo;
    // A failed row must leave the field at 0, so c.value is checked only when the row is read.
    EXPECT_EQ(value, FAILED(c.result) ? 0 : c.value);
    if (column.nullable) {
      // The status field says NULL, a value, or why the value was refused.
      DBSTATUS field;
      // The status field is found through the binding's statusOffset, where MoveNext writes it.
      std::memcpy(&field, reinterpret_cast<const BYTE*>(&values) + column.statusOffset,
                  sizeof field);
      EXPECT_EQ(field, c.status);
    }
    if (FAILED(c.result)) {
      // A failed row leaves nothing of the garbage or of a half-read value.
      Values expected{};
      if (column.nullable) {
        std::memcpy(reinterpret_cast<BYTE*>(&expected) + column.statusOffset, &c.status,
                    sizeof c.status);
      }
      EXPECT_EQ(std::memcmp(&values, &expected, sizeof expected), 0);
    }
  }
}

// Doubles accept reals and integers, and an integer rounds to the nearest double: 9007199254740993
// is 2^53 + 1 and becomes 2^53. A literal too large for a double arrives as infinity and is kept.
// Text and blobs are refused.
TEST_F(Command, ReadsDoublesFromRealsAndIntegersOnly) {
  struct Case {
    const char* literal;
    const DBRecordLayout& layout;
    HRESULT result;
    double value;
    DBSTATUS status;
  } cases[] = {
      {"1.5", kDouble, S_OK, 1.5, DBSTATUS_S_OK},
      {"-2.25e-300", kDouble, S_OK, -2.25e-300, DBSTATUS_S_OK},
      {"3", kDouble, S_OK, 3.0, DBSTATUS_S_OK},
      {"9007199254740993", kDouble, S_OK, 9007199254740992.0, DBSTATUS_S_OK},  // nearest double
      {"9e999", kDouble, S_OK, std::numeric_limits<double>::infinity(), DBSTATUS_S_OK},
      {"'1.5'", kDouble, DB_E_CANTCONVERTVALUE, 0, DBSTATUS_E_CANTCONVERTVALUE},
      {"x'3ff8'", kDouble, DB_E_CANTCONVERTVALUE, 0, DBSTATUS_E_CANTCONVERTVALUE},
      {"NULL", kDouble, DB_E_SCHEMAVIOLATION, 0, DBSTATUS_E_SCHEMAVIOLATION},
      {"NULL", kDoubleNullable, S_OK, 0, DBSTATUS_S_ISNULL},
      {"0.0", kDoubleNullable, S_OK, 0, DBSTATUS_S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    Values values;
    DBSTATUS status = 0;
    EXPECT_EQ(FetchLiteral(c.literal, c.layout, &values, &status), c.result);
    EXPECT_EQ(status, c.status);
    // On a failed row the double must be 0.0, matching the 0 in those cases.
    EXPECT_EQ(values.m_Double, c.value);
    if (c.layout.columns[0].nullable) {
      EXPECT_EQ(values.m_DoubleStatus, c.status);
    }
  }
}

// Text fields keep at most their width less one characters, counted as decoded characters, not
// bytes, with zeros after them; longer text is cut between characters and marked truncated. For
// text(8), 'abcdefé' is 7 characters in 8 bytes and fits, and 'abcdefgé' loses the é whole. 'ab'
// plus five € is 2 + 5 × 3 = 17 bytes and still fits.
TEST_F(Command, CutsTextAfterItsWidthLessOneCharacters) {
  const auto repeat = [](const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
  };
  // Ill-formed text: each 0x80 byte is its own character, so 7 of 8 are kept. Each e2 82 pair is a
  // three-byte sequence cut short and counts as one character, so 7 of the 9 pairs are kept. For
  // text(51), 'Straße ' is 7 characters, plus 43 ß gives exactly 50.
  struct Case {
    std::string literal;
    const DBRecordLayout& layout;
    HRESULT result;
    std::string text;
    DBSTATUS status;
  } cases[] = {
      // text(8): 7 characters, whatever their bytes.
      {"'abcdefg'", kText, S_OK, "abcdefg", DBSTATUS_S_OK},
      {"'abcdefgh'", kText, S_OK, "abcdefg", DBSTATUS_S_TRUNCATED},
      {"'abcdefghijklmnopqrstuvwxyz'", kText, S_OK, "abcdefg", DBSTATUS_S_TRUNCATED},
      {"'abcdefé'", kText, S_OK, "abcdefé", DBSTATUS_S_OK},           // 7 characters, 8 bytes
      {"'abcdefgé'", kText, S_OK, "abcdefg", DBSTATUS_S_TRUNCATED},   // é not split
      {"'ab€€€€€'", kText, S_OK, "ab€€€€€", DBSTATUS_S_OK},           // 17 bytes
      {"'ab€€€€€€'", kText, S_OK, "ab€€€€€", DBSTATUS_S_TRUNCATED},
      {"'" + repeat("😀", 7) + "'", kText, S_OK, repeat("😀", 7), DBSTATUS_S_OK},  // 28 bytes
      {"'" + repeat("😀", 9) + "'", kText, S_OK, repeat("😀", 7), DBSTATUS_S_TRUNCATED},
      {"''", kText, S_OK, "", DBSTATUS_S_OK},
      {"'ab' || char(0) || 'cd'", kText, S_OK, "ab", DBSTATUS_S_OK},  // ends at a zero byte
      {"123", kText, S_OK, "123", DBSTATUS_S_OK},
      {"-1.5", kText, S_OK, "-1.5", DBSTATUS_S_OK},
      {"CAST(x'ff41' AS TEXT)", kText, S_OK, "\xff" "A", DBSTATUS_S_OK},  // kept; read as U+FFFD
      // Ill-formed bytes count as the characters they are read as: a stray byte is one, a cut
      // sequence (its maximal subpart) is one.
      {"CAST(x'8080808080808080' AS TEXT)", kText, S_OK, repeat("\x80", 7),
       DBSTATUS_S_TRUNCATED},
      {"CAST(x'" + repeat("e282", 9) + "' AS TEXT)", kText, S_OK, repeat("\xe2\x82", 7),
       DBSTATUS_S_TRUNCATED},
      {"x'41'", kText, DB_E_CANTCONVERTVALUE, "", DBSTATUS_E_CANTCONVERTVALUE},
      {"NULL", kText, DB_E_SCHEMAVIOLATION, "", DBSTATUS_E_SCHEMAVIOLATION},
      {"NULL", kTextNullable, S_OK, "", DBSTATUS_S_ISNULL},
      // text(51): a name of 50 characters is read whole, in any script.
      {"'" + std::string(50, 'n') + "'", kName, S_OK, std::string(50, 'n'), DBSTATUS_S_OK},
      {"'" + std::string(51, 'n') + "'", kName, S_OK, std::string(50, 'n'),
       DBSTATUS_S_TRUNCATED},
      {"'" + repeat("ü", 50) + "'", kName, S_OK, repeat("ü", 50), DBSTATUS_S_OK},
      {"'Straße " + repeat("ß", 43) + "'", kName, S_OK, "Straße " + repeat("ß", 43),
       DBSTATUS_S_OK},
      {"'" + repeat("ß", 51) + "'", kName, S_OK, repeat("ß", 50), DBSTATUS_S_TRUNCATED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    Values values;
    DBSTATUS status = 0;
    EXPECT_EQ(FetchLiteral(c.literal, c.layout, &values, &status), c.result);
    EXPECT_EQ(status, c.status);
    // Text and Name share the column type, so the layout's name picks the field.
    const char* field = c.layout.name == std::string("Name") ? values.m_Name : values.m_Text;
    // width is the binding's buffer size in bytes, as the indexing below uses it; its last byte
    // must be the terminator in every case.
    const size_t width = c.layout.columns[0].width;
    EXPECT_EQ(field[width - 1], '\0');
    EXPECT_EQ(std::string(field), c.text);
    // The rest of the buffer is zero, not left-over garbage.
    for (size_t i = std::strlen(field); i < width; ++i) EXPECT_EQ(field[i], '\0') << i;
  }
  Values values;
  DBSTATUS status;
  ASSERT_EQ(FetchLiteral("CAST(x'ff41' AS TEXT)", kText, &values, &status), S_OK);
  // DBText decodes the field to UTF-16; the stored 0xff byte is kept as is and decodes to U+FFFD.
  EXPECT_EQ(DBText(values.m_Text), u"\uFFFDA");
  ASSERT_EQ(FetchLiteral("'Größe'", kText, &values, &status), S_OK);
  // 'Größe' is 5 characters, within text(8), and decodes unchanged.
  EXPECT_EQ(DBText(values.m_Text), u"Größe");
}

TEST_F(Command, TracesEveryRefusedValue) {
  // Each refusal, and also the truncation, emits one trace naming the layout, the column and the
  // value, in fetch order.
  TraceCapture capture;
  Values values;
  DBSTATUS status;
  EXPECT_EQ(FetchLiteral("NULL", kLong, &values, &status), DB_E_SCHEMAVIOLATION);
  EXPECT_EQ(FetchLiteral("'abc'", kShort, &values, &status), DB_E_CANTCONVERTVALUE);
  EXPECT_EQ(FetchLiteral("2147483648", kLong, &values, &status), DB_E_DATAOVERFLOW);
  EXPECT_EQ(FetchLiteral("2.5", kYesNo, &values, &status), DB_E_CANTCONVERTVALUE);
  EXPECT_EQ(FetchLiteral("'abcdefgh'", kText, &values, &status), S_OK);
  EXPECT_EQ(capture.Texts(), (std::vector<std::string>{
                                 "Long row: column 1 (long) cannot hold NULL.",
                                 "Short row: column 1 (short) cannot hold text.",
                                 "Long row: column 1 (long) cannot hold 2147483648.",
                                 "YesNo row: column 1 (yes/no) cannot hold 2.5.",
                                 "Text row: text of column 1 cut to 7 characters.",
                             }));
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 5u);
  // The first record carries the refusal's HRESULT as a hexadecimal element; the truncation is
  // traced at another level than the refusal.
  EXPECT_EQ(records[0].elements, (decltype(records[0].elements){{"HRESULT", "0x80040e03"}}));
  EXPECT_EQ(records[0].level, 0);
  EXPECT_EQ(records[4].level, 2);
}

// A number out of a column's range is named as it is stored: an integer in full, a real number
// as its shortest exact form up to 17 digits.
TEST_F(Command, ARefusedNumberIsNamedAsItIsStored) {
  struct Case {
    std::string literal;
    const DBRecordLayout& layout;
    HRESULT result;
    const char* refusal;
  };
  // The refusal text is the trace text without the layout name and the closing period. 9e999
  // overflows to infinity and is named inf.
  const Case cases[] = {
      {"-32769", kShort, DB_E_DATAOVERFLOW, "column 1 (short) cannot hold -32769"},
      {"-9223372036854775808", kLong, DB_E_DATAOVERFLOW,
       "column 1 (long) cannot hold -9223372036854775808"},
      {"9223372036854775807", kShort, DB_E_DATAOVERFLOW,
       "column 1 (short) cannot hold 9223372036854775807"},
      {"3e9", kLong, DB_E_DATAOVERFLOW, "column 1 (long) cannot hold 3000000000"},
      {"-1e300", kLong, DB_E_DATAOVERFLOW, "column 1 (long) cannot hold -1.0000000000000001e+300"},
      {"9e999", kShort, DB_E_DATAOVERFLOW, "column 1 (short) cannot hold inf"},
      {"0.1", kLong, DB_E_CANTCONVERTVALUE, "column 1 (long) cannot hold 0.10000000000000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Values values;
    DBSTATUS status = 0;
    std::string refusal;
    EXPECT_EQ(FetchLiteral(c.literal, c.layout, &values, &status, &refusal), c.result);
    EXPECT_EQ(refusal, c.refusal);
  }
}

// Fields in column order; m_Name is text(51), like the fixture table's Name column.
struct Row {
  LONG m_ID;
  char m_Name[DBTextBytes(51)];  // text(51)
  LONG m_Value;
  // Defined after kRowColumns, because the layout points into that array.
  static const DBRecordLayout kLayout;
};
constexpr DBColumnBinding kRowColumns[] = {
    ZV_DB_COLUMN(Row, 1, Long, m_ID),
    ZV_DB_COLUMN(Row, 2, Text, m_Name),
    ZV_DB_COLUMN(Row, 3, Long, m_Value),
};
// constinit makes the layout constant-initialized, so it is ready before any test runs.
constinit const DBRecordLayout Row::kLayout{"Row", kRowColumns, sizeof(Row)};

TEST_F(Command, FetchesForwardOnlyAndGoesOnAfterARefusedRow) {
  CCommand command;
  // ORDER BY fixes the row order that the checks below expect.
  ASSERT_EQ(command.Open(m_Session, "SELECT * FROM [Rows] ORDER BY [Rows].[ID]"), S_OK);
  EXPECT_EQ(command.GetColumnCount(), 3u);
  Row row;
  ASSERT_EQ(command.MoveNext(&row), S_OK);
  EXPECT_EQ(row.m_ID, 1);
  EXPECT_STREQ(row.m_Name, "one");
  EXPECT_EQ(row.m_Value, 10);
  EXPECT_STREQ(command.GetRowRefusal(), "");
  // Row 2 stores 'bad' in Value: column 1 still reads, column 3 is refused.
  EXPECT_EQ(command.MoveNext(&row), DB_E_CANTCONVERTVALUE);  // 'bad' in a long column
  EXPECT_EQ(command.GetColumnStatus(1), DBSTATUS_S_OK);
  EXPECT_EQ(command.GetColumnStatus(3), DBSTATUS_E_CANTCONVERTVALUE);
  EXPECT_STREQ(command.GetRowRefusal(), "column 3 (long) cannot hold text");
  // The refused row still names itself: the columns that could be read are filled.
  EXPECT_EQ(row.m_ID, 2);
  EXPECT_STREQ(row.m_Name, "two");
  EXPECT_EQ(row.m_Value, 0);
  ASSERT_EQ(command.MoveNext(&row), S_OK);
  EXPECT_STREQ(command.GetRowRefusal(), "");
  EXPECT_EQ(row.m_ID, 3);
  EXPECT_STREQ(row.m_Name, "three");
  // The end stays the end: the statement is not run again from the start.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(command.MoveNext(&row), DB_S_ENDOFROWSET);
  command.Close();
  // After Close there is no rowset: MoveNext is unexpected and a column status reads unavailable.
  EXPECT_EQ(command.MoveNext(&row), E_UNEXPECTED);
  EXPECT_EQ(command.GetColumnStatus(1), DBSTATUS_E_UNAVAILABLE);
}

TEST_F(Command, ARefusedRowFillsEveryColumnItCanAndNamesItsFirstBadOne) {
  TraceCapture capture;
  CCommand command;
  // The first row has a blob in the text column; the second has NULL in column 1 and 2.5 in column
  // 3.
  ASSERT_EQ(command.Open(m_Session, "SELECT 5, x'00', 7 UNION ALL SELECT NULL, 'six', 2.5"),
            S_OK);
  Row row;
  EXPECT_EQ(command.MoveNext(&row), DB_E_CANTCONVERTVALUE);
  EXPECT_EQ(row.m_ID, 5);
  EXPECT_STREQ(row.m_Name, "");
  EXPECT_EQ(row.m_Value, 7) << "a column after the bad one";
  EXPECT_EQ(command.GetColumnStatus(2), DBSTATUS_E_CANTCONVERTVALUE);
  EXPECT_EQ(command.GetColumnStatus(3), DBSTATUS_S_OK);
  EXPECT_STREQ(command.GetRowRefusal(), "column 2 (text) cannot hold a blob");

  // Two bad columns: the error and the reason are the first one's, both are traced.
  EXPECT_EQ(command.MoveNext(&row), DB_E_SCHEMAVIOLATION);
  // NULL and 2.5 are both refused, leaving 0 in their fields, while 'six' between them is read.
  EXPECT_EQ(row.m_ID, 0);
  EXPECT_STREQ(row.m_Name, "six");
  EXPECT_EQ(row.m_Value, 0);
  EXPECT_STREQ(command.GetRowRefusal(), "column 1 (long) cannot hold NULL");
  EXPECT_TRUE(capture.Contains("Row row: column 1 (long) cannot hold NULL."));
  EXPECT_TRUE(capture.Contains("Row row: column 3 (long) cannot hold 2.5."));
  EXPECT_EQ(command.MoveNext(&row), DB_S_ENDOFROWSET);
}

TEST_F(Command, BindsByPositionAndNeedsEveryColumnOfTheRecord) {
  Row row;
  {
    // Extra columns after the record's are not read.
    CCommand command;
    ASSERT_EQ(
        command.Open(m_Session, "SELECT [ID], [Name], 77, 'extra' FROM [Rows] WHERE [ID] = 1"),
        S_OK);
    ASSERT_EQ(command.MoveNext(&row), S_OK);
    // 77 fills m_Value by position, and 'extra' in column 4 is ignored.
    EXPECT_EQ(row.m_Value, 77);
  }
  {
    TraceCapture capture;
    CCommand command;
    ASSERT_EQ(command.Open(m_Session, "SELECT [ID], [Name] FROM [Rows]"), S_OK);
    // With only 2 result columns, binding column 3 fails before any row data is kept.
    EXPECT_EQ(command.MoveNext(&row), DB_E_BADBINDINFO);
    EXPECT_TRUE(capture.Contains("Row row: the result has 2 columns, the record needs column 3."));
    // Not the row's fault: nothing of it is kept and no refusal is named.
    EXPECT_EQ(row.m_ID, 0);
    EXPECT_STREQ(row.m_Name, "");
    EXPECT_STREQ(command.GetRowRefusal(), "");
  }
  {
    CCommand command;
    ASSERT_EQ(command.Open(m_Session, "SELECT * FROM [Rows] WHERE [ID] > 100"), S_OK);
    // An empty result reports the end on the first fetch.
    EXPECT_EQ(command.MoveNext(&row), DB_S_ENDOFROWSET);
  }
}

TEST_F(Command, RefusesTextThatIsNoSingleStatement) {
  struct Case {
    const char* sql;
    HRESULT result;
    std::string trace;
  } cases[] = {
      {"SELECT * FROM [Missing]", DB_E_NOTABLE,
       "Failed preparing \"SELECT * FROM [Missing]\": no such table: Missing."},
      {"SELECT * FROM [Rows] WHERE [Rows].[Nope] = 1", DB_E_ERRORSINCOMMAND, ""},
      {"SELEKT 1", DB_E_ERRORSINCOMMAND, ""},
      {"", DB_E_NOCOMMAND, "The command has no text."},
      {"  \n\t", DB_E_NOCOMMAND, ""},
      {"-- nothing but a comment", DB_E_NOCOMMAND, ""},
      {"SELECT 1; DELETE FROM [Rows]", DB_E_ERRORSINCOMMAND,
       "The command \"SELECT 1; DELETE FROM [Rows]\" holds more than one statement."},
      {"SELECT 1; garbage", DB_E_ERRORSINCOMMAND, ""},
      {"SELECT 1;", S_OK, ""},
      {"SELECT 1; -- a comment\n  /* another */ ", S_OK, ""},
  };
  // Open accepts one statement, optionally followed by a semicolon, whitespace and comments. Empty
  // or comment-only text has no command, and a second statement is refused even when it would not
  // parse. IsOpen is true only after a successful Open.
  for (const auto& c : cases) {
    TraceCapture capture;
    CCommand command;
    EXPECT_EQ(command.Open(m_Session, c.sql), c.result) << c.sql;
    EXPECT_EQ(command.IsOpen(), SUCCEEDED(c.result)) << c.sql;
    // Cases with an empty trace check only the result.
    if (!c.trace.empty()) {
      EXPECT_TRUE(capture.Contains(c.trace)) << c.sql;
    }
  }
  CCommand command;
  // A default-constructed session was never opened, so Open reports E_UNEXPECTED.
  EXPECT_EQ(command.Open(CSession(), "SELECT 1"), E_UNEXPECTED);
}

TEST_F(Command, BindsParametersAsValuesNeverAsSql) {
  Row row;
  {
    // Parameters bind to the ? placeholders in order, and may be integers, text, NULL or doubles.
    const DBParameter parameters[] = {LONGLONG{2}, std::string_view("one")};
    CCommand command;
    ASSERT_EQ(command.Open(m_Session, "SELECT * FROM [Rows] WHERE [ID] < ? AND [Name] = ?",
                           parameters),
              S_OK);
    ASSERT_EQ(command.MoveNext(&row), S_OK);
    EXPECT_EQ(row.m_ID, 1);
    EXPECT_EQ(command.MoveNext(&row), DB_S_ENDOFROWSET);
  }
  {
    // A name that would change the statement if it were pasted into the text.
    const DBParameter parameters[] = {std::string_view("x' OR '1'='1")};
    CCommand command;
    ASSERT_EQ(command.Open(m_Session, "SELECT * FROM [Rows] WHERE [Name] = ?", parameters), S_OK);
    // The text matches no Name, so its quotes reached the database as data, not as SQL.
    EXPECT_EQ(command.MoveNext(&row), DB_S_ENDOFROWSET);
  }
  {
    // The view's explicit length of 3 keeps the zero byte, so the bound text is 3 bytes long.
    const DBParameter parameters[] = {nullptr, 2.5, std::string_view("t\0x", 3)};
    CCommand command;
    ASSERT_EQ(command.Open(m_Session, "SELECT ? IS NULL, ?, length(CAST(? AS BLOB))", parameters),
              S_OK);
    struct Result {
      BOOL m_IsNull;
      double m_Real;
      LONG m_Length;
    } result;
    static constexpr DBColumnBinding kColumns[] = {
        ZV_DB_COLUMN(Result, 1, YesNo, m_IsNull),
        ZV_DB_COLUMN(Result, 2, Double, m_Real),
        ZV_DB_COLUMN(Result, 3, Long, m_Length),
    };
    static constexpr DBRecordLayout kLayout{"Result", kColumns, sizeof(Result)};
    ASSERT_EQ(command.MoveNext(kLayout, &result, sizeof result), S_OK);
    // ? IS NULL is true, and a yes/no field reads it as -1.
    EXPECT_EQ(result.m_IsNull, -1);
    EXPECT_EQ(result.m_Real, 2.5);
    EXPECT_EQ(result.m_Length, 3);
  }
  // One placeholder bound with 0 or 2 parameters is an error in the command, and Open reports it.
  for (size_t count : {0u, 2u}) {
    const DBParameter parameters[] = {LONGLONG{1}, LONGLONG{2}};
    CCommand command;
    EXPECT_EQ(command.Open(m_Session, "SELECT * FROM [Rows] WHERE [ID] = ?",
                           std::span<const DBParameter>(parameters, count)),
              DB_E_ERRORSINCOMMAND)
        << count;
  }
}

TEST_F(Command, MovesAndReopens) {
  CCommand first;
  ASSERT_EQ(first.Open(m_Session, "SELECT * FROM [Rows] ORDER BY [ID]"), S_OK);
  // Moving hands over the open statement and leaves the source closed.
  CCommand second(std::move(first));
  EXPECT_FALSE(first.IsOpen());
  Row row;
  ASSERT_EQ(second.MoveNext(&row), S_OK);
  EXPECT_EQ(row.m_ID, 1);
  // Reopening starts a new rowset.
  ASSERT_EQ(second.Open(m_Session, "SELECT * FROM [Rows] WHERE [ID] = 3"), S_OK);
  ASSERT_EQ(second.MoveNext(&row), S_OK);
  EXPECT_EQ(row.m_ID, 3);
  // Move assignment carries the rowset over after row 3 was read, so the next fetch reports the
  // end.
  first = std::move(second);
  EXPECT_EQ(first.MoveNext(&row), DB_S_ENDOFROWSET);
  // The connection outlives the data source and session handles that opened it.
  CCommand last;
  {
    CDataSource source;
    ASSERT_EQ(source.OpenFromInitializationString(dbtest::InitString(m_Database)), S_OK);
    CSession session;
    ASSERT_EQ(session.Open(source), S_OK);
    ASSERT_EQ(last.Open(session, "SELECT * FROM [Rows] ORDER BY [ID]"), S_OK);
  }
  // The command still reads after the local source and session were destroyed.
  EXPECT_EQ(last.MoveNext(&row), S_OK);
}

TEST_F(Command, RefusesARecordOfAnotherSize) {
  AssertionRecorder recorder;
  CCommand command;
  ASSERT_EQ(command.Open(m_Session, "SELECT * FROM [Rows]"), S_OK);
  Values values;
  // Values is another size than Row::kLayout.size, so MoveNext refuses it, and the recorder counts
  // one failed assertion with that condition text.
  EXPECT_EQ(command.MoveNext(Row::kLayout, &values, sizeof values), E_INVALIDARG);
  EXPECT_EQ(recorder.Count("size == layout.size"), 1u);
}

TEST_F(Command, SessionsOnOneDataSourceReadFromSeveralThreads) {
  {
    dbtest::Writer writer(m_Database);
    // Adds rows 4 to 500, each with Value i × 10.
    writer.Exec("WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                "INSERT INTO [Rows] SELECT i, 'row', i * 10 FROM n");
  }
  // Each reader opens its own session on the shared m_Source and writes only its own sum and
  // result slot, so the threads share no output.
  auto reader = [this](LONGLONG* sum, HRESULT* result) {
    CSession session;
    *result = session.Open(m_Source);
    CCommand command;
    // ID 2 is skipped because its 'bad' value would stop the loop with a refusal.
    if (SUCCEEDED(*result)) *result = command.Open(session, "SELECT * FROM [Rows] WHERE [ID] <> 2");
    Row row;
    while (SUCCEEDED(*result) && (*result = command.MoveNext(&row)) == S_OK) *sum += row.m_Value;
  };
  LONGLONG sums[4] = {};
  HRESULT results[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(reader, &sums[i], &results[i]);
  // All threads are joined before the sums and results are read.
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 4; ++i) {
    // The loop stops at the first result other than S_OK, which after the last row is the end of
    // the rowset.
    EXPECT_EQ(results[i], DB_S_ENDOFROWSET);
    // Rows 1 and 3 give 10 + 30, and rows 4 to 500 give 10 × (4 + 500) × 497 / 2 = 1,252,440, so
    // each thread's total is 1,252,480.
    EXPECT_EQ(sums[i], 10 + 30 + 10LL * (4 + 500) * 497 / 2);
  }
}

}  // namespace
