// Result codes of the database layer (their published values) and the column status values
// that a fetch reports per column.
#pragma once

#include "platform/com/hresult.h"

// Rowsets.
constexpr HRESULT DB_S_ENDOFROWSET = MakeHResult(0x00040EC6);  // no more rows
// Rows and columns.
constexpr HRESULT DB_E_SCHEMAVIOLATION = MakeHResult(0x80040E03);  // NULL where none is allowed
constexpr HRESULT DB_E_CANTCONVERTVALUE = MakeHResult(0x80040E07);  // value of the wrong type
constexpr HRESULT DB_E_BADBINDINFO = MakeHResult(0x80040E08);       // record wider than the result
constexpr HRESULT DB_E_DATAOVERFLOW = MakeHResult(0x80040E57);      // outside the column type
// Commands.
constexpr HRESULT DB_E_NOCOMMAND = MakeHResult(0x80040E0C);         // empty command text
constexpr HRESULT DB_E_ERRORSINCOMMAND = MakeHResult(0x80040E14);   // the text does not compile
constexpr HRESULT DB_E_NOTABLE = MakeHResult(0x80040E37);           // a named table does not exist
constexpr HRESULT DB_E_INTEGRITYVIOLATION = MakeHResult(0x80040E2F);
// A write on a read-only source.
constexpr HRESULT DB_SEC_E_PERMISSIONDENIED = MakeHResult(0x80040E09);
// Files.
constexpr HRESULT STG_E_FILENOTFOUND = MakeHResult(0x80030002);
constexpr HRESULT STG_E_ACCESSDENIED = MakeHResult(0x80030005);
constexpr HRESULT STG_E_FILEALREADYEXISTS = MakeHResult(0x80030050);

// Status of one fetched column.
using DBSTATUS = DWORD;
constexpr DBSTATUS DBSTATUS_S_OK = 0;
constexpr DBSTATUS DBSTATUS_E_CANTCONVERTVALUE = 2;
constexpr DBSTATUS DBSTATUS_S_ISNULL = 3;
constexpr DBSTATUS DBSTATUS_S_TRUNCATED = 4;
constexpr DBSTATUS DBSTATUS_E_DATAOVERFLOW = 6;
constexpr DBSTATUS DBSTATUS_E_UNAVAILABLE = 8;  // the column was not fetched
constexpr DBSTATUS DBSTATUS_E_SCHEMAVIOLATION = 11;
