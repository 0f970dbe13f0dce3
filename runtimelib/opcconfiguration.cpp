/*
 * Loads a configuration from a database file or a data link file into maps of conversions,
 * simulation signals and digital and limit alarm definitions, and hands those objects out by row
 * ID. A load opens the data source, reads the ID sequence counters and the table IDs, runs
 * ExchangeTable over each engine table (which fetches rows through COPCTableLoader), and then lets
 * the attached memory address space load. m_LoadLock keeps loads and component changes from
 * overlapping. m_Lock guards the fields and is released around database work. CheckForChanges
 * rereads the counters and compares them with the values saved at the last completed load.
 */
#include "runtimelib/opcconfiguration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commonfiles/deletedobjects.h"
#include "commonfiles/idsequences.h"
#include "commonfiles/tableids.h"
#include "platform/com/taskmem.h"
#include "platform/trace/assert.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opcconfigurationobjects.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcconversions.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcsignal.h"

namespace {

// Failures of the loaders and the bookkeeping readers are traced at level 0, the level that is
// always written: a configuration that cannot be read must show in every trace.
constexpr int kFailureLevel = 0;

// The provider named in the connection string of a database file. The database layer opens the
// file named by "Data Source" whatever the provider says.
constexpr char16_t kProvider[] = u"ZudaraVid.ConfigurationDatabase";

// The characters of a formatted statement that fit; E_FAIL (traced) for one that was cut.
HRESULT CheckStatementFits(int length, const char* table, COPCStatement* statement) {
  // A statement fits only if snprintf reported no error and its full length, without the
  // terminator, is below the buffer size. A length equal to the size means the last character was
  // overwritten by the terminator.
  if (length >= 0 && static_cast<size_t>(length) < statement->size()) return S_OK;
  // A cut statement is left as an empty string rather than as partial SQL.
  statement->front() = '\0';
  ZV_TRACE_HR(kFailureLevel, E_FAIL, "The statement for \"%.64s\" does not fit in %zu bytes.",
              table, statement->size());
  return E_FAIL;
}

// A connection string value in double quotes, so that a ";" or "=" in it stays part of it.
WString QuotedValue(WStringView value) {
  // Each embedded double quote is doubled, so a"b becomes "a""b", and the closing quote is the
  // only single quote left.
  WString quoted = u"\"";
  for (char16_t c : value) {
    if (c == u'"') quoted += u'"';
    quoted += c;
  }
  quoted += u'"';
  return quoted;
}

// The row IDs of a map in task memory.
template <class Map>
HRESULT CopyIDs(const Map& objects, DWORD* count, LONG** ids) {
  if (count == nullptr || ids == nullptr) return E_POINTER;
  *count = 0;
  *ids = nullptr;
  // An empty map gives a count of 0, a null pointer and S_OK, with nothing allocated.
  if (objects.empty()) return S_OK;
  // The block is task memory, so the caller owns it and frees it with CoTaskMemFree.
  auto* copy = static_cast<LONG*>(CoTaskMemAlloc(objects.size() * sizeof(LONG)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  LONG* next = copy;
  for (const auto& entry : objects) *next++ = entry.first;
  *count = static_cast<DWORD>(objects.size());
  *ids = copy;
  return S_OK;
}

// Unknown IDs give E_FAIL with *object left null. A found object is handed out through CopyTo, so
// the caller holds its own reference.
template <class Map, class Interface>
HRESULT Lookup(const Map& objects, LONG id, Interface** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  const auto found = objects.find(id);
  if (found == objects.end()) return E_FAIL;
  return found->second.CopyTo(object);
}

// Writes value through out, and gives E_POINTER when out is null.
template <class Value>
HRESULT Put(Value* out, Value value) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

}  // namespace

// --- Statements and the generic loader ---

HRESULT CheckDBExchangeDirection(DWORD direction) {
  // Only reading is supported. Writing gives E_NOTIMPL, and any other direction gives
  // E_INVALIDARG.
  if (direction == OPCTK_DBEXCHANGE_WRITE) return E_NOTIMPL;
  if (direction != OPCTK_DBEXCHANGE_READ) return E_INVALIDARG;
  return S_OK;
}

// The full-load pair of bounds selects every row ordered by ID. Any other pair selects rows whose
// Sequence lies in (low, high], ordered by Sequence. For example, low 10 and high 20 give BETWEEN
// 11 AND 20.
HRESULT FormatTableStatement(const char* table, LONG low, LONG high, COPCStatement* statement) {
  if (table == nullptr || statement == nullptr) return E_POINTER;
  int length;
  if (low == OPCTK_FULL_LOAD_LOW && high == OPCTK_FULL_LOAD_HIGH) {
    length = std::snprintf(statement->data(), statement->size(),
                           "SELECT * FROM [%s] ORDER BY [%s].[%s]", table, table, "ID");
  } else {
    // long is wider than LONG here, so low + 1 cannot overflow.
    length = std::snprintf(
        statement->data(), statement->size(),
        "SELECT * FROM [%s] WHERE [%s].[%s] BETWEEN %ld AND %ld ORDER BY [%s].[%s]", table,
        table, "Sequence", static_cast<long>(low) + 1, static_cast<long>(high), table,
        "Sequence");
  }
  return CheckStatementFits(length, table, statement);
}

// Selects the DeletedObjects rows of one table ID whose Sequence lies in [low, high]. Here both
// bounds are inclusive, and low is used as given.
HRESULT FormatDeletedStatement(LONG tableID, LONG low, LONG high, COPCStatement* statement) {
  if (statement == nullptr) return E_POINTER;
  const char* table = "DeletedObjects";
  const int length = std::snprintf(
      statement->data(), statement->size(),
      "SELECT * FROM [%s] WHERE [%s].[%s] LIKE %ld AND [%s].[%s] BETWEEN %ld AND %ld ORDER BY "
      "[%s].[%s]",
      table, table, "TableID", static_cast<long>(tableID), table, "Sequence",
      static_cast<long>(low), static_cast<long>(high), table, "Sequence");
  return CheckStatementFits(length, table, statement);
}

// Writes one "?" placeholder per ID, so a count of 3 gives IN (?, ?, ?). A count of 0 is refused,
// because it would leave an empty IN list.
HRESULT FormatIDsStatement(const char* table, size_t count, COPCStatement* statement) {
  if (table == nullptr || statement == nullptr) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  int length = std::snprintf(statement->data(), statement->size(),
                             "SELECT * FROM [%s] WHERE [%s].[%s] IN (", table, table, "ID");
  // The loop stops as soon as a piece fails or the buffer is full. The final CheckStatementFits
  // then reports the cut.
  for (size_t i = 0; i < count && length >= 0 && static_cast<size_t>(length) < statement->size();
       ++i) {
    const int added = std::snprintf(statement->data() + length, statement->size() - length,
                                    i == 0 ? "?" : ", ?");
    // A negative snprintf result is kept in length, so the next step is skipped and the final
    // check fails.
    length = added < 0 ? added : length + added;
  }
  if (length >= 0 && static_cast<size_t>(length) < statement->size()) {
    const int added = std::snprintf(statement->data() + length, statement->size() - length,
                                    ") ORDER BY [%s].[%s]", table, "ID");
    length = added < 0 ? added : length + added;
  }
  return CheckStatementFits(length, table, statement);
}

// A formatting failure is passed to OpenStatement. OpenStatement resets the loader before
// returning it, so no earlier command stays open.
HRESULT COPCTableLoader::Open(const CSession& session, const char* table, LONG low, LONG high) {
  COPCStatement sql;
  return OpenStatement(session, table, FormatTableStatement(table, low, high, &sql), sql);
}

HRESULT COPCTableLoader::OpenDeleted(const CSession& session, LONG tableID, LONG low,
                                     LONG high) {
  COPCStatement sql;
  return OpenStatement(session, kDeletedObjectsTable,
                       FormatDeletedStatement(tableID, low, high, &sql), sql);
}

// The set gives the IDs in ascending order. The session is kept so that later batches can be
// opened from Fetch. An empty set returns S_OK with no command open, and the first Fetch then
// returns DB_S_ENDOFROWSET.
HRESULT COPCTableLoader::OpenByIDs(const CSession& session, const char* table,
                                   const std::set<LONG>& ids) {
  m_Command.Close();
  m_Table = table != nullptr ? table : "";
  m_Session = session;
  m_IDs.assign(ids.begin(), ids.end());
  m_NextID = 0;
  m_ByIDs = true;
  return m_IDs.empty() ? S_OK : OpenNextIDs();
}

// A statement-based loader needs no session after opening, so any session kept from an ID load is
// closed and the ID state is cleared.
HRESULT COPCTableLoader::OpenStatement(const CSession& session, const char* table,
                                       HRESULT formatted, const COPCStatement& sql) {
  m_Command.Close();
  m_Table = table != nullptr ? table : "";
  m_Session.Close();
  m_IDs.clear();
  m_NextID = 0;
  m_ByIDs = false;
  if (FAILED(formatted)) return formatted;
  return m_Command.Open(session, sql.data());
}

// Takes up to kIDsPerStatement IDs starting at m_NextID. With N IDs per statement and 2N+1 IDs,
// three statements run, and the last one has a single parameter.
HRESULT COPCTableLoader::OpenNextIDs() {
  const size_t count = std::min(kIDsPerStatement, m_IDs.size() - m_NextID);
  COPCStatement sql;
  HRESULT hr = FormatIDsStatement(m_Table, count, &sql);
  if (FAILED(hr)) return hr;
  DBParameter parameters[kIDsPerStatement];
  for (size_t i = 0; i < count; ++i) parameters[i] = LONGLONG{m_IDs[m_NextID + i]};
  // m_NextID moves past this batch before the command opens, so the next call takes the following
  // IDs.
  m_NextID += count;
  return m_Command.Open(m_Session, sql.data(), std::span<const DBParameter>(parameters, count));
}

// For an ID load, reaching the end of one batch closes its command and the loop opens the next
// batch. DB_S_ENDOFROWSET reaches the caller only after the last batch. A statement load returns
// MoveNext's result unchanged, and gives E_UNEXPECTED when no command is open.
HRESULT COPCTableLoader::Fetch(const DBRecordLayout& layout, void* record) {
  for (;;) {
    if (!m_Command.IsOpen()) {
      if (!m_ByIDs) return E_UNEXPECTED;
      if (m_NextID == m_IDs.size()) return DB_S_ENDOFROWSET;
      const HRESULT hr = OpenNextIDs();
      if (FAILED(hr)) return hr;
    }
    const HRESULT hr = m_Command.MoveNext(layout, record, layout.size);
    if (hr != DB_S_ENDOFROWSET || !m_ByIDs) return hr;
    m_Command.Close();
  }
}

// The row ID is read only from the column bound to ordinal 1, and only if that column is bound as
// Long and its status is OK. Otherwise the method returns false and leaves *id untouched.
bool COPCTableLoader::RowID(const DBRecordLayout& layout, const void* record, LONG* id) const {
  for (const DBColumnBinding& column : layout.columns) {
    if (column.ordinal != 1) continue;
    if (column.type != DBColumnType::Long || m_Command.GetColumnStatus(1) != DBSTATUS_S_OK) {
      return false;
    }
    // The value is copied byte by byte rather than read through a cast pointer, so the offset
    // needs no LONG alignment.
    std::memcpy(id, static_cast<const BYTE*>(record) + column.valueOffset, sizeof *id);
    return true;
  }
  return false;
}

// Every skipped row is traced. Its ID goes into refused only when the ID can be read and refused
// is not null.
void COPCTableLoader::SkipRow(HRESULT hr, const char* reason, const DBRecordLayout& layout,
                              const void* record, std::set<LONG>* refused) const {
  // A longer message is cut by snprintf to the 96 bytes of the buffer.
  char operationFailed[96];
  if (reason == nullptr) {
    std::snprintf(operationFailed, sizeof operationFailed, "its row operation failed with %s",
                  HResultToString(hr).c_str());
    reason = operationFailed;
  }
  LONG id = 0;
  if (!RowID(layout, record, &id)) {
    ZV_TRACE_HR(kFailureLevel, hr, "Skipped a row of \"%s\" whose ID cannot be read: %s.",
                m_Table, reason);
    return;
  }
  ZV_TRACE_HR(kFailureLevel, hr, "Skipped row %ld of \"%s\": %s.", static_cast<long>(id),
              m_Table, reason);
  if (refused != nullptr) refused->insert(id);
}

// Traces one line at level 1 for each bound column whose status says its text was truncated.
void COPCTableLoader::TraceCutTexts(const DBRecordLayout& layout, const void* record) const {
  for (const DBColumnBinding& column : layout.columns) {
    if (m_Command.GetColumnStatus(column.ordinal) != DBSTATUS_S_TRUNCATED) continue;
    LONG id = 0;
    (void)RowID(layout, record, &id);  // a loaded row's key was read
    ZV_TRACE(1,
             "Row %ld of \"%s\": the text of column %u is longer than %zu characters and was "
             "cut.",
             static_cast<long>(id), m_Table, column.ordinal, DBTextCharacters(column));
  }
}

// --- COPCConfiguration: persistence ---

COPCConfiguration::~COPCConfiguration() {
  // An address space still held was never given this configuration, or has let go of it.
  if (m_AddressSpace) (void)m_AddressSpace->SetConfiguration(nullptr);
}

// Saving is not supported. GetClassID and Save return E_NOTIMPL, IsDirty always reports S_FALSE,
// and SaveCompleted accepts any name.
HRESULT COPCConfiguration::GetClassID(CLSID*) {
  CReadLock lock(m_Lock);
  return E_NOTIMPL;
}

HRESULT COPCConfiguration::IsDirty() {
  CReadLock lock(m_Lock);
  return S_FALSE;
}

HRESULT COPCConfiguration::Save(LPCOLESTR, BOOL) {
  CReadLock lock(m_Lock);
  return E_NOTIMPL;
}

HRESULT COPCConfiguration::SaveCompleted(LPCOLESTR) {
  CReadLock lock(m_Lock);
  return S_OK;
}

// m_LoadLock is held for the whole load, so SetComponent waits for it. m_Lock is held only while
// the source is recorded. The name is stored before loading, so GetCurSource reports it even when
// the load fails.
HRESULT COPCConfiguration::LoadSource(DWORD sourceKind, LPCOLESTR fileName, DWORD) {
  if (fileName == nullptr) return E_POINTER;
  CWriteLock load(m_LoadLock);
  const WString name(WideView(fileName));
  {
    CWriteLock lock(m_Lock);
    // Table IDs are read once per database: another database reads its own.
    if (sourceKind != m_SourceKind || name != CurrentFileNameLocked()) m_TableIDs.clear();
    m_SourceKind = sourceKind;
    (sourceKind == OPCTK_SOURCE_DATABASE_FILE ? m_DatabaseFileName : m_DataLinkFileName) = name;
  }
  const HRESULT hr = LoadFrom(sourceKind, name);
  if (FAILED(hr)) {
    ZV_TRACE_HR(kFailureLevel, hr, "Failed loading the configuration from \"%s\".",
                WideToUtf8(name).c_str());
  }
  return hr;
}

// When no name is kept for the kind, the default file name is returned with S_FALSE. Any kind
// other than a database file reports the data link name. The string is task memory that the caller
// frees.
HRESULT COPCConfiguration::GetCurSource(DWORD sourceKind, LPOLESTR* fileName) {
  if (fileName == nullptr) return E_POINTER;
  *fileName = nullptr;
  CReadLock lock(m_Lock);
  const bool database = sourceKind == OPCTK_SOURCE_DATABASE_FILE;
  const WString& kept = database ? m_DatabaseFileName : m_DataLinkFileName;
  const bool none = kept.empty();
  *fileName = TaskMemString(none ? (database ? kDefaultDatabaseFileName : kDefaultDataLinkFileName)
                                 : WStringView(kept));
  if (*fileName == nullptr) return E_OUTOFMEMORY;
  return none ? S_FALSE : S_OK;
}

// The steps run in order: counters, then table IDs, then the engine tables, then the address
// space. The counters copied before the exchange become m_LoadedSequences only when every step
// succeeds. A failed load therefore leaves the last loaded values in place for CheckForChanges.
HRESULT COPCConfiguration::LoadFrom(DWORD sourceKind, const WString& fileName) {
  CDataSource source;
  HRESULT hr = OpenDataSource(sourceKind, fileName, &source);
  if (FAILED(hr)) return hr;
  SequenceMap sequences;
  hr = ReadSequenceIDTable(source, &sequences);
  if (FAILED(hr)) return hr;
  // S_FALSE means the counter table could not be queried, so the stored counters stay as they
  // were.
  if (hr == S_OK) {
    CWriteLock lock(m_Lock);
    StoreSequencesLocked(&sequences);
  }
  hr = ReadTableIDsTable(source);
  if (FAILED(hr)) return hr;

  // The values are copied under the read lock, which is released before DBExchange and the address
  // space load run.
  LONG sequence;
  SequenceMap loaded;
  BOOL changesOnly;
  ComPtr<IOPCTKMemoryAS> addressSpace;
  {
    CReadLock lock(m_Lock);
    sequence = m_ConfigurationSequence;
    loaded = m_Sequences;
    changesOnly = m_ChangesOnly;
    addressSpace = m_AddressSpace;
  }
  hr = DBExchange(source, OPCTK_DBEXCHANGE_READ, sequence, changesOnly);
  if (FAILED(hr)) return hr;
  if (addressSpace) {
    hr = addressSpace->Load(sourceKind, fileName, sequence);
    if (FAILED(hr)) return hr;
  }
  CWriteLock lock(m_Lock);
  m_LoadedSequences.swap(loaded);
  return S_OK;
}

// Must be called with m_Lock held. It returns an empty static name when the source kind is none or
// unknown.
const WString& COPCConfiguration::CurrentFileNameLocked() const {
  static const WString kNone;
  switch (m_SourceKind) {
    case OPCTK_SOURCE_DATABASE_FILE: return m_DatabaseFileName;
    case OPCTK_SOURCE_DATA_LINK_FILE: return m_DataLinkFileName;
    default: return kNone;
  }
}

// --- Opening the source and the bookkeeping tables ---

HRESULT COPCConfiguration::OpenDataSource(DWORD sourceKind, WStringView fileName,
                                          CDataSource* source) {
  // OPCTK_SOURCE_NONE and any unknown kind give E_FAIL. The database file opens through an
  // initialization string, and the data link opens by file name.
  if (source == nullptr) return E_POINTER;
  switch (sourceKind) {
    case OPCTK_SOURCE_NONE:
      return E_FAIL;
    case OPCTK_SOURCE_DATABASE_FILE: {
      // Values are quoted, so that a file name cannot add properties of its own. The file is
      // opened without the lock: opening reads it, which may wait for a writer.
      WString connection;
      {
        CReadLock lock(m_Lock);
        connection = WString(u"Provider=") + kProvider + u";Data Source=" +
                     QuotedValue(fileName) +
                     u";Persist Security Info=False;Database Password=" +
                     QuotedValue(m_DatabasePassword);
      }
      // The connection string carries the password. It is built under the read lock and used after
      // the lock is released.
      return source->OpenFromInitializationString(connection);
    }
    case OPCTK_SOURCE_DATA_LINK_FILE:
      return source->OpenFromFileName(fileName);
    default:
      ZV_ASSERT(sourceKind <= OPCTK_SOURCE_DATA_LINK_FILE);
      return E_FAIL;
  }
}

// Reads every counter whose SeqName starts with "$"; the %% becomes a literal % wildcard for LIKE.
// If the query cannot be opened, it returns S_FALSE and leaves *sequences untouched. A complete
// read returns S_OK, and any other failure is returned as it is.
HRESULT COPCConfiguration::ReadSequenceIDTable(const CDataSource& source,
                                               SequenceMap* sequences) {
  CSession session;
  HRESULT hr = session.Open(source);
  if (FAILED(hr)) {
    ZV_TRACE_HR(kFailureLevel, hr,
                "Failed opening loader for \"%s\" in COPCConfiguration::ReadSequenceIDTable.",
                kIDSequencesTable);
    return hr;
  }
  COPCStatement sql;
  const int length = std::snprintf(sql.data(), sql.size(),
                                   "SELECT * FROM [%s] WHERE [%s].[%s] LIKE '%s%%'",
                                   kIDSequencesTable, kIDSequencesTable, "SeqName", "$");
  hr = CheckStatementFits(length, kIDSequencesTable, &sql);
  if (FAILED(hr)) return hr;
  CCommand command;
  if (FAILED(command.Open(session, sql.data()))) return S_FALSE;  // the counters stay as they were

  sequences->clear();
  CIDSequencesRecord row;
  while ((hr = command.MoveNext(&row)) == S_OK) {
    // The last number handed out, as written; only the smallest ID has none that fits.
    if (row.m_ID == INT32_MIN) {
      ZV_TRACE_HR(kFailureLevel, DB_E_DATAOVERFLOW,
                  "The counter \"%s\" of \"%s\" is %ld: no number it handed out fits.",
                  row.m_SeqName, kIDSequencesTable, static_cast<long>(row.m_ID));
      hr = DB_E_DATAOVERFLOW;
      // After the break, *sequences may hold the rows read so far, and the check below returns the
      // overflow.
      break;
    }
    (*sequences)[DBText(row.m_SeqName)] = row.m_ID - 1;
  }
  if (hr != DB_S_ENDOFROWSET) {
    ZV_TRACE_HR(kFailureLevel, hr,
                "Failed loading records for \"%s\" in COPCConfiguration::ReadSequenceIDTable.",
                kIDSequencesTable);
    return hr;
  }
  return S_OK;
}

// The largest counter becomes m_ConfigurationSequence, and an empty map gives 0; counters 41, 7
// and 120 give 120. The swap leaves the old counters in the caller's map. m_SequencesStored counts
// every store.
void COPCConfiguration::StoreSequencesLocked(SequenceMap* sequences) {
  LONG largest = 0;
  if (!sequences->empty()) {
    largest = std::max_element(sequences->begin(), sequences->end(), [](const auto& a,
                                                                        const auto& b) {
                return a.second < b.second;
              })->second;
  }
  m_Sequences.swap(*sequences);
  ++m_SequencesStored;
  m_ConfigurationSequence = largest;
}

// Reads only while no table IDs are held, and LoadSource clears them when the source changes. The
// query result follows the same S_FALSE rule as the counters. The map is replaced only after a
// complete read.
HRESULT COPCConfiguration::ReadTableIDsTable(const CDataSource& source) {
  {
    CReadLock lock(m_Lock);
    if (!m_TableIDs.empty()) return S_OK;
  }
  CSession session;
  HRESULT hr = session.Open(source);
  if (FAILED(hr)) {
    ZV_TRACE_HR(kFailureLevel, hr,
                "Failed opening loader for \"%s\" in COPCConfiguration::ReadTableIDsTable.",
                kTableIDsTable);
    return hr;
  }
  COPCStatement sql;
  const int length =
      std::snprintf(sql.data(), sql.size(), "SELECT * FROM [%s]", kTableIDsTable);
  hr = CheckStatementFits(length, kTableIDsTable, &sql);
  if (FAILED(hr)) return hr;
  CCommand command;
  if (FAILED(command.Open(session, sql.data()))) return S_FALSE;

  SequenceMap tableIDs;
  CTableIDsRecord row;
  while ((hr = command.MoveNext(&row)) == S_OK) tableIDs[DBText(row.m_TableName)] = row.m_TableID;
  if (hr != DB_S_ENDOFROWSET) {
    ZV_TRACE_HR(kFailureLevel, hr,
                "Failed loading records for \"%s\" in COPCConfiguration::ReadTableIDsTable.",
                kTableIDsTable);
    return hr;
  }
  CWriteLock lock(m_Lock);
  m_TableIDs.swap(tableIDs);
  return S_OK;
}

// Looks up the counter named "$" followed by the table name; a table Foo looks up $Foo. A missing
// counter gives 0.
LONG COPCConfiguration::ChangeCounter(const char* table) {
  CReadLock lock(m_Lock);
  const auto found = m_Sequences.find(u"$" + Utf8ToWide(table));
  return found == m_Sequences.end() ? 0 : found->second;
}

// --- The engine's tables ---

HRESULT COPCConfiguration::DBExchange(const CDataSource& source, DWORD direction, LONG,
                                      BOOL changesOnly) {
  // The sequence argument is not used. The tables are exchanged one after another, and the first
  // failure stops the rest, leaving the tables already exchanged updated. Each call gets a
  // function that builds an object from a row and one that applies a row to an existing object.
  CWriteLock load(m_LoadLock);
  HRESULT hr = CheckDBExchangeDirection(direction);
  if (FAILED(hr)) return hr;
  CSession session;
  hr = session.Open(source);
  if (FAILED(hr)) {
    ZV_TRACE_HR(kFailureLevel, hr, "Failed opening session in COPCConfiguration::DBExchange.");
    return hr;
  }
  static constexpr char kCaller[] = "COPCConfiguration::DBExchange";
  hr = ExchangeTable<CConversionsRecord>(
      session, kConversionsTable, changesOnly, &m_Conversions,
      [](const CConversionsRecord& row, IOPCTKConversion** object) {
        return CreateConversionFromRow(row, object);
      },
      [](IOPCTKConversion* object, const CConversionsRecord& row) {
        return UpdateConversionFromRow(object, row);
      },
      kCaller);
  if (FAILED(hr)) return hr;
  hr = ExchangeTable<CSimulationSignalsRecord>(
      session, kSimulationSignalsTable, changesOnly, &m_SimulationSignals,
      [](const CSimulationSignalsRecord& row, IOPCTKSignal** object) {
        return CreateSimulationSignalFromRow(row, object);
      },
      [](IOPCTKSignal* object, const CSimulationSignalsRecord& row) {
        return UpdateSimulationSignalFromRow(object, row);
      },
      kCaller);
  if (FAILED(hr)) return hr;
  hr = ExchangeTable<CDigitalAlarmDefinitionsRecord>(
      session, kDigitalAlarmDefinitionsTable, changesOnly, &m_DigitalAlarmDefinitions,
      CreateDigitalAlarmDefinitionFromRow, UpdateDigitalAlarmDefinitionFromRow, kCaller);
  if (FAILED(hr)) return hr;
  return ExchangeTable<CLimitAlarmDefinitionsRecord>(
      session, kLimitAlarmDefinitionsTable, changesOnly, &m_LimitAlarmDefinitions,
      CreateLimitAlarmDefinitionFromRow, UpdateLimitAlarmDefinitionFromRow, kCaller);
}

// --- Component and address space ---

HRESULT COPCConfiguration::SetComponent(IOPCTKComponent* component) {
  // The old address space is let go first. A null component leaves none. If a new one cannot be
  // created, the component is cleared again, so a component is never held without an address
  // space.
  CWriteLock load(m_LoadLock);  // waits for a load that uses the address space
  CWriteLock lock(m_Lock);
  DropAddressSpaceLocked();
  m_Component = component;
  if (component == nullptr) return S_OK;
  const HRESULT hr = CreateAddressSpaceLocked();
  if (FAILED(hr)) m_Component = nullptr;
  return hr;
}

HRESULT COPCConfiguration::GetComponent(IOPCTKComponent** component) {
  if (component == nullptr) return E_POINTER;
  // Gives S_FALSE when no component is held.
  CReadLock lock(m_Lock);
  (void)m_Component.CopyTo(component);
  return m_Component ? S_OK : S_FALSE;
}

// Creates nothing. It reports whether SetComponent already made an address space, and gives
// E_UNEXPECTED when none exists.
HRESULT COPCConfiguration::CreateAddressSpace() {
  CReadLock lock(m_Lock);
  return m_AddressSpace ? S_OK : E_UNEXPECTED;
}

HRESULT COPCConfiguration::GetAddressSpace(IOPCTKAddressSpace** addressSpace) {
  if (addressSpace == nullptr) return E_POINTER;
  *addressSpace = nullptr;
  CReadLock lock(m_Lock);
  // Gives E_FAIL when no address space exists. Otherwise QueryInterface hands out a new reference.
  if (!m_AddressSpace) return E_FAIL;
  return m_AddressSpace->QueryInterface(IOPCTKAddressSpace::kIID,
                                        reinterpret_cast<void**>(addressSpace));
}

// Creates the concrete memory address space and hands it out through its IOPCTKMemoryAS interface.
HRESULT COPCConfiguration::CreateAddressSpaceObject(ComPtr<IOPCTKMemoryAS>* addressSpace) {
  ComPtr<COPCMemoryAS> created;
  const HRESULT hr = CreateComObject(&created);
  if (FAILED(hr)) return hr;
  *addressSpace = created.Get();
  return S_OK;
}

// The configuration link and the changes-only flag are set before Initialize. The counter branch
// is built only when m_CreateCounters is set. On failure the link back to this object is cleared,
// and m_AddressSpace is set only on success.
HRESULT COPCConfiguration::CreateAddressSpaceLocked() {
  ComPtr<IOPCTKMemoryAS> addressSpace;
  HRESULT hr = CreateAddressSpaceObject(&addressSpace);
  if (FAILED(hr)) return hr;
  (void)addressSpace->SetConfiguration(this);
  (void)addressSpace->SetChangesOnly(m_ChangesOnly);
  hr = addressSpace->Initialize();
  if (SUCCEEDED(hr) && m_CreateCounters) hr = addressSpace->BuildCounterBranch(m_ShowCounters);
  if (FAILED(hr)) {
    (void)addressSpace->SetConfiguration(nullptr);
    return hr;
  }
  m_AddressSpace = std::move(addressSpace);
  return S_OK;
}

void COPCConfiguration::DropAddressSpaceLocked() {
  if (!m_AddressSpace) return;
  (void)m_AddressSpace->SetConfiguration(nullptr);
  m_AddressSpace = nullptr;
}

// --- Lookups ---

HRESULT COPCConfiguration::GetConversion(LONG id, IOPCTKConversion** conversion) {
  // Each lookup copies the interface out while the read lock is held, and an unknown ID gives
  // E_FAIL.
  CReadLock lock(m_Lock);
  return Lookup(m_Conversions, id, conversion);
}

HRESULT COPCConfiguration::GetSimulationSignal(LONG id, IOPCTKSignal** signal) {
  CReadLock lock(m_Lock);
  return Lookup(m_SimulationSignals, id, signal);
}

HRESULT COPCConfiguration::GetDigitalAlarmDefinition(LONG id,
                                                     IOPCTKDigitalAlarmDefinition** definition) {
  CReadLock lock(m_Lock);
  return Lookup(m_DigitalAlarmDefinitions, id, definition);
}

HRESULT COPCConfiguration::GetLimitAlarmDefinition(LONG id,
                                                   IOPCTKLimitAlarmDefinition** definition) {
  CReadLock lock(m_Lock);
  return Lookup(m_LimitAlarmDefinitions, id, definition);
}

HRESULT COPCConfiguration::EnumDigitalAlarmDefinitions(DWORD* count, LONG** ids) {
  CReadLock lock(m_Lock);
  // The caller frees the returned ID block with CoTaskMemFree.
  return CopyIDs(m_DigitalAlarmDefinitions, count, ids);
}

HRESULT COPCConfiguration::EnumLimitAlarmDefinitions(DWORD* count, LONG** ids) {
  CReadLock lock(m_Lock);
  return CopyIDs(m_LimitAlarmDefinitions, count, ids);
}

HRESULT COPCConfiguration::GetSequence(WStringView name, LONG* sequence) {
  if (sequence == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  // Names match exactly, including their "$" prefix.
  const auto found = m_Sequences.find(name);
  if (found == m_Sequences.end()) return E_FAIL;
  *sequence = found->second;
  return S_OK;
}

HRESULT COPCConfiguration::GetTableID(WStringView tableName, LONG* tableID) {
  if (tableID == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  const auto found = m_TableIDs.find(tableName);
  // An unknown table name gives E_INVALIDARG, while an unknown counter in GetSequence gives
  // E_FAIL.
  if (found == m_TableIDs.end()) return E_INVALIDARG;
  *tableID = found->second;
  return S_OK;
}

// --- Changes and settings ---

HRESULT COPCConfiguration::CheckForChanges(WORD* status) {
  // If the component now names a different file than the current source, the result is a new
  // source. Otherwise the counters are read again and compared with the values saved at the last
  // completed load. The check itself may store the fresh counters.
  if (status == nullptr) return E_POINTER;
  ComPtr<IOPCTKComponent> component;
  DWORD sourceKind;
  WString kept;
  ULONGLONG stored;
  {
    CReadLock lock(m_Lock);
    component = m_Component;
    sourceKind = m_SourceKind;
    kept = CurrentFileNameLocked();
    stored = m_SequencesStored;
  }
  // Without a component there is no file name to compare, and the result is E_POINTER.
  if (!component) return E_POINTER;
  WString fileName;
  HRESULT hr = component->GetConfigurationFileName(&fileName);
  if (FAILED(hr)) return hr;
  if (fileName != kept) {
    *status = _ONLINE_CONF_STATUS_NEW_SOURCE;
    return S_OK;
  }
  CDataSource source;
  hr = OpenDataSource(sourceKind, fileName, &source);
  if (FAILED(hr)) return hr;
  SequenceMap sequences;
  hr = ReadSequenceIDTable(source, &sequences);
  if (FAILED(hr)) return hr;

  CWriteLock lock(m_Lock);
  // A load that stored the counters after this check began has read them later than it did.
  if (hr == S_OK && stored == m_SequencesStored) StoreSequencesLocked(&sequences);
  // Every counter against its value at the last load; one that is not there counts as 0.
  auto value = [](const SequenceMap& map, const WString& name) {
    const auto found = map.find(name);
    return found == map.end() ? 0 : found->second;
  };
  bool moved = false;
  // Both directions are checked, so a counter found in only one map also counts. Because a missing
  // counter counts as 0, loaded {$A:5} against current {$A:5, $B:0} is no change, while $B:1 would
  // be a change.
  for (const auto& [name, sequence] : m_Sequences) moved |= sequence != value(m_LoadedSequences, name);
  for (const auto& [name, sequence] : m_LoadedSequences) moved |= sequence != value(m_Sequences, name);
  *status = moved ? _ONLINE_CONF_STATUS_CHANGED : _ONLINE_CONF_STATUS_NO_CHANGE;
  return S_OK;
}

HRESULT COPCConfiguration::SetChangesOnly(BOOL changesOnly) {
  CWriteLock lock(m_Lock);
  // The flag is passed to a current address space and is also read by the next load and the next
  // address space creation.
  m_ChangesOnly = changesOnly;
  if (m_AddressSpace) (void)m_AddressSpace->SetChangesOnly(changesOnly);
  return S_OK;
}

HRESULT COPCConfiguration::GetChangesOnly(BOOL* changesOnly) {
  CReadLock lock(m_Lock);
  return Put(changesOnly, m_ChangesOnly);
}

HRESULT COPCConfiguration::SetCreateCounters(BOOL createCounters) {
  CWriteLock lock(m_Lock);
  // The counter settings are read only in CreateAddressSpaceLocked, so they take effect at the
  // next SetComponent.
  m_CreateCounters = createCounters;
  return S_OK;
}

HRESULT COPCConfiguration::GetCreateCounters(BOOL* createCounters) {
  CReadLock lock(m_Lock);
  return Put(createCounters, m_CreateCounters);
}

HRESULT COPCConfiguration::SetShowCounters(BOOL showCounters) {
  CWriteLock lock(m_Lock);
  m_ShowCounters = showCounters;
  return S_OK;
}

HRESULT COPCConfiguration::GetShowCounters(BOOL* showCounters) {
  CReadLock lock(m_Lock);
  return Put(showCounters, m_ShowCounters);
}

HRESULT COPCConfiguration::SetDatabasePassword(WStringView password) {
  CWriteLock lock(m_Lock);
  // The password is quoted into the connection string the next time a database file is opened.
  m_DatabasePassword = password;
  return S_OK;
}
