// Configuration databases for the driver's address-space tests: a database made from the schema
// script, rows of the thirteen address-space tables (and the configuration-wide ones) written
// and deleted as the configuration tool does, and a configuration with its component, its
// Modbus address space and, when asked, the Modbus scanner around them.
//
//   ModbusDatabase db;
//   db.Write(PortRow(1, "Line1", pty.SlaveName()));
//   db.Write(DeviceRow(1, 1, "Meter").Set("StationAddress", "3"));
//   ASSERT_EQ(db.Load(), S_OK);                   // the full build
//   db.Delete("Devices", 1);
//   ASSERT_EQ(db.Update(), S_OK);                 // an online update
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/unknown.h"
#include "tests/db_support/dbtestsupport.h"
#include "tests/runtimelib/engine_test_support.h"
#include "zudaravid/commonfiles/configurationschema.h"
#include "zudaravid/runtime/modbusrtuconfiguration.h"
#include "zudaravid/runtime/modbusrtumemoryas.h"
#include "zudaravid/runtime/modbusrtuscanner.h"

namespace zvtest {

// An SQL text literal.
inline std::string Text(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

// A row to write: its table and the columns it sets (SQL literals); the others keep their
// defaults, and Sequence is drawn from the table's counter when it is written.
struct Row {
  std::string table;
  std::vector<std::pair<std::string, std::string>> columns;

  Row& Set(const std::string& column, const std::string& literal) {
    for (auto& [name, value] : columns) {
      if (name == column) {
        value = literal;
        return *this;
      }
    }
    columns.emplace_back(column, literal);
    return *this;
  }
  Row& Set(const std::string& column, long value) { return Set(column, std::to_string(value)); }
};

// A port on a pseudo-terminal: 8 data bits, no parity, RTS enabled, one stop bit (what a
// pseudo-terminal accepts); RTU unless `mode` says 0 (ASCII).
inline Row PortRow(long id, const std::string& name, const std::string& file, long mode = 1) {
  return Row{"Ports",
             {{"ID", std::to_string(id)},
              {"Name", Text(name)},
              {"TransmissionMode", std::to_string(mode)},
              {"PortName", Text(file)},
              {"BaudRate", "9600"},
              {"DataBits", "8"},
              {"Parity", "0"},
              {"RtsControl", "1"},
              {"StopBits", "0"}}};
}

// A device of type 0 without a parameter set answers the walked profile's limits; tests that
// poll give it parameter set `parameters` (ParameterSetRow) or a built-in type.
inline Row DeviceRow(long id, long port, const std::string& name, long station = 1) {
  return Row{"Devices",
             {{"ID", std::to_string(id)},
              {"PortID", std::to_string(port)},
              {"Name", Text(name)},
              {"StationAddress", std::to_string(station)},
              {"DeviceType", "4"},
              {"ResponseTimeout", "1000"},
              {"WriteTimeout", "1000"},
              {"TimeoutsToSuspend", "3"},
              {"SuspendPeriod", "0"}}};
}

// A folder below a device (parent 0: NULL, directly below it) or below another folder.
inline Row FolderRow(long id, long device, const std::string& name, long parent = 0) {
  return Row{"Folders",
             {{"ID", std::to_string(id)},
              {"DeviceID", std::to_string(device)},
              {"ParentFolderID", parent == 0 ? "NULL" : std::to_string(parent)},
              {"Name", Text(name)}}};
}

// A data item of one of the six item tables: data kind, 1-based address, type code.
inline Row ItemRow(const std::string& table, long id, long parent, const std::string& name,
                   long kind, long address, long code) {
  return Row{table,
             {{"ID", std::to_string(id)},
              {"ParentID", std::to_string(parent)},
              {"Name", Text(name)},
              {"DataKind", std::to_string(kind)},
              {"Address", std::to_string(address)},
              {"DataTypeCode", std::to_string(code)}}};
}

inline Row TemplateRootRow(const std::string& table, long id, const std::string& name) {
  return Row{table, {{"ID", std::to_string(id)}, {"Name", Text(name)}}};
}

inline Row TemplateFolderRow(const std::string& table, long id, long root, long parent,
                             const std::string& name) {
  return Row{table,
             {{"ID", std::to_string(id)},
              {"TemplateRootID", std::to_string(root)},
              {"ParentFolderID", std::to_string(parent)},
              {"Name", Text(name)}}};
}

// The Modbus scanner, recording what ports and devices ask of it.
class RecordingScanner : public CZudaraVidScanner {
 public:
  HRESULT ClosePort(IZudaraVidPort* port) override {
    Record("close " + NameOf(port));
    return CZudaraVidScanner::ClosePort(port);
  }
  HRESULT ReleaseDeviceState(IZudaraVidDevice* device) override {
    Record("release " + NameOf(device));
    return CZudaraVidScanner::ReleaseDeviceState(device);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(m_Mutex);
    return m_Calls;
  }
  void Clear() {
    std::lock_guard lock(m_Mutex);
    m_Calls.clear();
  }

 private:
  static std::string NameOf(IUnknown* node) {
    ComPtr<IOPCTKMemoryNode> memoryNode;
    WString name;
    if (SUCCEEDED(node->QueryInterface(IOPCTKMemoryNode::kIID,
                                       memoryNode.ReleaseAndGetVoidAddressOf()))) {
      (void)memoryNode->GetName(&name);
    }
    return WideToUtf8(name);
  }
  void Record(std::string call) {
    std::lock_guard lock(m_Mutex);
    m_Calls.push_back(std::move(call));
  }

  std::mutex m_Mutex;
  std::vector<std::string> m_Calls;
};

// The Modbus address space, keeping what its last exchange answered (the configuration's load
// answers only its failures).
class RecordingModbusAS : public CZudaraVidMemoryAS {
 public:
  HRESULT lastExchange = E_UNEXPECTED;
  HRESULT DBExchange(const CDataSource& source, DWORD direction, LONG configurationSequence,
                     BOOL changesOnly) override {
    lastExchange =
        CZudaraVidMemoryAS::DBExchange(source, direction, configurationSequence, changesOnly);
    return lastExchange;
  }
};

class RecordingModbusConfiguration : public CZudaraVidConfiguration {
 protected:
  HRESULT CreateAddressSpaceObject(ComPtr<IOPCTKMemoryAS>* made) override {
    ComPtr<RecordingModbusAS> created;
    const HRESULT hr = CreateComObject(&created);
    if (FAILED(hr)) return hr;
    *made = created.Get();
    return S_OK;
  }
};

// A configuration database and the objects that load it.
class ModbusDatabase {
 public:
  ModbusDatabase() {
    EXPECT_EQ(CreateConfigurationDatabase(m_Path), S_OK);
    EXPECT_EQ(CreateComObject(&component), S_OK);
    component->configurationFileName = Utf8ToWide(m_Path.string());
    EXPECT_EQ(CreateComObject(&configuration), S_OK);
    EXPECT_EQ(configuration->SetComponent(component.Get()), S_OK);
    ComPtr<IOPCTKAddressSpace> addressSpace;
    EXPECT_EQ(configuration->GetAddressSpace(addressSpace.ReleaseAndGetAddressOf()), S_OK);
    as = dynamic_cast<RecordingModbusAS*>(addressSpace.Get());
    EXPECT_TRUE(as) << "the Modbus configuration makes the Modbus address space";
  }
  ~ModbusDatabase() {
    StopScanner();
    // Breaks the cycles between the configuration, its component and its address space.
    (void)configuration->SetComponent(nullptr);
  }
  ModbusDatabase(const ModbusDatabase&) = delete;
  ModbusDatabase& operator=(const ModbusDatabase&) = delete;

  const std::filesystem::path& Path() const { return m_Path; }

  // The Modbus scanner of the component (a new one unless given), started (stopped by the
  // destructor).
  void StartScanner(ComPtr<CZudaraVidScanner> given = nullptr) {
    scanner = given;
    if (!scanner) {
      ASSERT_EQ(CreateComObject(&scanner), S_OK);
    }
    ASSERT_EQ(scanner->Initialize(component.Get()), S_OK);
    component->scanner = scanner;
    ASSERT_EQ(scanner->SetConfiguration(configuration.Get()), S_OK);
    ASSERT_EQ(scanner->Start(), S_OK);
  }
  void StopScanner() {
    if (!scanner) return;
    (void)scanner->Stop();
    component->scanner = nullptr;
    scanner = nullptr;
  }

  void Exec(const std::string& sql) {
    dbtest::Writer writer(m_Path);
    writer.Exec(sql);
  }

  // Writes rows as the configuration tool does, each in its own transaction: the row's
  // Sequence is the number its table's "$" counter hands out, and the counter moves on.
  void Write(const Row& row) {
    std::string names, values;
    for (const auto& [name, value] : row.columns) {
      names += "[" + name + "], ";
      values += value + ", ";
    }
    const std::string counter = "'$" + row.table + "'";
    dbtest::Writer writer(m_Path);
    writer.Exec("BEGIN");
    writer.Exec("INSERT OR REPLACE INTO [" + row.table + "] (" + names + "[Sequence]) VALUES (" +
                values + "(SELECT [ID] FROM [IDSequences] WHERE [SeqName] = " + counter + "))");
    writer.Exec("UPDATE [IDSequences] SET [ID] = [ID] + 1 WHERE [SeqName] = " + counter);
    writer.Exec("COMMIT");
  }
  void Write(std::initializer_list<Row> rows) {
    for (const Row& row : rows) Write(row);
  }

  // Deletes a row as the tool does: a DeletedObjects row with the table's ID and the number
  // its "$Del$" counter hands out, and the counter moves on.
  void Delete(const std::string& table, long id) {
    const std::string counter = "'$Del$" + table + "'";
    dbtest::Writer writer(m_Path);
    writer.Exec("BEGIN");
    writer.Exec("DELETE FROM [" + table + "] WHERE [ID] = " + std::to_string(id));
    writer.Exec(
        "INSERT INTO [DeletedObjects] ([ObjectID], [TableID], [Sequence]) VALUES (" +
        std::to_string(id) + ", (SELECT [TableID] FROM [TableIDs] WHERE [TableName] = " +
        Text(table) + "), (SELECT [ID] FROM [IDSequences] WHERE [SeqName] = " + counter + "))");
    writer.Exec("UPDATE [IDSequences] SET [ID] = [ID] + 1 WHERE [SeqName] = " + counter);
    writer.Exec("COMMIT");
  }

  // The configuration's load of the database, a full build or an online update: the load's
  // failure, or what the address space's exchange answered (S_FALSE: rows were left out).
  HRESULT Load() {
    EXPECT_EQ(configuration->SetChangesOnly(FALSE), S_OK);
    return LoadFile();
  }
  HRESULT Update() {
    EXPECT_EQ(configuration->SetChangesOnly(TRUE), S_OK);
    const HRESULT hr = LoadFile();
    EXPECT_EQ(configuration->SetChangesOnly(FALSE), S_OK);
    return hr;
  }

  ComPtr<enginetest::TestComponent> component;
  ComPtr<RecordingModbusConfiguration> configuration;
  ComPtr<RecordingModbusAS> as;
  ComPtr<CZudaraVidScanner> scanner;

 private:
  HRESULT LoadFile() {
    ComPtr<IPersistFile> persist;
    EXPECT_EQ(configuration.As(&persist), S_OK);
    as->lastExchange = E_UNEXPECTED;
    const HRESULT hr = persist->Load(Utf8ToWide(m_Path.string()).c_str(), 0);
    return FAILED(hr) ? hr : as->lastExchange;
  }

  dbtest::TempDir m_Dir;
  std::filesystem::path m_Path = m_Dir / "config.db";
};

}  // namespace zvtest
