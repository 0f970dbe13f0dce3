/*
 * Builds the suite's process-wide environment once: a temporary folder, a libmodbus station
 * answering as unit 1 on the master side of a pseudo-terminal, a configuration database whose port
 * names the slave side, and a settings hive found through ZUDARAVID_REGISTRY. ClientSuite's env
 * member calls Environment::Get, so the first test's fixture builds all of this before SetUp
 * creates any server. The Put and Get helpers reach the station's tables through WithMapping, and
 * ReadsOf counts logged read requests. SetUp and TearDown reset the station's behaviour, so a test
 * that leaves it silent does not affect the next.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/opcdaclient/clientsuite.h"
#include "tests/zudaravid/runtime/modbusrtuconfigdb.h"

namespace clientsuite {

namespace {

using zvtest::DeviceRow;
using zvtest::FolderRow;
using zvtest::ItemRow;
using zvtest::PortRow;
using zvtest::Row;

// These are the codes the item rows store for register kind and data type.
constexpr long kCoils = 0, kHolding = 4;
constexpr long kBoolean = 1, kInt16 = 3, kFloat = 10;

// The settings hive: the database, rates and delays short enough for tests, background polling.
std::string Hive(const std::filesystem::path& database) {
  // Formats one dword line in the text form of a .reg file; for example, ("BackgroundPollRate",
  // 50) gives "BackgroundPollRate"=dword:00000032.
  auto dword = [](const char* name, DWORD value) {
    char line[96];
    std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", name, static_cast<unsigned>(value));
    return std::string(line);
  };
  // The database path goes in unescaped, which works because the temporary path holds no
  // backslashes or quotes. kDefaultUpdateRate and kBackgroundPollRate are the same constants the
  // tests compare against.
  return "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\ZudaraVid DA and ZudaraVid AE]\n"
         "\"FileName\"=\"" +
         database.string() + "\"\n" + dword("DefaultUpdateRate", kDefaultUpdateRate) +
         dword("ScannerStopDelay", 0) + dword("PeriodicConfigurationUpdate", 0) +
         dword("BackgroundPoll", 1) + dword("BackgroundPollDelay", 50) +
         dword("BackgroundPollRate", kBackgroundPollRate) + "\n";
}

}  // namespace

// A function-local static is built on the first call, once even with concurrent callers, and lives
// until the process exits.
Environment& Environment::Get() {
  static Environment environment;
  return environment;
}

Environment::Environment() {
  // mkdtemp rewrites the XXXXXX in place, so the array must be writable. On failure the test
  // records a failure and carries on with the unchanged template.
  char folder[] = "/tmp/zv-clientsuite-XXXXXX";
  if (mkdtemp(folder) == nullptr) ADD_FAILURE() << "no temporary folder";
  m_Folder = folder;
  m_Database = m_Folder / "ZudaraVid.db";

  m_Pty = std::make_unique<zvtest::PtyPair>();
  // The station runs on the master side, while the database's port row gets the slave side's name.
  m_Bus = std::make_unique<zvtest::LibmodbusBus>(m_Pty->Master(), std::vector<int>{1});
  m_Bus->Start();

  // The database, written as the configuration tool writes it.
  zvtest::ModbusDatabase writer;
  // The Percent conversion maps raw 0..1000 to 0..100, so Level's raw 400 reads 40. Item rows
  // store one-based register numbers: Count's wire register 0 is stored as kCountRegister + 1 = 1.
  writer.Write({Row{"Conversions",
                    {{"ID", "1"},
                     {"Name", "'Percent'"},
                     {"ConversionType", "1"},
                     {"RawLow", "0"},
                     {"RawHigh", "1000"},
                     {"EULow", "0"},
                     {"EUHigh", "100"}}},
                PortRow(1, "Line", m_Pty->SlaveName()),
                // A station that stops answering is suspended after two timeouts in a row, and
                // tried again after 300 ms.
                DeviceRow(11, 1, "Meter", 1)
                    .Set("ResponseTimeout", 100L)
                    .Set("WriteTimeout", 100L)
                    .Set("TimeoutsToSuspend", 2L)
                    .Set("SuspendPeriod", 300L),
                FolderRow(21, 11, "Block"),
                ItemRow("DataItemsRoot", 31, 11, "Count", kHolding, kCountRegister + 1, kInt16),
                ItemRow("DataItemsRoot", 32, 11, "Level", kHolding, kLevelRegister + 1, kFloat)
                    .Set("ConversionFlag", -1L)
                    .Set("ConversionID", 1L),
                ItemRow("DataItemsRoot", 33, 11, "Coil", kCoils, 1, kBoolean),
                ItemRow("DataItemsRoot", 34, 11, "Polled", kHolding, kPolledRegister + 1, kInt16)
                    .Set("ItemFlag", -1L),
                ItemRow("DataItems", 41, 21, "Speed", kHolding, kSpeedRegister + 1, kInt16)});
  // The finished database is copied to the path the hive names.
  std::filesystem::copy_file(writer.Path(), m_Database);

  const std::filesystem::path registry = m_Folder / "registry";
  std::filesystem::create_directories(registry);
  std::ofstream(registry / "machine.reg") << Hive(m_Database);
  // Both variables are set before any server exists, and the third argument 1 overwrites any
  // inherited value.
  setenv("ZUDARAVID_REGISTRY", registry.c_str(), 1);
  setenv("ZUDARAVID_DATA_DIR", m_Folder.c_str(), 1);

  // These are the station values a test finds when it sets none: Count 7, and Level raw 500, which
  // reads 50.
  PutRegister(kCountRegister, 7);
  PutFloat(kLevelRegister, 500.0f);
  PutRegister(kSpeedRegister, 1500);
  PutRegister(kPolledRegister, 1);
}

// A 32-bit float in two registers, low word first (the device's default word order).
void Environment::PutFloat(int address, float value) {
  // memcpy reinterprets the float's bits. For example, 500.0f is 0x43FA0000, so address gets
  // 0x0000 and address + 1 gets 0x43FA.
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  m_Bus->WithMapping(1, [&](modbus_mapping_t& m) {
    m.tab_registers[address] = static_cast<uint16_t>(bits & 0xFFFF);
    m.tab_registers[address + 1] = static_cast<uint16_t>(bits >> 16);
  });
}

float Environment::GetFloat(int address) {
  uint32_t bits = 0;
  m_Bus->WithMapping(1, [&](modbus_mapping_t& m) {
    // This is the inverse of PutFloat: the low word comes from address and the high word from
    // address + 1.
    bits = m.tab_registers[address] | static_cast<uint32_t>(m.tab_registers[address + 1]) << 16;
  });
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void Environment::PutRegister(int address, uint16_t value) {
  // Addresses index the station's table directly from zero, unlike the one-based numbers in the
  // database rows.
  m_Bus->WithMapping(1, [&](modbus_mapping_t& m) { m.tab_registers[address] = value; });
}

uint16_t Environment::GetRegister(int address) {
  uint16_t value = 0;
  m_Bus->WithMapping(1, [&](modbus_mapping_t& m) { value = m.tab_registers[address]; });
  return value;
}

bool Environment::GetCoil(int address) {
  bool value = false;
  m_Bus->WithMapping(1, [&](modbus_mapping_t& m) { value = m.tab_bits[address] != 0; });
  return value;
}

// Counts each logged function-3 frame whose register range covers address. A frame reading 2
// registers from 2 counts once for kLevelRegister and once for 3. Frames shorter than 8 bytes are
// skipped; that is unit, function, two address bytes, two count bytes and a two-byte CRC.
size_t Environment::ReadsOf(int address) {
  size_t reads = 0;
  for (const zvtest::LoggedRequest& request : m_Bus->Requests()) {
    const zvtest::Bytes& frame = request.frame;
    if (frame.size() < 8 || frame[1] != 3) continue;  // read holding registers
    const int first = frame[2] << 8 | frame[3];
    const int count = frame[4] << 8 | frame[5];
    if (address >= first && address < first + count) ++reads;
  }
  return reads;
}

}  // namespace clientsuite

// The station is put back to normal before the server is made. The ASSERT stops the test body when
// no server came.
void ClientSuite::SetUp() {
  env.Bus().SetBehaviour(1, {});
  server = NewServer();
  ASSERT_TRUE(server) << "no server from " << GetParam()->Name();
}

// The server is released first, so the component can stop before the next test makes its own.
void ClientSuite::TearDown() {
  server.Reset();
  env.Bus().SetBehaviour(1, {});
}

// Each call asks the parameter's source for a fresh server object. A failure records an EXPECT
// failure and returns null, which callers check.
ComPtr<IOPCServer> ClientSuite::NewServer() {
  ComPtr<IOPCServer> made;
  const HRESULT hr = GetParam()->CreateServer(made.ReleaseAndGetAddressOf());
  EXPECT_EQ(hr, S_OK);
  return made;
}
