// Build time and memory of the Modbus address space from a configuration database. The
// database (an SQLite file made from the schema script) holds 100 000 data items: 10 ports with
// 100 devices each, every device with 50 items of its own, a folder with 25 more, and an
// instance of a template of 25 items (a quarter of the items are shown through templates).
//
//   scan   the baseline: every row the build reads, read raw with the SQLite C API
//          ("SELECT *" of each of the thirteen tables in the build's order, every column read);
//   build  the configuration's load of the same file: the configuration's bookkeeping and
//          tables, then the address space's full build of its tree.
//
// Reported beside the figures, from the same run: the build time against the scan time (target
// build_to_scan <= 2) and the resident memory the built tree takes per item (target
// bytes_per_item <= 1024).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/runtimelib/engine_test_support.h"
#include "zudaravid/commonfiles/configurationschema.h"
#include "zudaravid/runtime/modbusrtuconfiguration.h"
#include "zudaravid/runtime/modbusrtumemoryas.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPorts = 10;
constexpr int kDevicesPerPort = 100;
constexpr int kRootItemsPerDevice = 50;    // DataItemsRoot
constexpr int kFolderItemsPerDevice = 25;  // DataItems, in one folder per device
constexpr int kTemplateItems = 25;         // Template1DataItemsRoot, shown by every device
constexpr int kDevices = kPorts * kDevicesPerPort;
constexpr int kItems =
    kDevices * (kRootItemsPerDevice + kFolderItemsPerDevice + kTemplateItems);
constexpr double kTargetBuildToScan = 2.0;
constexpr double kTargetBytesPerItem = 1024.0;

// The tables in the order the build reads them.
const char* const kTables[] = {
    "Template1FoldersRoot", "Template1Folders", "Template1DataItemsRoot", "Template1DataItems",
    "Template2FoldersRoot", "Template2Folders", "Template2DataItemsRoot", "Template2DataItems",
    "Ports",                "Devices",          "Folders",                "DataItemsRoot",
    "DataItems"};

bool Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql.c_str(), message ? message : "?");
  sqlite3_free(message);
  return ok;
}

// Inserts rows through one prepared statement; each row's values are bound in order.
class Inserter {
 public:
  Inserter(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &m_Statement, nullptr); }
  ~Inserter() { sqlite3_finalize(m_Statement); }
  bool Row(const std::vector<long long>& numbers, const std::vector<std::string>& texts) {
    int index = 1;
    for (long long n : numbers) sqlite3_bind_int64(m_Statement, index++, n);
    for (const std::string& t : texts) {
      sqlite3_bind_text(m_Statement, index++, t.c_str(), -1, SQLITE_TRANSIENT);
    }
    const bool ok = sqlite3_step(m_Statement) == SQLITE_DONE;
    sqlite3_reset(m_Statement);
    return ok;
  }
  bool Ok() const { return m_Statement != nullptr; }

 private:
  sqlite3_stmt* m_Statement = nullptr;
};

// The plant of the header comment; rows carry sequence numbers and the counters stand after
// them, as the configuration tool leaves them.
bool CreatePlant(const std::filesystem::path& path) {
  if (FAILED(CreateConfigurationDatabase(path))) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  bool ok = Exec(db, "BEGIN");
  const char* item =
      "INSERT INTO [%s] ([ID], [ParentID], [Sequence], [DataKind], [Address], [DataTypeCode], "
      "[Name]) VALUES (?, ?, ?, ?, ?, ?, ?)";
  auto itemInserter = [&](const char* table) {
    char sql[256];
    std::snprintf(sql, sizeof sql, item, table);
    return std::make_unique<Inserter>(db, sql);
  };
  {
    Inserter roots(db, "INSERT INTO [Template1FoldersRoot] ([ID], [Sequence], [Name]) VALUES (?, ?, ?)");
    auto templateItems = itemInserter("Template1DataItemsRoot");
    Inserter ports(db,
                   "INSERT INTO [Ports] ([ID], [Sequence], [TransmissionMode], [BaudRate], "
                   "[DataBits], [RtsControl], [Name], [PortName]) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    Inserter devices(db,
                     "INSERT INTO [Devices] ([ID], [PortID], [Sequence], [StationAddress], "
                     "[DeviceType], [ResponseTimeout], [WriteTimeout], [UseTemplate1], "
                     "[Template1RootID], [TemplateBaseAddress], [Name]) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Inserter folders(db,
                     "INSERT INTO [Folders] ([ID], [DeviceID], [Sequence], [Name]) "
                     "VALUES (?, ?, ?, ?)");
    auto rootItems = itemInserter("DataItemsRoot");
    auto folderItems = itemInserter("DataItems");
    ok = ok && roots.Ok() && templateItems->Ok() && ports.Ok() && devices.Ok() && folders.Ok() &&
         rootItems->Ok() && folderItems->Ok();
    ok = ok && roots.Row({1, 1}, {"Pump"});
    for (int i = 1; ok && i <= kTemplateItems; ++i) {
      ok = templateItems->Row({i, 1, i, kHoldingRegisters, i, 3}, {"T" + std::to_string(i)});
    }
    long long rootItemID = 0, folderItemID = 0;
    for (int p = 1; ok && p <= kPorts; ++p) {
      ok = ports.Row({p, p, 1, 9600, 8, 1},
                     {"Line" + std::to_string(p), "/dev/ttyS" + std::to_string(p)});
      for (int d = 1; ok && d <= kDevicesPerPort; ++d) {
        const long long device = (p - 1) * kDevicesPerPort + d;
        ok = devices.Row({device, p, device, d, 4, 1000, 1000, -1, 1, 1000},
                         {"Device" + std::to_string(d)});
        ok = ok && folders.Row({device, device, device}, {"Block"});
        for (int i = 1; ok && i <= kRootItemsPerDevice; ++i) {
          ++rootItemID;
          ok = rootItems->Row({rootItemID, device, rootItemID, kHoldingRegisters, i, i % 2 ? 3 : 4},
                              {"Item" + std::to_string(i)});
        }
        for (int i = 1; ok && i <= kFolderItemsPerDevice; ++i) {
          ++folderItemID;
          ok = folderItems->Row({folderItemID, device, folderItemID, kInputRegisters, i, 7},
                                {"Value" + std::to_string(i)});
        }
      }
    }
    auto counter = [&](const char* table, long long next) {
      return Exec(db, "UPDATE [IDSequences] SET [ID] = " + std::to_string(next) +
                          " WHERE [SeqName] = '$" + table + "'");
    };
    ok = ok && counter("Template1FoldersRoot", 2) &&
         counter("Template1DataItemsRoot", kTemplateItems + 1) && counter("Ports", kPorts + 1) &&
         counter("Devices", kDevices + 1) && counter("Folders", kDevices + 1) &&
         counter("DataItemsRoot", rootItemID + 1) && counter("DataItems", folderItemID + 1);
  }
  ok = ok && Exec(db, "COMMIT");
  sqlite3_close(db);
  return ok;
}

// Every row of the build's tables read raw, every column; answers the number of rows.
long long RawScan(const std::filesystem::path& path, long long* checksum) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  long long rows = 0;
  for (const char* table : kTables) {
    const std::string sql = std::string("SELECT * FROM [") + table + "] ORDER BY [" + table + "].[ID]";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) continue;
    const int columns = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(statement, c)) {
          case SQLITE_INTEGER: *checksum += sqlite3_column_int64(statement, c); break;
          case SQLITE_FLOAT: *checksum += static_cast<long long>(sqlite3_column_double(statement, c)); break;
          case SQLITE_TEXT: {
            const unsigned char* text = sqlite3_column_text(statement, c);
            const int bytes = sqlite3_column_bytes(statement, c);
            if (bytes > 0) *checksum += text[bytes - 1];
            break;
          }
          default: break;
        }
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

// Resident memory of the process.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

struct Built {
  ComPtr<enginetest::TestComponent> component;
  ComPtr<CZudaraVidConfiguration> configuration;
  ~Built() {
    if (configuration) (void)configuration->SetComponent(nullptr);
  }
};

HRESULT Build(const std::filesystem::path& path, Built* built) {
  HRESULT hr = CreateComObject(&built->component);
  if (SUCCEEDED(hr)) {
    built->component->configurationFileName = Utf8ToWide(path.string());
    hr = CreateComObject(&built->configuration);
  }
  if (SUCCEEDED(hr)) hr = built->configuration->SetComponent(built->component.Get());
  ComPtr<IPersistFile> persist;
  if (SUCCEEDED(hr)) hr = built->configuration.As(&persist);
  if (SUCCEEDED(hr)) hr = persist->Load(Utf8ToWide(path.string()).c_str(), 0);
  return hr;
}

size_t CountItems(Built& built) {
  ComPtr<IOPCTKAddressSpace> addressSpace;
  if (FAILED(built.configuration->GetAddressSpace(addressSpace.ReleaseAndGetAddressOf()))) return 0;
  auto* as = dynamic_cast<CZudaraVidMemoryAS*>(addressSpace.Get());
  std::vector<WString> ids;
  if (as == nullptr ||
      FAILED(as->BrowseItemIDs(COPCBranchPos(), OPCTK_BROWSE_TYPE_FLAT, u"", VT_EMPTY, 0, &ids))) {
    return 0;
  }
  size_t items = 0;
  for (const WString& id : ids) items += std::count(id.begin(), id.end(), u'.') >= 2 ? 1 : 0;
  return items;  // the port class items (one dot) are not data items
}

void BM_AddressSpaceBuild(benchmark::State& state) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("zv_as_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / "plant.db";
  std::filesystem::remove(path);
  if (!CreatePlant(path)) return state.SkipWithError("cannot create the database");
  // The first build of the process shows the memory the tree takes (later ones reuse what the
  // allocator kept from the earlier trees); it also checks that every item is there.
  double bytesPerItem = 0;
  {
    const double before = ResidentBytes();
    Built check;
    if (FAILED(Build(path, &check))) return state.SkipWithError("the build failed");
    bytesPerItem = (ResidentBytes() - before) / kItems;
    if (CountItems(check) != static_cast<size_t>(kItems)) {
      return state.SkipWithError("the tree does not hold every item");
    }
  }

  double scanSeconds = 0, buildSeconds = 0;
  long long checksum = 0, rows = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    rows = RawScan(path, &checksum);
    const double scan = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(checksum);
    if (rows <= 0) return state.SkipWithError("the raw scan failed");

    auto built = std::make_unique<Built>();
    start = Clock::now();
    const HRESULT hr = Build(path, built.get());
    const double build = std::chrono::duration<double>(Clock::now() - start).count();
    if (FAILED(hr)) return state.SkipWithError("the build failed");
    state.PauseTiming();
    built.reset();  // the tree goes outside the measurement
    state.ResumeTiming();
    scanSeconds += scan;
    buildSeconds += build;
    state.SetIterationTime(build);
  }
  std::filesystem::remove_all(folder);

  const double runs = static_cast<double>(state.iterations());
  state.counters["items"] = kItems;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["scan_ms"] = scanSeconds / runs * 1000;
  state.counters["build_ms"] = buildSeconds / runs * 1000;
  state.counters["build_to_scan"] = buildSeconds / scanSeconds;
  state.counters["bytes_per_item"] = bytesPerItem;
  char label[160];
  std::snprintf(label, sizeof label, "targets: build_to_scan <= %.1f, bytes_per_item <= %.0f",
                kTargetBuildToScan, kTargetBytesPerItem);
  state.SetLabel(label);
}

BENCHMARK(BM_AddressSpaceBuild)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
