// Row records: plain structs that a rowset fills column by column, by position.
//
// A record describes itself with a static table of column bindings, one per column in the order
// of the table: the ordinal (1-based), the column type, whether NULL is allowed, and where the
// value (and, for a nullable column, its status) lies in the struct. Binding is generic: the
// rowset walks the table and converts each column into its field, so a record needs no code.
//
//   struct CThingsRecord {
//     LONG m_ID;
//     char m_Name[DBTextBytes(51)];  // text(51)
//     LONG m_ParentID;
//     DBSTATUS m_ParentIDStatus;
//     static const DBRecordLayout kLayout;
//   };
//   // in the .cpp:
//   constexpr DBColumnBinding kThingsColumns[] = {
//       ZV_DB_COLUMN(CThingsRecord, 1, Long, m_ID),
//       ZV_DB_COLUMN(CThingsRecord, 2, Text, m_Name),
//       ZV_DB_NULLABLE_COLUMN(CThingsRecord, 3, Long, m_ParentID, m_ParentIDStatus),
//       ZV_DB_UNREAD_COLUMN(4),  // a column of another program's that keeps later ones in place
//   };
//   constinit const DBRecordLayout CThingsRecord::kLayout{"CThingsRecord", kThingsColumns,
//                                                         sizeof(CThingsRecord)};
//
// Column types and their fields (what a fetch accepts from the database, and what it refuses
// with the row's error):
//
// | Type   | Field    | Stored value accepted                   | Refused                       |
// |--------|----------|-----------------------------------------|-------------------------------|
// | Long   | LONG     | an integer in −2^31 … 2^31−1, or a real | an integer or real outside the |
// |        |          | without fraction in that range          | range: DB_E_DATAOVERFLOW; text,|
// |        |          |                                         | a blob or a fraction:          |
// |        |          |                                         | DB_E_CANTCONVERTVALUE          |
// | Short  | SHORT    | the same in −32768 … 32767              | the same                       |
// | YesNo  | BOOL     | an integer or a real without fraction:  | text, a blob or a fraction:    |
// |        |          | 0 is false (0), anything else true (−1, | DB_E_CANTCONVERTVALUE          |
// |        |          | a database true widened to 32 bits)     |                                |
// | Double | double   | a real, or an integer (nearest double)  | text or a blob                 |
// | Text   | char[    | text (numbers as their text) of at most | a blob                         |
// | (n)    | DBText-  | n−1 characters; a longer text is cut    |                                |
// |        | Bytes(n)]| after its first n−1 characters (status  |                                |
// |        |          | DBSTATUS_S_TRUNCATED); the text ends at |                                |
// |        |          | an embedded zero byte                   |                                |
// | Unread | none     | anything: the column only has to exist  | nothing                        |
//
// Texts are UTF-8, the text encoding of SQLite files and of every tool that writes them, and are
// widened with DBText. The width n of a text(n) column counts characters, as the configuration
// tool does: a text(51) name holds 50 characters whatever their bytes ("Größe" is 5 characters,
// 7 bytes), so its field holds n−1 characters of up to 4 bytes each and the terminator,
// DBTextBytes(n) bytes. A character is what DecodeUtf8 reads: ill-formed bytes are kept in the
// field, each maximal ill-formed subpart counts as one character and becomes U+FFFD when widened.
//
// Unread columns belong to another program (the configuration tool): the server never looks at
// them, so no value there (NULL, text, a blob) refuses a row. They are bound only so that a result
// with too few columns is still refused; their status stays DBSTATUS_E_UNAVAILABLE.
//
// No value is ever wrapped, clamped or guessed: a row that holds something its record cannot
// represent fails as a whole, and the loader decides what a failed row means. NULL in a nullable
// column gives 0 (or an empty text) with status DBSTATUS_S_ISNULL in its status field; NULL in
// any other column fails the row with DB_E_SCHEMAVIOLATION.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include "platform/com/olestr.h"
#include "platform/com/types.h"
#include "platform/db/dberror.h"

enum class DBColumnType : BYTE { Long, Short, YesNo, Double, Text, Unread };

// The bytes of the field of a text(n) column: n−1 characters of UTF-8 and the terminator.
constexpr size_t DBTextBytes(size_t n) { return 4 * (n - 1) + 1; }

// The name of a column type as the configuration tables write it ("long", "text", ...).
const char* DBColumnTypeName(DBColumnType type);

struct DBColumnBinding {
  ULONG ordinal;        // 1-based position in the result
  DBColumnType type;
  bool nullable;
  size_t valueOffset;   // of the field in the record
  size_t width;         // bytes of the field; for text(n) DBTextBytes(n); 0 for an unread column
  size_t statusOffset;  // of the DBSTATUS field; nullable columns only
};

struct DBRecordLayout {
  const char* name;  // the record's type name, for traces
  std::span<const DBColumnBinding> columns;
  size_t size;       // sizeof the record
};

// The characters a text(n) column holds, n−1.
constexpr size_t DBTextCharacters(const DBColumnBinding& column) { return (column.width - 1) / 4; }

namespace db_detail {

template <DBColumnType kType, class Field, class Status = DBSTATUS>
consteval DBColumnBinding Column(ULONG ordinal, size_t offset, bool nullable, size_t statusOffset) {
  using F = std::remove_cvref_t<Field>;
  static_assert(std::is_same_v<std::remove_cvref_t<Status>, DBSTATUS>,
                "the status of a nullable column is a DBSTATUS field");
  if constexpr (kType == DBColumnType::Long) {
    static_assert(std::is_same_v<F, LONG>, "a long column binds a LONG field");
  } else if constexpr (kType == DBColumnType::Short) {
    static_assert(std::is_same_v<F, SHORT>, "a short column binds a SHORT field");
  } else if constexpr (kType == DBColumnType::YesNo) {
    static_assert(std::is_same_v<F, BOOL>, "a yes/no column binds a BOOL field");
  } else if constexpr (kType == DBColumnType::Double) {
    static_assert(std::is_same_v<F, double>, "a double column binds a double field");
  } else {
    static_assert(std::is_array_v<F> && std::is_same_v<std::remove_extent_t<F>, char> &&
                      std::extent_v<F> >= DBTextBytes(2) && (std::extent_v<F> - 1) % 4 == 0,
                  "a text(n) column binds a char array of DBTextBytes(n)");
  }
  return DBColumnBinding{ordinal, kType, nullable, offset, sizeof(F), statusOffset};
}

consteval DBColumnBinding UnreadColumn(ULONG ordinal) {
  return DBColumnBinding{ordinal, DBColumnType::Unread, false, 0, 0, 0};
}

}  // namespace db_detail

// One binding of a column that does not allow NULL.
#define ZV_DB_COLUMN(Record, ordinal, type, field)                                      \
  ::db_detail::Column<::DBColumnType::type, decltype(Record::field)>(                    \
      (ordinal), offsetof(Record, field), false, 0)

// One binding of a nullable column: its value field and its DBSTATUS field.
#define ZV_DB_NULLABLE_COLUMN(Record, ordinal, type, field, statusField)                \
  ::db_detail::Column<::DBColumnType::type, decltype(Record::field),                     \
                      decltype(Record::statusField)>((ordinal), offsetof(Record, field), \
                                                     true, offsetof(Record, statusField))

// A column the server does not read (see above).
#define ZV_DB_UNREAD_COLUMN(ordinal) ::db_detail::UnreadColumn(ordinal)

// The wide string of a text field (UTF-8 up to its terminator, never past the field).
template <size_t N>
WString DBText(const char (&text)[N]) {
  return Utf8ToWide(std::string_view(text, ::strnlen(text, N)));
}
