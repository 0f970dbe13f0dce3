// The configuration tool writing every kind of object, changing and deleting it, with the rows
// read back by the server's row records and the configuration-wide objects loaded by the
// server's configuration object; the bookkeeping that lets a running server apply each change.
#include "tests/tools/configtool.h"

#include <gtest/gtest.h>

#include <cmath>

#include "runtimelib/opcalarmdefinition.h"
#include "runtimelib/opcconversions.h"
#include "runtimelib/opcsignal.h"

namespace toolstest {
namespace {

using dbtest::Writer;

// Passes `raw` as a VT_R8 VARIANT through the conversion's device-to-client direction and returns
// the result. It returns NaN when the result is not a double, and NaN fails every equality check
// in the caller.
double Scaled(IOPCTKConversion* conversion, double raw) {
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  in.vt = VT_R8;
  in.dblVal = raw;
  EXPECT_EQ(conversion->DeviceToClient(&in, &out), S_OK);
  return out.vt == VT_R8 ? out.dblVal : NAN;
}

// `init` makes a file the server can load; on a file that exists, or in a folder that does not, it
// fails; a file that is not a database is refused and left alone.
TEST_F(ConfigTool, InitMakesAnEmptyConfigurationAndRefusesExistingFiles) {
  // The made file is the schema's empty configuration: the server loads it, sequence 0.
  ServerConfiguration server(m_Database);
  EXPECT_EQ(server.Load(), S_OK);
  // 0 here; the tests below expect 1 after a write and 0 again after Update.
  EXPECT_EQ(server.Check(), 0);
  // Counter gives the next number a counter hands out, so a fresh file's counters stand at 1.
  EXPECT_EQ(Counter("$Ports"), 1);
  EXPECT_EQ(Counter("$Del$DataItems"), 1);

  const std::string before = Bytes();
  // The path may come before or after `init`; either way an existing file is refused.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{ConfigProgram(), "init", m_Database.string()},
        {ConfigProgram(), m_Database.string(), "init"}}) {
    const Result again = RunProgram(args);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
  }
  // Neither refused run touched the file.
  EXPECT_EQ(Bytes(), before);

  // A missing folder gets its own message, not a general open failure.
  const Result nowhere = RunProgram({ConfigProgram(), "init", (m_Dir / "no" / "such.db").string()});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("does its folder exist"), std::string::npos) << nowhere.err;

  // Any command on a file that is not a database fails, and the file keeps its text.
  dbtest::WriteFile(m_Dir / "notes.txt", "not a database");
  const Result foreign = RunProgram({ConfigProgram(), (m_Dir / "notes.txt").string(), "show"});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(dbtest::ReadFile(m_Dir / "notes.txt"), "not a database");
}

TEST_F(ConfigTool, AddressSpaceObjectsAreWrittenAsTheServerReadsThem) {
  // Each option is set away from its default, so each column is checked against a value the tool
  // was given.
  Ok({"add", "port", "Line1", "--device", "/dev/ttyS1", "--mode", "ascii", "--baud", "9600",
      "--data-bits", "7", "--parity", "even", "--stop-bits", "2", "--rts", "toggle", "--cts-flow",
      "yes"});
  Ok({"add", "parameters", "Slow", "--max-read-holding", "10"});
  Ok({"add", "device", "Line1.Meter3", "--station", "3", "--parameters", "Slow",
      "--response-timeout", "500", "--write-timeout", "250", "--timeouts-to-suspend", "5",
      "--suspend-period", "30000", "--bit-gap", "16", "--register-gap", "4"});
  Ok({"add", "device", "Line1.Meter4", "--station", "4"});
  Ok({"add", "folder", "Line1.Meter3.Block1"});
  Ok({"add", "folder", "Line1.Meter3.Block1.Sub", "--base-address", "7"});
  Ok({"add", "conversion", "Percent", "--raw-low", "0", "--raw-high", "4095", "--eu-low", "0",
      "--eu-high", "100"});
  Ok({"add", "signal", "Wave", "--type", "sine"});
  Ok({"add", "limit-alarm", "High", "--hi", "90"});
  Ok({"add", "digital-alarm", "Trip"});
  Ok({"add", "item", "Line1.Meter3.Status", "--kind", "coil", "--address", "5"});
  Ok({"add", "item", "Line1.Meter3.Block1.Value", "--kind", "holding", "--address", "100", "--type",
      "float", "--conversion", "Percent", "--limit-alarm", "High", "--initial-value", "12.5"});
  Ok({"add", "item", "Line1.Meter3.Block1.Sub.Name", "--kind", "input-register", "--address", "200",
      "--type", "string", "--length", "11"});
  Ok({"add", "item", "Line1.Meter3.Block1.Sub.Curve", "--kind", "holding", "--address", "300",
      "--type", "int16", "--elements", "10", "--initial-value", "[1,2,3,4,5,6,7,8,9,10]"});
  Ok({"add", "item", "Line1.Meter3.Block1.Sub.Flags", "--kind", "holding", "--address", "400",
      "--bit-offset", "4", "--bit-count", "3", "--digital-alarm", "Trip", "--signal", "Wave"});

  const auto ports = Rows<CPortsRecord>("Ports");
  ASSERT_EQ(ports.size(), 1u);
  const CPortsRecord& port = ports[0];
  EXPECT_STREQ(port.m_Name, "Line1");
  // -1 is what these records hold for a set flag and 0 for a clear one, as with CtsFlowControl
  // after --cts-flow yes.
  EXPECT_EQ(port.m_BranchFlag, -1);
  EXPECT_EQ(port.m_TransmissionMode, 0);  // ASCII
  EXPECT_STREQ(port.m_PortName, "/dev/ttyS1");
  EXPECT_EQ(port.m_BaudRate, 9600);
  EXPECT_EQ(port.m_DataBits, 7);
  EXPECT_EQ(port.m_CtsFlowControl, -1);
  // No option set the parity check; --parity even alone turned it on.
  EXPECT_EQ(port.m_ParityCheck, -1);  // follows a parity by default
  EXPECT_EQ(port.m_Parity, 2);
  EXPECT_EQ(port.m_RtsControl, 3);
  EXPECT_EQ(port.m_StopBits, 2);

  // IdNamed reads the ID as text through Cell, with no row record for the table.
  const LONG slow = IdNamed("DeviceParameters", "Slow");
  const auto meter3 = Named<CDevicesRecord>("Devices", "Meter3");
  EXPECT_EQ(meter3.m_PortID, port.m_ID);
  EXPECT_EQ(meter3.m_StationAddress, 3);
  EXPECT_EQ(meter3.m_DeviceType, 0);
  // The status tells a stored ID from a null column: OK here, ISNULL for Meter4, which got no
  // --parameters.
  EXPECT_EQ(meter3.m_ParameterSetIDStatus, DBSTATUS_S_OK);
  EXPECT_EQ(meter3.m_ParameterSetID, slow);
  EXPECT_EQ(meter3.m_ResponseTimeout, 500);
  EXPECT_EQ(meter3.m_WriteTimeout, 250);
  EXPECT_EQ(meter3.m_TimeoutsToSuspend, 5);
  EXPECT_EQ(meter3.m_SuspendPeriod, 30000);
  EXPECT_EQ(meter3.m_MaxBitGap, 16);
  EXPECT_EQ(meter3.m_MaxRegisterGap, 4);
  EXPECT_EQ(meter3.m_UseTemplate1, 0);
  const auto meter4 = Named<CDevicesRecord>("Devices", "Meter4");
  // Meter4 got no options, so it shows the defaults: profile 4, no parameter set, a timeout of
  // 1000.
  EXPECT_EQ(meter4.m_DeviceType, 4);  // the default profile
  EXPECT_EQ(meter4.m_ParameterSetIDStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(meter4.m_ResponseTimeout, 1000);

  const auto block1 = Named<CFoldersRecord>("Folders", "Block1");
  const auto sub = Named<CFoldersRecord>("Folders", "Sub");
  EXPECT_EQ(block1.m_DeviceID, meter3.m_ID);
  // A folder right below the device has a null parent folder; a nested folder points at its
  // parent, and both keep the device's ID.
  EXPECT_EQ(block1.m_ParentFolderIDStatus, DBSTATUS_S_ISNULL);  // right below the device
  EXPECT_EQ(sub.m_DeviceID, meter3.m_ID);
  EXPECT_EQ(sub.m_ParentFolderIDStatus, DBSTATUS_S_OK);
  EXPECT_EQ(sub.m_ParentFolderID, block1.m_ID);
  EXPECT_EQ(sub.m_TemplateBaseAddress, 7);

  // Items right below a device are read from DataItemsRoot, items in folders from DataItems.
  const auto status = Named<CDataItemsRecord>("DataItemsRoot", "Status");
  EXPECT_EQ(status.m_ParentID, meter3.m_ID);
  EXPECT_EQ(status.m_DataKind, 0);
  EXPECT_EQ(status.m_Address, 5);
  EXPECT_EQ(status.m_DataTypeCode, 1);  // coils hold booleans
  EXPECT_EQ(status.m_ConversionIDStatus, DBSTATUS_S_ISNULL);

  const auto value = Named<CDataItemsRecord>("DataItems", "Value");
  EXPECT_EQ(value.m_ParentID, block1.m_ID);
  EXPECT_EQ(value.m_DataKind, 4);
  EXPECT_EQ(value.m_Address, 100);
  // 10 is stored for --type float.
  EXPECT_EQ(value.m_DataTypeCode, 10);
  EXPECT_EQ(value.m_ConversionFlag, -1);
  EXPECT_EQ(value.m_ConversionID, Named<CConversionsRecord>("Conversions", "Percent").m_ID);
  EXPECT_EQ(value.m_LimitAlarmDefinitionID,
            Named<CLimitAlarmDefinitionsRecord>("LimitAlarmDefinitions", "High").m_ID);
  EXPECT_EQ(value.m_DigitalAlarmDefinitionIDStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(value.m_InitialValueFlag, -1);
  // The initial value is stored as the text given.
  EXPECT_STREQ(value.m_InitialValue, "12.5");
  EXPECT_EQ(value.m_ArrayFlag, 0);
  EXPECT_EQ(value.m_BitField, 0);

  const auto name = Named<CDataItemsRecord>("DataItems", "Name");
  EXPECT_EQ(name.m_ParentID, sub.m_ID);
  // 16 is stored for --type string, and the length is kept as given.
  EXPECT_EQ(name.m_DataTypeCode, 16);
  EXPECT_EQ(name.m_DataLength, 11);

  const auto curve = Named<CDataItemsRecord>("DataItems", "Curve");
  EXPECT_EQ(curve.m_ArrayFlag, -1);
  // For a one-dimensional array of 10, the dimension and the element count both hold 10.
  EXPECT_EQ(curve.m_ArrayDimension1, 10);
  EXPECT_EQ(curve.m_ArrayElementCount, 10);
  EXPECT_STREQ(curve.m_InitialValue, "[1,2,3,4,5,6,7,8,9,10]");

  const auto flags = Named<CDataItemsRecord>("DataItems", "Flags");
  EXPECT_EQ(flags.m_DataTypeCode, 7);  // registers default to uint16
  EXPECT_EQ(flags.m_BitField, -1);
  EXPECT_EQ(flags.m_BitOffset, 4);
  EXPECT_EQ(flags.m_BitCount, 3);
  // --signal sets the simulation flag and the signal's ID.
  EXPECT_EQ(flags.m_SimulationFlag, -1);
  EXPECT_EQ(flags.m_SimulationSignalID,
            Named<CSimulationSignalsRecord>("SimulationSignals", "Wave").m_ID);
  EXPECT_EQ(flags.m_DigitalAlarmDefinitionID,
            Named<CDigitalAlarmDefinitionsRecord>("DigitalAlarmDefinitions", "Trip").m_ID);

  // Each write drew the next number: its table's counter is one past its last row's Sequence,
  // and the numbers rise in the order the rows were written.
  EXPECT_EQ(Counter("$Ports"), port.m_Sequence + 1);
  // Meter4 was the last device written, so $Devices stands one past its Sequence; the same holds
  // for Flags among the items.
  EXPECT_EQ(Counter("$Devices"), meter4.m_Sequence + 1);
  EXPECT_EQ(Counter("$DataItems"), flags.m_Sequence + 1);
  // A later write gets a higher Sequence, including across folders and items: Sub before Name.
  EXPECT_LT(port.m_Sequence, meter3.m_Sequence);
  EXPECT_LT(meter3.m_Sequence, meter4.m_Sequence);
  EXPECT_LT(block1.m_Sequence, sub.m_Sequence);
  EXPECT_LT(value.m_Sequence, name.m_Sequence);
  EXPECT_LT(sub.m_Sequence, name.m_Sequence);
}

// A change keeps the row's ID, sets only the options given and draws a new Sequence; a change to
// the stored values writes nothing.
TEST_F(ConfigTool, ChangesRewriteTheRowInPlaceAndIdenticalChangesWriteNothing) {
  Ok({"add", "port", "Line1", "--device", "/dev/ttyS1"});
  Ok({"add", "parameters", "Slow"});
  Ok({"add", "device", "Line1.Meter3", "--station", "3", "--parameters", "Slow"});
  Ok({"add", "item", "Line1.Meter3.Value", "--kind", "holding", "--address", "100", "--type",
      "float", "--initial-value", "1.5"});
  // Rows kept from before the changes, to compare IDs and Sequences.
  const auto portBefore = Rows<CPortsRecord>("Ports").at(0);
  const auto deviceBefore = Rows<CDevicesRecord>("Devices").at(0);
  const auto itemBefore = Rows<CDataItemsRecord>("DataItemsRoot").at(0);

  // Besides the baud rate the row keeps its device name, and the new Sequence moves the counter
  // past it.
  EXPECT_EQ(Ok({"change", "port", "Line1", "--baud", "38400"}), "changed port Line1\n");
  const auto port = Rows<CPortsRecord>("Ports").at(0);
  EXPECT_EQ(port.m_ID, portBefore.m_ID);
  EXPECT_EQ(port.m_BaudRate, 38400);
  EXPECT_STREQ(port.m_PortName, "/dev/ttyS1");
  EXPECT_GT(port.m_Sequence, portBefore.m_Sequence);
  EXPECT_EQ(Counter("$Ports"), port.m_Sequence + 1);

  // A built-in profile replaces the parameter set; a new name keeps the row.
  Ok({"change", "device", "line1.METER3", "--name", "Meter30", "--profile", "5"});
  const auto device = Rows<CDevicesRecord>("Devices").at(0);
  EXPECT_EQ(device.m_ID, deviceBefore.m_ID);
  EXPECT_STREQ(device.m_Name, "Meter30");
  EXPECT_EQ(device.m_DeviceType, 5);
  EXPECT_EQ(device.m_ParameterSetIDStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(device.m_StationAddress, 3);

  // The kind goes from holding to input-register while the type and address stay; "none" clears
  // the initial value, leaving flag 0 and empty text.
  Ok({"change", "item", "Line1.Meter30.Value", "--kind", "input-register", "--initial-value",
      "none"});
  const auto item = Rows<CDataItemsRecord>("DataItemsRoot").at(0);
  EXPECT_EQ(item.m_ID, itemBefore.m_ID);
  // 3 is stored for input-register, as 4 was for holding in the test above.
  EXPECT_EQ(item.m_DataKind, 3);
  EXPECT_EQ(item.m_DataTypeCode, 10);
  EXPECT_EQ(item.m_Address, 100);
  EXPECT_EQ(item.m_InitialValueFlag, 0);
  EXPECT_STREQ(item.m_InitialValue, "");

  // Saying what is already there changes nothing: no row, no counter, not a byte.
  const std::string before = Bytes();
  // Each command gives a value already stored: 38400 from above, float from the add, and 125,
  // which Slow holds though it got no --max-read-holding, so 125 is its default.
  for (const std::vector<std::string>& same :
       {std::vector<std::string>{"change", "port", "Line1", "--baud", "38400"},
        {"change", "item", "Line1.Meter30.Value", "--type", "float"},
        {"change", "parameters", "Slow", "--max-read-holding", "125"}}) {
    // rfind at position 0 returning 0 means the output starts with "nothing to change".
    EXPECT_EQ(Ok(same).rfind("nothing to change", 0), 0u) << Join(same);
  }
  EXPECT_EQ(Bytes(), before);
}

// Each deleted row leaves a DeletedObjects row with its ID, table number and a Sequence from the
// table's $Del$ counter; a port with rows below goes only with --recursive.
TEST_F(ConfigTool, DeletionsLeaveTheRowsTheServerRemovesNodesBy) {
  Ok({"add", "port", "Line1", "--device", "/dev/ttyS1"});
  Ok({"add", "device", "Line1.Meter3", "--station", "3"});
  Ok({"add", "folder", "Line1.Meter3.Block1"});
  Ok({"add", "item", "Line1.Meter3.Block1.A", "--kind", "coil", "--address", "1"});
  Ok({"add", "item", "Line1.Meter3.Block1.B", "--kind", "coil", "--address", "2"});
  Ok({"add", "item", "Line1.Meter3.C", "--kind", "coil", "--address", "3"});
  const LONG a = Named<CDataItemsRecord>("DataItems", "A").m_ID;
  // The deletion counter before the delete, to bound the Sequence the delete draws.
  const LONG delBefore = Counter("$Del$DataItems");

  EXPECT_EQ(Ok({"delete", "item", "Line1.Meter3.Block1.A"}),
            "deleted item Line1.Meter3.Block1.A\n");
  // Deleting one item leaves exactly one record, naming A's ID.
  auto deleted = Deleted();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].m_ObjectIDStatus, DBSTATUS_S_OK);
  EXPECT_EQ(deleted[0].m_ObjectID, a);
  EXPECT_EQ(deleted[0].m_TableID, 13);  // DataItems
  EXPECT_GE(deleted[0].m_Sequence, delBefore);
  EXPECT_EQ(Counter("$Del$DataItems"), deleted[0].m_Sequence + 1);
  // An automation date after 2023.
  EXPECT_GT(std::stod(Cell("SELECT [DeletedTime] FROM [DeletedObjects]")), 45000.0);

  // A port with rows below goes only with --recursive, and takes them along.
  const std::string before = Bytes();
  // The 4 rows below Line1 are Meter3, Block1, B and C; A is already gone.
  const Result refused = Config({"delete", "port", "Line1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("holds 4 rows below it"), std::string::npos) << refused.err;
  EXPECT_EQ(Bytes(), before);

  // The recursive delete takes the port and all 4 rows below it.
  EXPECT_EQ(Ok({"delete", "port", "Line1", "--recursive"}),
            "deleted port Line1 and 4 rows below it\n");
  EXPECT_TRUE(Rows<CPortsRecord>("Ports").empty());
  EXPECT_TRUE(Rows<CDevicesRecord>("Devices").empty());
  EXPECT_TRUE(Rows<CFoldersRecord>("Folders").empty());
  EXPECT_TRUE(Rows<CDataItemsRecord>("DataItemsRoot").empty());
  EXPECT_TRUE(Rows<CDataItemsRecord>("DataItems").empty());
  deleted = Deleted();
  std::map<LONG, int> perTable;
  for (const auto& row : deleted) ++perTable[row.m_TableID];
  // One record per removed row: the port, the device, the folder and C in tables 9 to 12, and B
  // with the earlier A in 13. The loop below pairs 9 to 12 with the Ports, Devices, Folders and
  // DataItemsRoot counters.
  EXPECT_EQ(perTable, (std::map<LONG, int>{{9, 1}, {10, 1}, {11, 1}, {12, 1}, {13, 2}}));
  // Each of these tables' $Del$ counter stands one past every deletion Sequence recorded for it.
  for (const auto& [table, counter] : {std::pair{9, "$Del$Ports"},
                                       {10, "$Del$Devices"},
                                       {11, "$Del$Folders"},
                                       {12, "$Del$DataItemsRoot"}}) {
    for (const auto& row : deleted) {
      if (row.m_TableID == table) {
        EXPECT_EQ(Counter(counter), row.m_Sequence + 1) << counter;
      }
    }
  }

  // IDs are never handed out twice: a new item does not take A's ID, which a server may still
  // have to remove.
  Ok({"add", "port", "Line1", "--device", "/dev/ttyS1"});
  Ok({"add", "device", "Line1.Meter3", "--station", "3"});
  Ok({"add", "folder", "Line1.Meter3.Block1"});
  Ok({"add", "item", "Line1.Meter3.Block1.A", "--kind", "coil", "--address", "1"});
  // The new A's ID must lie past a + 1, so it is not A's old ID or the number right after it.
  EXPECT_GT(Named<CDataItemsRecord>("DataItems", "A").m_ID, a + 1);
}

// Each write, whatever its table, must make the loaded configuration's check report a change, and
// the changes-only load must take it in.
TEST_F(ConfigTool, EveryChangeIsSeenByALoadedConfiguration) {
  // An earlier writer left the ports' counter far ahead of the others: a change of another table
  // must still raise the configuration sequence the server watches.
  {
    Writer writer(m_Database);
    // $Ports is set to 50 before the server loads, so it stands far above every other counter.
    writer.Exec("UPDATE [IDSequences] SET [ID] = 50 WHERE [SeqName] = '$Ports'");
  }
  ServerConfiguration server(m_Database);
  ASSERT_EQ(server.Load(), S_OK);
  // The server starts loaded, with no change pending.
  ASSERT_EQ(server.Check(), 0);

  // The writes touch conversions, ports, devices, folders, items, templates and template items, by
  // adds, changes and deletes, each with its counter below $Ports.
  const std::vector<std::vector<std::string>> changes = {
      {"add", "conversion", "Percent", "--raw-low", "0", "--raw-high", "4095", "--eu-low", "0",
       "--eu-high", "100"},
      {"add", "port", "Line1", "--device", "/dev/ttyS1"},
      {"add", "device", "Line1.Meter3", "--station", "3"},
      {"add", "folder", "Line1.Meter3.Block1"},
      {"add", "item", "Line1.Meter3.Block1.Value", "--kind", "holding", "--address", "1",
       "--conversion", "Percent"},
      {"add", "template", "Pump"},
      {"add", "template-item", "Pump.Speed", "--kind", "holding", "--address", "1"},
      {"change", "device", "Line1.Meter3", "--template", "Pump"},
      {"change", "conversion", "Percent", "--eu-high", "200"},
      {"delete", "item", "Line1.Meter3.Block1.Value"},
      {"delete", "template-item", "Pump.Speed"},
  };
  // After each write, Check gives 1, Update takes the change in, and Check gives 0 again, so each
  // change is seen on its own.
  for (const auto& change : changes) {
    Ok(change);
    EXPECT_EQ(server.Check(), 1) << Join(change);
    EXPECT_EQ(server.Update(), S_OK) << Join(change);
    EXPECT_EQ(server.Check(), 0) << Join(change);
  }
  // The re-read conversion row changed the loaded object in place.
  ComPtr<IOPCTKConversion> conversion;
  ASSERT_EQ(server->GetConversion(Named<CConversionsRecord>("Conversions", "Percent").m_ID,
                                  conversion.ReleaseAndGetAddressOf()),
            S_OK);
  // 4095 is the raw high. With eu-high moved from 100 to 200, the object fetched after the updates
  // scales it to 200.
  EXPECT_DOUBLE_EQ(Scaled(conversion.Get(), 4095), 200.0);
}

// Conversions, signals, alarm definitions and parameter sets written by the tool load into the
// server's objects with each option in place.
TEST_F(ConfigTool, ConfigurationWideObjectsLoadIntoTheServersObjects) {
  // Root follows the square root law and is clamped to limits 10 to 20; Clamped is clamped to its
  // EU range 0 to 100.
  Ok({"add", "conversion", "Root", "--type", "sqrt", "--raw-low", "0", "--raw-high", "4095",
      "--eu-low", "0", "--eu-high", "100", "--clamp", "limits", "--clamp-low", "10", "--clamp-high",
      "20"});
  Ok({"add", "conversion", "Clamped", "--raw-low", "0", "--raw-high", "4095", "--eu-low", "0",
      "--eu-high", "100", "--clamp", "eu"});
  Ok({"add", "signal", "Stairs", "--type", "step", "--offset", "-5", "--amplitude", "40",
      "--period", "8", "--phase", "0.5", "--steps", "4"});
  Ok({"add", "signal", "Square", "--type", "square", "--split", "0.25"});
  Ok({"add",        "limit-alarm",
      "Tank",       "--deadband",
      "0.5",        "--description",
      "Tank level", "--lolo",
      "10",         "--lolo-severity",
      "900",        "--lolo-message",
      "Dry",        "--lo",
      "20",         "--hi",
      "80",         "--hi-ack",
      "no",         "--hihi",
      "90",         "--ack-return",
      "yes"});
  Ok({"add", "digital-alarm", "Door", "--normal", "true", "--message", "Door open", "--severity",
      "300", "--ack", "no"});
  Ok({"add",        "parameters",
      "Odd",        "--max-read-coils",
      "64",         "--max-read-inputs",
      "32",         "--max-read-holding",
      "16",         "--max-read-input-registers",
      "8",          "--max-write-coils",
      "4",          "--max-write-holding",
      "2",          "--option-flags",
      "2,4",        "--option-value1",
      "4294967295", "--option-value2",
      "7",          "--function-flags",
      "1-3,5,20",   "--word-order",
      "high-first", "--byte-swap",
      "yes"});

  ServerConfiguration server(m_Database);
  ASSERT_EQ(server.Load(), S_OK);

  ComPtr<IOPCTKConversion> root, clamped;
  ASSERT_EQ(server->GetConversion(Named<CConversionsRecord>("Conversions", "Root").m_ID,
                                  root.ReleaseAndGetAddressOf()),
            S_OK);
  ASSERT_EQ(server->GetConversion(Named<CConversionsRecord>("Conversions", "Clamped").m_ID,
                                  clamped.ReleaseAndGetAddressOf()),
            S_OK);
  // 4095 * 0.0225 is 0.0225 of the raw span; its square root 0.15 times 100 gives 15, inside 10 to
  // 20.
  EXPECT_DOUBLE_EQ(Scaled(root.Get(), 4095 * 0.0225), 15.0);  // square root law, inside limits
  // The full raw span gives 100, clamped down to the high limit 20.
  EXPECT_DOUBLE_EQ(Scaled(root.Get(), 4095), 20.0);           // clamped to the limits
  // 5000 lies past raw high 4095 and scales to about 122, clamped to the EU high of 100.
  EXPECT_DOUBLE_EQ(Scaled(clamped.Get(), 5000), 100.0);       // clamped to the EU range

  ComPtr<IOPCTKSignal> stairs;
  ASSERT_EQ(server->GetSimulationSignal(
                Named<CSimulationSignalsRecord>("SimulationSignals", "Stairs").m_ID,
                stairs.ReleaseAndGetAddressOf()),
            S_OK);
  // Each of the three interfaces below holds part of the step signal's settings: steps, offset and
  // amplitude, period and phase.
  ComPtr<IOPCTKSignalBaseType> signal;
  ASSERT_EQ(stairs->GetSignal(signal.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IOPCTKStepSignal> step;
  ComPtr<IOPCTKLocatedSignal> located;
  ComPtr<IOPCTKPeriodicSignal> periodic;
  ASSERT_EQ(signal.As(&step), S_OK);
  ASSERT_EQ(signal.As(&located), S_OK);
  ASSERT_EQ(signal.As(&periodic), S_OK);
  LONG steps = 0;
  double offset = 0, amplitude = 0, period = 0, phase = 0;
  EXPECT_EQ(step->GetSteps(&steps), S_OK);
  EXPECT_EQ(located->GetOffset(&offset), S_OK);
  EXPECT_EQ(located->GetAmplitude(&amplitude), S_OK);
  EXPECT_EQ(periodic->GetPeriod(&period), S_OK);
  EXPECT_EQ(periodic->GetPhase(&phase), S_OK);
  EXPECT_EQ(steps, 4);
  EXPECT_EQ(offset, -5);
  EXPECT_EQ(amplitude, 40);
  EXPECT_EQ(period, 8);
  EXPECT_EQ(phase, 0.5);

  ComPtr<IOPCTKLimitAlarmDefinition> tank;
  ASSERT_EQ(server->GetLimitAlarmDefinition(
                Named<CLimitAlarmDefinitionsRecord>("LimitAlarmDefinitions", "Tank").m_ID,
                tank.ReleaseAndGetAddressOf()),
            S_OK);
  OPCTKLimitAlarmSettings limits;
  ASSERT_EQ(tank->GetLimitSettings(&limits), S_OK);
  EXPECT_EQ(limits.name, u"Tank");
  EXPECT_EQ(limits.deadband, 0.5);
  EXPECT_NE(limits.acknowledgeReturnToNormal, FALSE);
  EXPECT_EQ(limits.description, u"Tank level");
  // The four limits in subcondition order are lolo 10, lo 20, hi 80 and hihi 90. Only lolo's
  // severity 900 was given; lo and hi get 500 and hihi 800 without an option.
  const double expectedLimits[] = {10, 20, 80, 90};
  const LONG expectedSeverities[] = {900, 500, 500, 800};
  for (DWORD i = 0; i < OPCTK_LIMIT_SUBCONDITION_COUNT; ++i) {
    const OPCTKAlarmSubCondition& sub = limits.subConditions[i];
    EXPECT_NE(sub.enabled, FALSE) << i;
    EXPECT_EQ(sub.limit, expectedLimits[i]) << i;
    EXPECT_EQ(sub.severity, expectedSeverities[i]) << i;
    // Only hi was given --hi-ack no; the others require acknowledgement.
    EXPECT_EQ(sub.acknowledgeRequired != FALSE, i != OPCTK_LIMIT_HI) << i;
  }
  EXPECT_EQ(limits.subConditions[OPCTK_LIMIT_LO_LO].message, u"Dry");

  ComPtr<IOPCTKDigitalAlarmDefinition> door;
  ASSERT_EQ(server->GetDigitalAlarmDefinition(
                Named<CDigitalAlarmDefinitionsRecord>("DigitalAlarmDefinitions", "Door").m_ID,
                door.ReleaseAndGetAddressOf()),
            S_OK);
  OPCTKDigitalAlarmSettings digital;
  ASSERT_EQ(door->GetDigitalSettings(&digital), S_OK);
  EXPECT_NE(digital.normalState, FALSE);
  EXPECT_NE(digital.subCondition.enabled, FALSE);
  EXPECT_EQ(digital.subCondition.message, u"Door open");
  EXPECT_EQ(digital.subCondition.severity, 300);
  EXPECT_EQ(digital.subCondition.acknowledgeRequired, FALSE);

  ComPtr<IZudaraVidDeviceParameters> odd;
  ASSERT_EQ(
      server->GetDeviceParameters(IdNamed("DeviceParameters", "Odd"),
                                  odd.ReleaseAndGetAddressOf()),
      S_OK);
  DWORD limitsRecord[kDeviceLimitCount] = {};
  DWORD functionFlags[kFunctionFlagCount] = {};
  ASSERT_EQ(odd->GetLimits(limitsRecord), S_OK);
  ASSERT_EQ(odd->GetFunctionFlags(functionFlags), S_OK);
  // Options not given stay 0. 4294967295, the largest DWORD, must be stored whole as 0xFFFFFFFF.
  const DWORD expected[kDeviceLimitCount] = {0, 64,         32, 16, 8,          0, 0xFFFFFFFF,
                                             0, 0xFFFFFFFF, 4,  2,  0xFFFFFFFF, 7, 0};
  for (size_t i = 0; i < kDeviceLimitCount; ++i) EXPECT_EQ(limitsRecord[i], expected[i]) << i;
  // "1-3,5,20" names a range and single numbers: flags 1, 2, 3, 5 and 20 are set to 0xFFFFFFFF and
  // the rest to 0. Index 0 is not checked.
  for (size_t i = 1; i < kFunctionFlagCount; ++i) {
    const bool set = i <= 3 || i == 5 || i == 20;
    EXPECT_EQ(functionFlags[i], set ? 0xFFFFFFFFu : 0u) << i;
  }
  BOOL wordOrder = FALSE, byteSwap = FALSE;
  EXPECT_EQ(odd->GetFlag1(&wordOrder), S_OK);
  EXPECT_EQ(odd->GetFlag2(&byteSwap), S_OK);
  // --word-order high-first and --byte-swap yes both set their flags.
  EXPECT_NE(wordOrder, FALSE);
  EXPECT_NE(byteSwap, FALSE);
}

// A template's family picks its tables and the slot a holder uses; instances place the items at
// the holder's base address, and a template named by a holder cannot be deleted.
TEST_F(ConfigTool, TemplatesAreShownByDevicesAndFoldersThatNameThem) {
  Ok({"add", "port", "Line1", "--device", "/dev/ttyS1"});
  Ok({"add", "template", "Pump", "--description", "a pump's registers"});
  Ok({"add", "template", "Valve", "--family", "2"});
  Ok({"add", "template-folder", "Pump.Motor"});
  Ok({"add", "template-item", "Pump.Running", "--kind", "coil", "--address", "1"});
  Ok({"add", "template-item", "Pump.Motor.Speed", "--kind", "holding", "--address", "10"});
  Ok({"add", "template-item", "Valve.Open", "--kind", "discrete", "--address", "3"});
  // Pump, added without --family, lands in the Template1 tables and fills P1's first slot; Valve,
  // with --family 2, lands in Template2 and fills the second.
  Ok({"add", "device", "Line1.P1", "--station", "1", "--template", "Pump", "--template", "Valve",
      "--base-address", "100"});
  Ok({"add", "device", "Line1.P2", "--station", "2"});
  Ok({"add", "folder", "Line1.P2.Inlet", "--template", "Valve", "--base-address", "20"});

  const auto pump = Named<CTemplateRootsRecord>("Template1FoldersRoot", "Pump");
  const auto valve = Named<CTemplateRootsRecord>("Template2FoldersRoot", "Valve");
  EXPECT_EQ(Cell("SELECT [Description] FROM [Template1FoldersRoot] WHERE [Name] = 'Pump'"),
            "a pump's registers");
  const auto motor = Named<CTemplateFoldersRecord>("Template1Folders", "Motor");
  EXPECT_EQ(motor.m_TemplateRootID, pump.m_ID);
  // A folder right below its template root holds parent folder 0, not a null.
  EXPECT_EQ(motor.m_ParentFolderID, 0);
  EXPECT_EQ(Named<CDataItemsRecord>("Template1DataItemsRoot", "Running").m_ParentID, pump.m_ID);
  EXPECT_EQ(Named<CDataItemsRecord>("Template1DataItems", "Speed").m_ParentID, motor.m_ID);
  EXPECT_EQ(Named<CDataItemsRecord>("Template2DataItemsRoot", "Open").m_ParentID, valve.m_ID);

  const auto p1 = Named<CDevicesRecord>("Devices", "P1");
  EXPECT_EQ(p1.m_UseTemplate1, -1);
  EXPECT_EQ(p1.m_Template1RootID, pump.m_ID);
  EXPECT_EQ(p1.m_UseTemplate2, -1);
  EXPECT_EQ(p1.m_Template2RootID, valve.m_ID);
  EXPECT_EQ(p1.m_TemplateBaseAddress, 100);
  const auto inlet = Named<CFoldersRecord>("Folders", "Inlet");
  // The folder names only Valve, so slot 1 stays clear and its ID null.
  EXPECT_EQ(inlet.m_UseTemplate1, 0);
  EXPECT_EQ(inlet.m_Template1RootIDStatus, DBSTATUS_S_ISNULL);
  EXPECT_EQ(inlet.m_UseTemplate2, -1);
  EXPECT_EQ(inlet.m_Template2RootID, valve.m_ID);

  // The instances show the templates' items at the holder's base address.
  const std::string flat = Ok({"show", "--flat"});
  // Speed's address 10 plus P1's base 100 gives 110, a single register as a uint16 by default.
  EXPECT_NE(flat.find("Line1.P1.Motor.Speed  holding-register 110 uint16, read-write "
                      "(template Pump, base address 100)"),
            std::string::npos)
      << flat;
  EXPECT_NE(flat.find("Line1.P1.Open  discrete-input 103 bool, read-only (template Valve"),
            std::string::npos)
      << flat;
  // Open's address 3 plus Inlet's base 20 gives 23.
  EXPECT_NE(flat.find("Line1.P2.Inlet.Open  discrete-input 23 bool"), std::string::npos) << flat;

  // A shown template stays until nothing shows it.
  const Result shown = Config({"delete", "template", "Valve", "--recursive"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_NE(shown.err.find("shown by device Line1.P1, folder Line1.P2.Inlet"), std::string::npos)
      << shown.err;
  Ok({"change", "device", "Line1.P1", "--remove-template", "Valve"});
  // The template name is matched without regard to case.
  Ok({"change", "folder", "Line1.P2.Inlet", "--remove-template", "valve"});
  EXPECT_EQ(Named<CDevicesRecord>("Devices", "P1").m_UseTemplate2, 0);
  EXPECT_EQ(Named<CDevicesRecord>("Devices", "P1").m_UseTemplate1, -1);
  EXPECT_EQ(Named<CFoldersRecord>("Folders", "Inlet").m_Template2RootIDStatus, DBSTATUS_S_ISNULL);
  // The 1 row below Valve is its item Open.
  EXPECT_EQ(Ok({"delete", "template", "Valve", "--recursive"}),
            "deleted template Valve and 1 row below it\n");
  EXPECT_TRUE(Rows<CDataItemsRecord>("Template2DataItemsRoot").empty());
  // The two deletion records are Valve's and Open's.
  EXPECT_EQ(Deleted().size(), 2u);
}

// For each kind: add it, change one column, read that column back by SQL, then delete it and check
// that the row is gone.
TEST_F(ConfigTool, EveryKindIsAddedChangedAndDeleted) {
  Ok({"add", "port", "Line1", "--device", "/dev/ttyS1"});
  Ok({"add", "device", "Line1.Meter3", "--station", "3"});
  Ok({"add", "template", "Pump"});
  struct Case {
    std::vector<std::string> add;  // kind, path, options
    std::vector<std::string> change;
    std::string table;
    std::string name;
    // The column is read by SQL, so its value is compared as SQLite's text for it, such as "-1"
    // for a set flag.
    std::string column;  // a column the change sets ...
    std::string value;   // ... to this
  };
  const std::vector<Case> cases = {
      {{"port", "Line2", "--device", "/dev/ttyS2"},
       {"--baud", "4800"},
       "Ports",
       "Line2",
       "BaudRate",
       "4800"},
      {{"device", "Line1.M4", "--station", "4"},
       {"--station", "5"},
       "Devices",
       "M4",
       "StationAddress",
       "5"},
      {{"folder", "Line1.Meter3.F"},
       {"--base-address", "9"},
       "Folders",
       "F",
       "TemplateBaseAddress",
       "9"},
      {{"item", "Line1.Meter3.I", "--kind", "coil", "--address", "1"},
       {"--address", "2"},
       "DataItemsRoot",
       "I",
       "Address",
       "2"},
      {{"template", "Valve"},
       {"--description", "a valve"},
       "Template1FoldersRoot",
       "Valve",
       "Description",
       "a valve"},
      {{"template-folder", "Pump.F"}, {"--name", "G"}, "Template1Folders", "G", "Name", "G"},
      {{"template-item", "Pump.I", "--kind", "coil", "--address", "1"},
       {"--kind", "holding"},
       "Template1DataItemsRoot",
       "I",
       "DataKind",
       "4"},
      {{"parameters", "P"},
       {"--max-write-coils", "8"},
       "DeviceParameters",
       "P",
       "MaxWriteCoils",
       "8"},
      {{"conversion", "C", "--type", "none"},
       {"--clamp", "eu", "--eu-low", "1", "--eu-high", "2"},
       "Conversions",
       "C",
       "ClampingMode",
       "1"},
      {{"signal", "S", "--type", "random"},
       {"--type", "triangle"},
       "SimulationSignals",
       "S",
       "SignalType",
       "6"},
      {{"limit-alarm", "L"}, {"--hi", "50"}, "LimitAlarmDefinitions", "L", "HiEnabled", "-1"},
      {{"digital-alarm", "D"},
       {"--severity", "700"},
       "DigitalAlarmDefinitions",
       "D",
       "Severity",
       "700"},
  };
  // The value of `column` in the row of `table` named `name`; "" when there is no such row.
  auto value = [&](const std::string& table, const std::string& name, const std::string& column) {
    // Each call opens its own connection. Table and column go into the SQL text, the name is bound
    // as a parameter, and the cell comes back as SQLite's text, so 4800 reads as "4800".
    dbtest::Writer reader(m_Database);
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT [" + column + "] FROM [" + table + "] WHERE [Name] = ?";
    EXPECT_EQ(sqlite3_prepare_v2(reader.Get(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    std::string text;
    // No matching row leaves `text` empty, which is how the delete check below detects that the
    // row is gone.
    if (sqlite3_step(statement) == SQLITE_ROW) {
      text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return text;
  };
  for (const Case& c : cases) {
    const std::string& kind = c.add[0];
    std::vector<std::string> add = {"add"};
    add.insert(add.end(), c.add.begin(), c.add.end());
    Ok(add);
    // The change names the object by the path it was added under.
    std::vector<std::string> change = {"change", kind, c.add[1]};
    change.insert(change.end(), c.change.begin(), c.change.end());
    Ok(change);
    // `c.name` is the name after the change, so the rename case looks up "G".
    EXPECT_EQ(value(c.table, c.name, c.column), c.value) << Join(change);

    std::string path = c.add[1];
    // After --name, the last part of the path is replaced: "Pump.F" gives "Pump." plus "G". For a
    // path without a dot, rfind gives npos, and npos + 1 wraps to 0, so the whole name is
    // replaced.
    if (c.change[0] == "--name") path = path.substr(0, path.rfind('.') + 1) + c.change[1];
    EXPECT_EQ(Ok({"delete", kind, path}), "deleted " + kind + " " + path + "\n");
    // An empty ID means no row of that name is left.
    EXPECT_EQ(value(c.table, c.name, "ID"), "") << kind;
  }
}

}  // namespace
}  // namespace toolstest
