/*
 * Maps each column type to the lowercase name the configuration tables use, and gives "?" for a
 * value outside the enumeration.
 */
#include "platform/db/dbrecord.h"

const char* DBColumnTypeName(DBColumnType type) {
  switch (type) {
    case DBColumnType::Long: return "long";
    case DBColumnType::Short: return "short";
    case DBColumnType::YesNo: return "yes/no";
    case DBColumnType::Double: return "double";
    case DBColumnType::Text: return "text";
    case DBColumnType::Unread: return "not read";
  }
  return "?";
}
