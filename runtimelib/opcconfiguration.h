// The configuration: the object through which the server reads its configuration database. It
// opens the database (a database file, or a data link file that names one), reads the
// bookkeeping tables IDSequences and TableIDs, loads the configuration-wide tables (conversions,
// simulation signals, alarm definitions, and a driver's own tables) into maps by row ID, has the
// address space build its tree from the same database, and tells the component whether the
// database has changed since it was loaded.
//
// Bookkeeping tables:
//   IDSequences  1 SeqName text(51), 2 ID long (the next number to hand out). Rows whose name
//                begins with "$" are counters: "$" + a table name counts the writes of that
//                table, "$Del$" + a table name its deletions. The sequence map keeps ID − 1, the
//                last number handed out, as written (a counter of ID 0 is −1); only the smallest
//                ID, whose ID − 1 does not exist, is refused, and fails the read
//                (DB_E_DATAOVERFLOW). The configuration sequence is the largest value of the map
//                (0 for an empty map).
//   TableIDs     1 TableID long, 2 table name text(51). Read once per object and database.
// Every configuration table starts its rows with ID (the row key) and has a Sequence column:
// the value of the table's "$" counter when the row was last written.
//
// Statements (formatted into a buffer of kStatementSize bytes; a text that does not fit fails):
//   full load of a table       SELECT * FROM [T] ORDER BY [T].[ID]
//   rows changed after a to b  SELECT * FROM [T] WHERE [T].[Sequence] BETWEEN a+1 AND b
//                              ORDER BY [T].[Sequence]
//   deleted rows of a table    SELECT * FROM [DeletedObjects] WHERE [DeletedObjects].[TableID]
//                              LIKE id AND [DeletedObjects].[Sequence] BETWEEN a AND b
//                              ORDER BY [DeletedObjects].[Sequence]
//   rows of a kept ID list     SELECT * FROM [T] WHERE [T].[ID] IN (?, ?, ...) ORDER BY [T].[ID]
//                              with the IDs bound as parameters, never written into the text
// Table names are the server's own constants, never outside input.
//
// Loading (IPersistFile::Load or IPersistLinkFile::Load): open the source, read IDSequences and
// TableIDs, take the configuration sequence s, run this object's DBExchange (its tables), then
// the address space's load of the same source, and remember the counters read as the loaded
// ones. A failure is returned as it is and traced as
//   Failed loading the configuration from "<file>".
// with the file name kept all the same, so that the component never takes a configuration that
// did not load for one that did; a missing or unreadable database is such a failure.
// CheckForChanges compares the component's configuration file with the loaded one (2: another
// database), then every "$" and "$Del$" counter with its value at the last load (a counter that
// is not there counts as 0): 1 when any of them moved, else 0. Each table has its own counter,
// so a change of a table whose counter is below the largest one is seen as well.
//
// Rows: a row that the database layer refuses (a NULL where none is allowed, a value of the
// wrong type or out of range in a column the server reads) or that its row operation refuses
// (an object that cannot be built from it) is traced at level 0 with its table, its ID and the
// reason, and skipped; the rest of the table loads, and the load succeeds. The refused row's ID
// is kept per table and the row is tried again at every later update until it loads or is
// deleted; the table's sequence moves on meanwhile. One bad row never hides the good ones: a
// data item then lacks only the one conversion, signal or alarm whose row was refused, and the
// trace says which. A text longer than its column (text(n) holds n − 1 characters, whatever
// their bytes) is cut after n − 1 characters and traced at level 1 with the table and ID.
// Columns the server does not read (the configuration tool's) are never looked at, so nothing
// in them refuses a row. Failures that are not a row's (a damaged or missing file, a
// missing table, a writer that holds the file too long, out of memory) fail the load: Load
// returns the error, the file name and kind are kept, and what was loaded before stays.
//
// Ownership and locks: the configuration holds its component and its address space, and the
// address space holds the configuration; SetComponent(nullptr) breaks both cycles and must be
// called before the last reference goes.
// Reading the database may wait up to 5 s for the configuration tool to finish a write, and
// lookups (the engine's, the clients') must not wait behind that. Two locks, both re-entrant:
//   m_LoadLock  serialises loads (Load, DBExchange) and the changes of component and address
//               space; held for a whole load, database waits included. Lookups never take it.
//   m_Lock      guards what lookups and answers read (maps, counters, table IDs, names,
//               settings); held only to read or change them, never while the database is read.
// A load reads rows with m_LoadLock alone and takes m_Lock for each change of a map, so a lookup
// during an update sees each row's object before or after its change, never half of it (an
// object changes in one step). The maps are changed only by loads, so a load reads them without
// m_Lock. CheckForChanges takes neither lock while it reads: it takes m_Lock to compare the
// counters and store them, unless a load stored newer ones meanwhile. The address space's load
// runs with m_LoadLock held and calls back for sequences, table IDs and lookups.
// Lock order: the component's lock, then m_LoadLock, then m_Lock, then the address space's tree
// lock; nothing that holds the tree lock calls the configuration.
#pragma once

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/db/command.h"
#include "platform/db/datasource.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/lock_guards.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opcalarmdefinition.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcconversions.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcpersist.h"
#include "runtimelib/opcsignal.h"

// Kinds of configuration source.
constexpr DWORD OPCTK_SOURCE_NONE = 0;
constexpr DWORD OPCTK_SOURCE_DATABASE_FILE = 1;
constexpr DWORD OPCTK_SOURCE_DATA_LINK_FILE = 2;

// The names GetCurFile answers when no file is kept.
inline constexpr char16_t kDefaultDatabaseFileName[] = u"*.mdb";
inline constexpr char16_t kDefaultDataLinkFileName[] = u"*.udl";

// The value of the setting "DatabasePassword" when it is not set.
inline constexpr char16_t kDefaultDatabasePassword[] = u"dbq.KMZ";

// Answers of CheckForChanges.
constexpr WORD _ONLINE_CONF_STATUS_NO_CHANGE = 0;
constexpr WORD _ONLINE_CONF_STATUS_CHANGED = 1;     // rows changed: update with ChangesOnly
constexpr WORD _ONLINE_CONF_STATUS_NEW_SOURCE = 2;  // another database: reload everything

// Directions of DBExchange.
constexpr DWORD OPCTK_DBEXCHANGE_READ = 0;
constexpr DWORD OPCTK_DBEXCHANGE_WRITE = 1;  // not supported

// The sequence bounds of a full load.
constexpr LONG OPCTK_FULL_LOAD_LOW = 0;
constexpr LONG OPCTK_FULL_LOAD_HIGH = 0x7FFFFFFF;

// What every DBExchange answers for its direction before it reads: S_OK for reading, E_NOTIMPL
// for writing, E_INVALIDARG for another direction.
[[nodiscard]] HRESULT CheckDBExchangeDirection(DWORD direction);

constexpr size_t kStatementSize = 1024;
using COPCStatement = std::array<char, kStatementSize>;

// The loader statement for the rows of `table` changed after sequence `low` up to `high`: a full
// load in ID order for OPCTK_FULL_LOAD_LOW and OPCTK_FULL_LOAD_HIGH, else the rows between the
// two sequences in sequence order. E_FAIL (traced) when the text does not fit.
[[nodiscard]] HRESULT FormatTableStatement(const char* table, LONG low, LONG high,
                                           COPCStatement* statement);
// The statement for the DeletedObjects rows of table `tableID` with sequences from `low` to
// `high`. E_FAIL (traced) when the text does not fit.
[[nodiscard]] HRESULT FormatDeletedStatement(LONG tableID, LONG low, LONG high,
                                             COPCStatement* statement);

// The statement for the rows of `table` whose ID is one of `count` parameters ("?"), in ID
// order: SELECT * FROM [T] WHERE [T].[ID] IN (?, ?, ...) ORDER BY [T].[ID]. E_FAIL (traced) when
// the text does not fit, E_INVALIDARG for a count of 0.
[[nodiscard]] HRESULT FormatIDsStatement(const char* table, size_t count,
                                         COPCStatement* statement);

// The generic loader of a table: opens a statement for a range of sequences, for the deleted
// rows of a table, or for a kept list of row IDs, and hands each fetched row, in statement
// order, to a row operation.
//
// One bad row never hides the good ones. A row is refused when the database layer cannot read
// it into its record (a NULL where none is allowed, a value of the wrong type or out of range;
// the layer traces the column) or when the row operation fails it. A refused row is traced at
// level 0, with the HRESULT, as
//   Skipped row <ID> of "<table>": <reason>.
// where the reason is the layer's ("column 8 (double) cannot hold text") or "its row operation
// failed with <code>"; it is skipped, its ID is handed back to the caller, and the rest of the
// rows are read. The ID is the row's column 1 (its key; for DeletedObjects the deleted row's
// ID), read even when a later column is refused. A row whose column 1 itself cannot be read has
// no ID to hand back: it is traced as
//   Skipped a row of "<table>" whose ID cannot be read: <reason>.
// A text cut because it is longer than its column is traced at level 1 as
//   Row <ID> of "<table>": the text of column <n> is longer than <n - 1> characters and was cut.
// and the row loads with the cut text.
//
// Failures that are not a row's end the run with their error, and the rows before stay applied:
// a failure of the statement itself (E_FAIL for a damaged file or a writer that held it too
// long, DB_E_BADBINDINFO for a table with too few columns, the errors of opening the next
// statement of an ID list) and E_OUTOFMEMORY, from the fetch or from the row operation.
//
// One loader is used by one thread at a time; the session's connection is held while it is open.
class COPCTableLoader {
 public:
  // How many IDs one statement of OpenByIDs binds; a longer list is read in several statements.
  static constexpr size_t kIDsPerStatement = 100;

  // Opens FormatTableStatement(table, low, high); the statement's or the database's error.
  [[nodiscard]] HRESULT Open(const CSession& session, const char* table, LONG low, LONG high);
  // Opens FormatDeletedStatement(tableID, low, high).
  [[nodiscard]] HRESULT OpenDeleted(const CSession& session, LONG tableID, LONG low, LONG high);
  // Opens the rows of `table` whose ID is in `ids`, in ascending ID order; an ID without a row
  // gives nothing (the caller sees which IDs came back). The IDs are bound as parameters of
  // FormatIDsStatement, kIDsPerStatement at a time; Run opens the next statement when one is
  // read. The first statement's error is returned here. An empty list opens no statement and
  // Run answers S_OK at once.
  [[nodiscard]] HRESULT OpenByIDs(const CSession& session, const char* table,
                                  const std::set<LONG>& ids);

  // Fetches the rows one by one into a Record and calls rowOperation(const Record&) on each,
  // which answers an HRESULT (a success code applies the row). Refused rows are skipped as the
  // class comment says, and the ID of each is added to *refused when `refused` is given.
  // S_OK when every row was applied, S_FALSE when at least one was refused, or the failure that
  // ended the run. E_UNEXPECTED when nothing is open.
  template <class Record, class RowOperation>
  [[nodiscard]] HRESULT Run(RowOperation&& rowOperation, std::set<LONG>* refused = nullptr) {
    Record row;
    HRESULT result = S_OK;
    for (;;) {
      HRESULT hr = Fetch(Record::kLayout, &row);
      if (hr == DB_S_ENDOFROWSET) return result;
      if (FAILED(hr)) {
        if (!m_Command.GetRowRefusal()[0]) return hr;  // not the row's failure
        SkipRow(hr, m_Command.GetRowRefusal(), Record::kLayout, &row, refused);
        result = S_FALSE;
        continue;
      }
      TraceCutTexts(Record::kLayout, &row);
      hr = rowOperation(static_cast<const Record&>(row));
      if (hr == E_OUTOFMEMORY) return hr;
      if (FAILED(hr)) {
        SkipRow(hr, nullptr, Record::kLayout, &row, refused);
        result = S_FALSE;
      }
    }
  }

 private:
  HRESULT OpenStatement(const CSession& session, const char* table, HRESULT formatted,
                        const COPCStatement& sql);
  HRESULT OpenNextIDs();
  // The next row of the open statement, or of the next statement of an ID list.
  HRESULT Fetch(const DBRecordLayout& layout, void* record);
  // The row's column 1 when it was read; false when it was not.
  bool RowID(const DBRecordLayout& layout, const void* record, LONG* id) const;
  // Traces a refused row (`reason` null: its row operation failed) and keeps its ID.
  void SkipRow(HRESULT hr, const char* reason, const DBRecordLayout& layout, const void* record,
               std::set<LONG>* refused) const;
  void TraceCutTexts(const DBRecordLayout& layout, const void* record) const;

  CCommand m_Command;
  const char* m_Table = "";  // for traces: one of the server's constant table names
  // An ID list being read: its session, the IDs and the first one not yet in a statement.
  CSession m_Session;
  std::vector<LONG> m_IDs;
  size_t m_NextID = 0;
  bool m_ByIDs = false;
};

struct IOPCTKConfiguration : IUnknown {
  static constexpr IID kIID{0x91b6ca2e, 0xf40d, 0x4872, {0x9a, 0xd5, 0xba, 0xc2, 0x19, 0x3e, 0x47, 0x0c}};

  // --- Component and address space ---
  // With a component: keeps it, creates the address space (dropping one made before), gives it
  // this configuration and the ChangesOnly flag, and runs its two start-up steps (its own
  // Initialize, then BuildCounterBranch(ShowCounters) when CreateCounters is set). A failure is
  // returned and leaves neither component nor address space. With null: the address space is
  // told to drop the configuration and is released, and the component is released.
  virtual HRESULT SetComponent(IOPCTKComponent* component) = 0;
  // S_FALSE and null when there is none.
  virtual HRESULT GetComponent(IOPCTKComponent** component) = 0;
  // The scanner's request for the address space: S_OK when it exists (made by SetComponent and
  // kept across loads); E_UNEXPECTED without a component, which is what makes it.
  virtual HRESULT CreateAddressSpace() = 0;
  // E_FAIL (and null) when there is none.
  virtual HRESULT GetAddressSpace(IOPCTKAddressSpace** addressSpace) = 0;

  // --- Lookups by row ID (E_FAIL and null for an ID that is not loaded) ---
  virtual HRESULT GetConversion(LONG id, IOPCTKConversion** conversion) = 0;
  // The link a tag holds (its signal may be replaced by a reload).
  virtual HRESULT GetSimulationSignal(LONG id, IOPCTKSignal** signal) = 0;
  virtual HRESULT GetDigitalAlarmDefinition(LONG id, IOPCTKDigitalAlarmDefinition** definition) = 0;
  virtual HRESULT GetLimitAlarmDefinition(LONG id, IOPCTKLimitAlarmDefinition** definition) = 0;
  // The row IDs of the loaded definitions in ascending order, in task memory (null for none);
  // E_OUTOFMEMORY with 0 and null.
  virtual HRESULT EnumDigitalAlarmDefinitions(DWORD* count, LONG** ids) = 0;
  virtual HRESULT EnumLimitAlarmDefinitions(DWORD* count, LONG** ids) = 0;

  // --- Bookkeeping ---
  // The last number handed out by a counter ("$Ports"); E_FAIL for a name not read.
  virtual HRESULT GetSequence(WStringView name, LONG* sequence) = 0;
  // The TableID of a table; E_INVALIDARG for a name not read.
  virtual HRESULT GetTableID(WStringView tableName, LONG* tableID) = 0;

  // --- Changes ---
  // _ONLINE_CONF_STATUS_NO_CHANGE, _CHANGED or _NEW_SOURCE (see the header comment); the counters
  // read become the ones GetSequence answers. E_POINTER without a component; the failures of
  // asking the component, opening the source and reading IDSequences. A missing IDSequences
  // table leaves the counters as they were.
  virtual HRESULT CheckForChanges(WORD* status) = 0;
  // Set by the component before each load: true for an update after status 1. Passed on to the
  // address space and to every DBExchange.
  virtual HRESULT SetChangesOnly(BOOL changesOnly) = 0;
  virtual HRESULT GetChangesOnly(BOOL* changesOnly) = 0;
  // The component's settings "CreateCounters" and "ShowCounters": whether the address space gets
  // the diagnostic counter branch, and whether clients see it. Read when the address space is
  // made (SetComponent).
  virtual HRESULT SetCreateCounters(BOOL createCounters) = 0;
  virtual HRESULT GetCreateCounters(BOOL* createCounters) = 0;
  virtual HRESULT SetShowCounters(BOOL showCounters) = 0;
  virtual HRESULT GetShowCounters(BOOL* showCounters) = 0;
  // The component's setting "DatabasePassword" (default kDefaultDatabasePassword), put into the
  // connection string of a database file. Never traced and never handed out.
  virtual HRESULT SetDatabasePassword(WStringView password) = 0;

  // --- Database ---
  // Opens a configuration source: a database file (OPCTK_SOURCE_DATABASE_FILE) from a connection
  // string that holds its name and the database password, a data link file
  // (OPCTK_SOURCE_DATA_LINK_FILE) from the initialisation string stored in it. E_FAIL for kind
  // none; another kind is a broken invariant (E_FAIL); the database layer's errors.
  virtual HRESULT OpenDataSource(DWORD sourceKind, WStringView fileName, CDataSource* source) = 0;
  // Loads the configuration's own tables from `source` (direction OPCTK_DBEXCHANGE_READ), each
  // with ExchangeTable: a full load without `changesOnly`, the rows written since the last
  // exchange with it. The engine's tables are Conversions, SimulationSignals,
  // DigitalAlarmDefinitions and LimitAlarmDefinitions, in this order; a driver's configuration
  // adds its own after them. Direction OPCTK_DBEXCHANGE_WRITE gives E_NOTIMPL, any other
  // E_INVALIDARG. The first failing table ends the exchange with its error (traced); the tables
  // before it stay applied.
  virtual HRESULT DBExchange(const CDataSource& source, DWORD direction,
                             LONG configurationSequence, BOOL changesOnly) = 0;
};

class COPCConfiguration
    : public ComObject<CPersistSourceDispatch<OPCTK_SOURCE_DATABASE_FILE, IPersistFile>,
                       CPersistSourceDispatch<OPCTK_SOURCE_DATA_LINK_FILE, IPersistLinkFile>,
                       IOPCTKConfiguration> {
 public:
  COPCConfiguration() = default;
  ~COPCConfiguration() override;

  // IPersist, IPersistFile and IPersistLinkFile. Load (see the header comment) keeps the file
  // name and the kind of source even when it fails; GetCurFile answers the kept name of its
  // kind, or kDefaultDatabaseFileName / kDefaultDataLinkFileName with S_FALSE.
  HRESULT GetClassID(CLSID* classID) override;  // E_NOTIMPL
  HRESULT IsDirty() override;                   // S_FALSE
  HRESULT Save(LPCOLESTR fileName, BOOL remember) override;  // E_NOTIMPL
  HRESULT SaveCompleted(LPCOLESTR fileName) override;        // S_OK

  // IOPCTKConfiguration
  HRESULT SetComponent(IOPCTKComponent* component) override;
  HRESULT GetComponent(IOPCTKComponent** component) override;
  HRESULT CreateAddressSpace() override;
  HRESULT GetAddressSpace(IOPCTKAddressSpace** addressSpace) override;
  HRESULT GetConversion(LONG id, IOPCTKConversion** conversion) override;
  HRESULT GetSimulationSignal(LONG id, IOPCTKSignal** signal) override;
  HRESULT GetDigitalAlarmDefinition(LONG id, IOPCTKDigitalAlarmDefinition** definition) override;
  HRESULT GetLimitAlarmDefinition(LONG id, IOPCTKLimitAlarmDefinition** definition) override;
  HRESULT EnumDigitalAlarmDefinitions(DWORD* count, LONG** ids) override;
  HRESULT EnumLimitAlarmDefinitions(DWORD* count, LONG** ids) override;
  HRESULT GetSequence(WStringView name, LONG* sequence) override;
  HRESULT GetTableID(WStringView tableName, LONG* tableID) override;
  HRESULT CheckForChanges(WORD* status) override;
  HRESULT SetChangesOnly(BOOL changesOnly) override;
  HRESULT GetChangesOnly(BOOL* changesOnly) override;
  HRESULT SetCreateCounters(BOOL createCounters) override;
  HRESULT GetCreateCounters(BOOL* createCounters) override;
  HRESULT SetShowCounters(BOOL showCounters) override;
  HRESULT GetShowCounters(BOOL* showCounters) override;
  HRESULT SetDatabasePassword(WStringView password) override;
  HRESULT OpenDataSource(DWORD sourceKind, WStringView fileName, CDataSource* source) override;
  HRESULT DBExchange(const CDataSource& source, DWORD direction, LONG configurationSequence,
                     BOOL changesOnly) override;

 protected:
  // CPersistSourceDispatch
  HRESULT LoadSource(DWORD sourceKind, LPCOLESTR fileName, DWORD mode) override;
  HRESULT GetCurSource(DWORD sourceKind, LPOLESTR* fileName) override;

  // The factory of the address space, called with both locks held: the base makes a
  // COPCMemoryAS; a driver's configuration makes its own.
  virtual HRESULT CreateAddressSpaceObject(ComPtr<IOPCTKMemoryAS>* addressSpace);

  // Exchanges one configuration-wide table into its map (a DBExchange step), with m_LoadLock
  // held; takes m_Lock to change the map.
  // The counter is "$" + table (0 when there is none). Without `changesOnly` every row is read,
  // and afterwards the objects whose rows are gone are dropped; with it, the rows written after
  // the last sequence applied for the table up to the counter, then the rows refused before
  // (by ID, COPCTableLoader::OpenByIDs). A row whose ID is in the map updates its object in
  // place (update(object, row)), a new ID creates one (create(row, &object)) and adds it.
  // A refused row (see COPCTableLoader) is skipped and its ID kept, to be tried again at every
  // later update until it loads or its row is gone; the object of a refused row that was loaded
  // before stays as it was. The last applied sequence moves to the counter even when rows were
  // refused. A failure that is not a row's is traced, with `caller` naming the exchange, and
  // returned; the last applied sequence and the kept IDs then stay where they were.
  template <class Record, class Interface, class Create, class Update>
  HRESULT ExchangeTable(const CSession& session, const char* table, BOOL changesOnly,
                        std::map<LONG, ComPtr<Interface>>* objects, Create create, Update update,
                        const char* caller);

  // Locks and their order: see the header comment. m_LoadLock guards the load state below;
  // m_Lock guards the maps (changed by loads only, under both locks), everything else below and
  // what a derived configuration's lookups read.
  CCriticalSection m_LoadLock;
  CCriticalSection m_Lock;

  // The maps of the configuration-wide tables, row ID → object.
  std::map<LONG, ComPtr<IOPCTKConversion>> m_Conversions;
  std::map<LONG, ComPtr<IOPCTKSignal>> m_SimulationSignals;
  std::map<LONG, ComPtr<IOPCTKDigitalAlarmDefinition>> m_DigitalAlarmDefinitions;
  std::map<LONG, ComPtr<IOPCTKLimitAlarmDefinition>> m_LimitAlarmDefinitions;

 private:
  using SequenceMap = std::map<WString, LONG, std::less<>>;

  // The load of LoadSource, with m_LoadLock held.
  HRESULT LoadFrom(DWORD sourceKind, const WString& fileName);
  // Reads the "$" counters of IDSequences into `sequences`: S_OK; S_FALSE when the statement
  // cannot be opened (the table is missing), which is no error; a failure to read (traced).
  static HRESULT ReadSequenceIDTable(const CDataSource& source, SequenceMap* sequences);
  // Reads TableIDs unless they were read from this database; with m_LoadLock held.
  HRESULT ReadTableIDsTable(const CDataSource& source);
  // Makes `sequences` the counters that GetSequence answers, with m_Lock held.
  void StoreSequencesLocked(SequenceMap* sequences);
  HRESULT CreateAddressSpaceLocked();
  void DropAddressSpaceLocked();
  // The kept file name of the kept kind of source (empty for none).
  const WString& CurrentFileNameLocked() const;
  // The counter "$" + table; 0 when it was not read. Takes m_Lock.
  LONG ChangeCounter(const char* table);

  ComPtr<IOPCTKComponent> m_Component;
  ComPtr<IOPCTKMemoryAS> m_AddressSpace;
  DWORD m_SourceKind = OPCTK_SOURCE_NONE;
  WString m_DatabaseFileName;
  WString m_DataLinkFileName;
  WString m_DatabasePassword = kDefaultDatabasePassword;
  SequenceMap m_Sequences;
  ULONGLONG m_SequencesStored = 0;  // counts the stores of m_Sequences
  SequenceMap m_TableIDs;
  LONG m_ConfigurationSequence = 0;
  // The counters as the last successful load read them; CheckForChanges compares with them.
  SequenceMap m_LoadedSequences;
  BOOL m_ChangesOnly = FALSE;
  BOOL m_CreateCounters = FALSE;
  BOOL m_ShowCounters = FALSE;

  // Guarded by m_LoadLock. Per configuration-wide table: the last sequence of its "$" counter
  // applied, and the IDs of the rows refused since, which each update tries again.
  std::map<std::string, LONG, std::less<>> m_LastApplied;
  std::map<std::string, std::set<LONG>, std::less<>> m_RefusedRows;
};

template <class Record, class Interface, class Create, class Update>
HRESULT COPCConfiguration::ExchangeTable(const CSession& session, const char* table,
                                         BOOL changesOnly,
                                         std::map<LONG, ComPtr<Interface>>* objects,
                                         Create create, Update update, const char* caller) {
  CWriteLock load(m_LoadLock);
  LONG& lastApplied = m_LastApplied[table];
  std::set<LONG>& kept = m_RefusedRows[table];
  const LONG counter = ChangeCounter(table);

  // Applies a row: an ID in the map updates its object in place (in one step of the object's
  // own), a new ID creates one, which joins the map under m_Lock.
  std::set<LONG> applied;
  auto apply = [&](const Record& row) -> HRESULT {
    auto found = objects->find(row.m_ID);
    HRESULT hr;
    if (found != objects->end()) {
      hr = update(found->second.Get(), row);
    } else {
      ComPtr<Interface> object;
      hr = create(row, object.ReleaseAndGetAddressOf());
      if (SUCCEEDED(hr)) {
        CWriteLock lock(m_Lock);
        objects->emplace(row.m_ID, std::move(object));
      }
    }
    if (SUCCEEDED(hr)) applied.insert(row.m_ID);
    return hr;
  };
  auto failed = [&](HRESULT hr, const char* what) {
    ZV_TRACE_HR(0, hr, "Failed %s \"%s\" in %s.", what, table, caller);
    return hr;
  };

  std::set<LONG> refused;
  COPCTableLoader loader;
  if (!changesOnly) {
    HRESULT hr = loader.Open(session, table, OPCTK_FULL_LOAD_LOW, OPCTK_FULL_LOAD_HIGH);
    if (FAILED(hr)) return failed(hr, "opening loader for");
    hr = loader.Run<Record>(apply, &refused);
    if (FAILED(hr)) return failed(hr, "loading rows of");
    // Objects whose rows are gone are dropped; a refused row still exists and keeps the object
    // it had. They are released after the lock: a release may run other code.
    std::map<LONG, ComPtr<Interface>> gone;
    {
      CWriteLock lock(m_Lock);
      for (auto it = objects->begin(); it != objects->end();) {
        if (applied.contains(it->first) || refused.contains(it->first)) {
          ++it;
        } else {
          gone.insert(objects->extract(it++));
        }
      }
    }
  } else {
    if (counter > lastApplied) {
      HRESULT hr = loader.Open(session, table, lastApplied, counter);
      if (FAILED(hr)) return failed(hr, "opening loader for");
      hr = loader.Run<Record>(apply, &refused);
      if (FAILED(hr)) return failed(hr, "loading rows of");
    }
    // The rows refused before and not read again above are tried again by ID; an ID that did
    // not come back has no row any more and is forgotten.
    std::set<LONG> retry;
    std::set_difference(kept.begin(), kept.end(), applied.begin(), applied.end(),
                        std::inserter(retry, retry.end()));
    std::erase_if(retry, [&](LONG id) { return refused.contains(id); });
    if (!retry.empty()) {
      HRESULT hr = loader.OpenByIDs(session, table, retry);
      if (FAILED(hr)) return failed(hr, "opening loader for");
      hr = loader.Run<Record>(apply, &refused);
      if (FAILED(hr)) return failed(hr, "loading rows of");
    }
  }
  // The sequence moves on past refused rows: they are tried again by ID instead.
  kept.swap(refused);
  lastApplied = counter;
  return S_OK;
}
