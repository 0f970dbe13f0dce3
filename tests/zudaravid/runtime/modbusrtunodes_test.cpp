// The driver's nodes: each kind of configuration row applied to its node column by column (with
// values that tell the columns apart), references looked up in the configuration, template
// instances following the rows, the port class items, and ports and devices leaving the Modbus
// scanner when they leave the tree or their rows change what the scanner holds.
#include "zudaravid/runtime/modbusrtunodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/trace/trace.h"
#include "runtimelib/opcaccessrights.h"
#include "runtimelib/opcquality.h"
#include "tests/zudaravid/runtime/modbusrtuconfigdb.h"
#include "tests/zudaravid/runtime/modbusrtutree.h"

namespace {

using zvtest::DescribeVariant;
using zvtest::ModbusDatabase;
using zvtest::RecordingScanner;
using zvtest::Row;

// Copies at most N-1 characters into a fixed-size record column and always ends it with a
// terminator, so text that is too long is cut short instead of running past the array.
template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
  // strncpy leaves the field unterminated when the text fills all N-1 characters, so the next line
  // writes the terminator.
  std::strncpy(field, text.c_str(), N - 1);
  field[N - 1] = '\0';
}

// The template instances below a branch, as "class:ID" in attach order.
std::vector<std::string> Instances(IOPCTKMemoryBranch* branch) {
  // Only branches are browsed. A child that does not answer as IOPCTKClassBranch is skipped, so
  // plain folders below a device never show up in the list.
  std::vector<ComPtr<IOPCTKMemoryNode>> children;
  EXPECT_EQ(branch->GetChildren(OPCTK_BROWSE_BRANCHES, &children), S_OK);
  std::vector<std::string> instances;
  for (const auto& child : children) {
    ComPtr<IOPCTKClassBranch> instance;
    if (FAILED(child.As(&instance))) continue;
    WString name;
    DWORD id = 0;
    (void)instance->GetClassName(&name);
    (void)instance->GetClassID(&id);
    // The results of GetClassName and GetClassID are ignored. A failed call leaves an empty name
    // or ID 0 and gives an entry such as ":0" rather than no entry.
    instances.push_back(WideToUtf8(name) + ":" + std::to_string(id));
  }
  return instances;
}

// Rows of the configuration-wide tables that the address-space rows refer to: conversion 1
// (linear), signal 2, digital alarm definition 3, limit alarm definition 4, parameter set 7.
void WriteReferencedRows(ModbusDatabase& db) {
  // All five rows go in with one Write and have distinct IDs (1, 2, 3, 4, 7). A lookup in the
  // wrong table therefore finds nothing. The limits 111 to 116 differ by column, so a swapped
  // column shows up as a wrong count in the device test.
  db.Write({Row{"Conversions",
                {{"ID", "1"}, {"Name", "'Scale'"}, {"ConversionType", "1"}, {"EULow", "0"},
                 {"EUHigh", "100"}, {"RawLow", "0"}, {"RawHigh", "1000"}}},
            Row{"SimulationSignals",
                {{"ID", "2"}, {"Name", "'Ramp'"}, {"SignalType", "3"}, {"Period", "10"}}},
            Row{"DigitalAlarmDefinitions", {{"ID", "3"}, {"Name", "'Trip'"}}},
            Row{"LimitAlarmDefinitions", {{"ID", "4"}, {"Name", "'Level'"}}},
            Row{"DeviceParameters",
                {{"ID", "7"}, {"MaxReadCoils", "111"}, {"MaxReadInputs", "112"},
                 {"MaxReadHoldingRegisters", "113"}, {"MaxReadInputRegisters", "114"},
                 {"MaxWriteCoils", "115"}, {"MaxWriteHoldingRegisters", "116"},
                 {"WordOrder", "-1"}}}});
}

// Each test gets a fresh database, already loaded with the referenced rows, plus its root branch
// and a row context built from both.
class ModbusNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteReferencedRows(db);
    // Load has to follow Write, or the configuration lookups done by ApplyRow would not find
    // conversion 1, signal 2, alarms 3 and 4 or parameter set 7.
    ASSERT_EQ(db.Load(), S_OK);
    ASSERT_EQ(db.as->GetRoot(root.ReleaseAndGetAddressOf()), S_OK);
    // ApplyRow resolves references through this context, so it must hold the same address space
    // and configuration as the fixture's database.
    context = {db.as.Get(), db.configuration.Get()};
  }

  // Creates a node and gives it the address space, but does not attach it. Each test decides where
  // the node goes in the tree and whether it goes there at all.
  template <class Node>
  ComPtr<Node> Make() {
    ComPtr<Node> node;
    EXPECT_EQ(CreateComObject(&node), S_OK);
    EXPECT_EQ(node->SetAddressSpace(db.as.Get()), S_OK);
    return node;
  }

  // The value a port class item reads through its tag, described.
  std::string ReadThroughTag(const WString& itemID, DWORD* rights, VARTYPE* type) {
    ComPtr<IOPCTKTag> tag;
    EXPECT_EQ(db.as->CreateTag(nullptr, itemID, u"", tag.ReleaseAndGetAddressOf()), S_OK);
    if (!tag) return "no tag";
    EXPECT_EQ(tag->GetAccessRights(0, rights), S_OK);
    EXPECT_EQ(tag->GetCanonicalType(type), S_OK);
    FILETIME stamp{};
    WORD quality = 0;
    ComVariant value;
    EXPECT_EQ(tag->ReadDevice(nullptr, 0, &stamp, &quality, value.GetAddress()), S_OK);
    EXPECT_EQ(quality, OPC_QUALITY_GOOD);
    return DescribeVariant(value.Get());
  }

  // Built before the other two members; SetUp fills root and context from it.
  ModbusDatabase db;
  ComPtr<IOPCTKMemoryBranch> root;
  CModbusRowContext context;
};

// Row 11, "Line1". DataBits, Parity, RtsControl and StopBits each carry a different high byte
// above the wanted low byte, so a node that kept more than the low byte, or read the wrong column,
// fails the test. For example 0x203 must become 3.
CPortsRecord PortRecord() {
  CPortsRecord row{};
  row.m_ID = 11;
  SetText(row.m_Name, "Line1");
  row.m_Sequence = 7;
  row.m_BranchFlag = -1;
  row.m_TransmissionMode = 0;
  SetText(row.m_PortName, "/dev/ttyS4");
  row.m_BaudRate = 19200;
  row.m_DataBits = 0x107;  // the low byte: 7
  row.m_CtsFlowControl = -1;
  row.m_ParityCheck = 0;
  row.m_Parity = 0x102;
  row.m_RtsControl = 0x203;
  row.m_StopBits = 0x302;
  return row;
}

// The port is added below the root so that its class items can be reached by item IDs of the form
// "Line1.<item>".
TEST_F(ModbusNodes, APortRowSetsEveryColumnAndThePortClassShowsItsLine) {
  auto port = Make<CZudaraVidPort>();
  ASSERT_EQ(port->ApplyRow(PortRecord(), context), S_OK);
  ASSERT_EQ(root->AddChild(port.Get()), S_OK);

  WString text;
  DWORD dword = 0;
  BYTE byte = 0;
  BOOL flag = FALSE;
  EXPECT_EQ(port->GetName(&text), S_OK);
  EXPECT_EQ(text, u"Line1");
  EXPECT_EQ(port->GetSequence(&dword), S_OK);
  EXPECT_EQ(dword, 7u);
  EXPECT_EQ(port->GetBranchFlag(&flag), S_OK);
  EXPECT_EQ(flag, -1);
  // The row ID is the record's m_ID, 11, and not its Sequence, 7.
  EXPECT_EQ(port->GetRowID(), 11);
  EXPECT_EQ(port->GetTransmissionMode(&dword), S_OK);
  // TransmissionMode 0 in the row maps to kTransmissionAscii.
  EXPECT_EQ(dword, kTransmissionAscii);
  EXPECT_EQ(port->GetPortName(&text), S_OK);
  EXPECT_EQ(text, u"/dev/ttyS4");
  EXPECT_EQ(port->GetBaudRate(&dword), S_OK);
  EXPECT_EQ(dword, 19200u);
  EXPECT_EQ(port->GetDataBits(&byte), S_OK);
  EXPECT_EQ(byte, 7);
  EXPECT_EQ(port->GetCtsFlowControl(&flag), S_OK);
  // CtsFlowControl -1 is checked only as non-FALSE, because the column's -1 may be kept as is or
  // turned into TRUE.
  EXPECT_NE(flag, FALSE);
  EXPECT_EQ(port->GetParityCheck(&flag), S_OK);
  EXPECT_EQ(flag, FALSE);
  EXPECT_EQ(port->GetParity(&byte), S_OK);
  EXPECT_EQ(byte, 2);
  EXPECT_EQ(port->GetRtsControl(&byte), S_OK);
  EXPECT_EQ(byte, 3);
  EXPECT_EQ(port->GetStopBits(&byte), S_OK);
  EXPECT_EQ(byte, 2);

  // The eight items of the port class, read only, in the types of the class.
  struct Case {
    const char16_t* name;
    VARTYPE type;
    const char* value;
  };
  // Each case gives the item name under the port, the canonical type the class declares and the
  // value expected through a tag. The values come from the port's own row: for example ByteSize 7
  // is the low byte of 0x107 as VT_I2.
  for (const Case& c : {Case{u"FileName", VT_BSTR, "VT_BSTR /dev/ttyS4"},
                        Case{u"BaudRate", VT_I4, "VT_I4 19200"},
                        Case{u"ByteSize", VT_I2, "VT_I2 7"},
                        Case{u"OutxCtsFlow", VT_BOOL, "VT_BOOL true"},
                        Case{u"ParityChecking", VT_BOOL, "VT_BOOL false"},
                        Case{u"ParityScheme", VT_I2, "VT_I2 2"},
                        Case{u"RtsControl", VT_I2, "VT_I2 3"},
                        Case{u"StopBits", VT_I2, "VT_I2 2"}}) {
    SCOPED_TRACE(WideToUtf8(c.name));
    // The rights start at 99, so an item that leaves the out-parameter untouched fails the
    // OPC_READABLE check.
    DWORD rights = 99;
    VARTYPE type = VT_EMPTY;
    EXPECT_EQ(ReadThroughTag(u"Line1." + WString(c.name), &rights, &type), c.value);
    // Rights are exactly OPC_READABLE: the class items cannot be written through a tag.
    EXPECT_EQ(rights, OPC_READABLE);
    EXPECT_EQ(type, c.type);
  }

  // The class is shared: a second port shows its own line.
  auto other = Make<CZudaraVidPort>();
  // The second port differs in ID, name and baud rate only, so each item must tell the two lines
  // apart by its own port.
  CPortsRecord row = PortRecord();
  row.m_ID = 12;
  SetText(row.m_Name, "Line2");
  row.m_BaudRate = 38400;
  ASSERT_EQ(other->ApplyRow(row, context), S_OK);
  ASSERT_EQ(root->AddChild(other.Get()), S_OK);
  DWORD rights = 0;
  VARTYPE type = VT_EMPTY;
  EXPECT_EQ(ReadThroughTag(u"Line2.BaudRate", &rights, &type), "VT_I4 38400");
  // Line1 still reads 19200 after Line2 joined, so a shared class does not keep the last port's
  // values.
  EXPECT_EQ(ReadThroughTag(u"Line1.BaudRate", &rights, &type), "VT_I4 19200");

  // Applying the row again does not attach the class twice.
  ASSERT_EQ(port->ApplyRow(PortRecord(), context), S_OK);
  // After the second ApplyRow the port still carries exactly one class instance, the same single
  // entry as before.
  EXPECT_EQ(Instances(port.Get()), (std::vector<std::string>{":2147483646"}));
}

// Device 21 on port 11, using parameter set 7. StationAddress and both gaps carry extra high bits.
// UseTemplate1 is -1, so template root 5 is attached. UseTemplate2 is 1, which does not count as
// yes, so root 6 is not attached. TemplateBaseAddress 0x10064 must become 100, its low 16 bits.
CDevicesRecord DeviceRecord() {
  CDevicesRecord row{};
  row.m_ID = 21;
  row.m_PortID = 11;
  SetText(row.m_Name, "Meter");
  row.m_Sequence = 8;
  row.m_BranchFlag = 0;
  row.m_StationAddress = 0x1F5;  // the low byte: 245
  row.m_DeviceType = 0;
  row.m_ParameterSetID = 7;
  row.m_ParameterSetIDStatus = DBSTATUS_S_OK;
  row.m_ResponseTimeout = 901;
  row.m_WriteTimeout = 902;
  row.m_TimeoutsToSuspend = 903;
  row.m_SuspendPeriod = 904;
  row.m_MaxBitGap = 0x10021;  // the low 16 bits: 0x21
  row.m_MaxRegisterGap = 0x20022;
  row.m_UseTemplate1 = -1;
  row.m_Template1RootID = 5;
  row.m_UseTemplate2 = 1;  // only −1 is yes
  row.m_Template2RootID = 6;
  row.m_TemplateBaseAddress = 0x10064;
  return row;
}

// The device goes below the port, as it would in the tree a loaded configuration builds.
TEST_F(ModbusNodes, ADeviceRowSetsEveryColumnAndFollowsItsTemplates) {
  auto port = Make<CZudaraVidPort>();
  ASSERT_EQ(port->ApplyRow(PortRecord(), context), S_OK);
  ASSERT_EQ(root->AddChild(port.Get()), S_OK);
  auto device = Make<CZudaraVidDevice>();
  ASSERT_EQ(device->ApplyRow(DeviceRecord(), context), S_OK);
  ASSERT_EQ(port->AddChild(device.Get()), S_OK);

  WString name;
  DWORD dword = 0;
  BYTE byte = 0;
  BOOL flag = TRUE;
  WORD count = 0, gap = 0, block = 0;
  EXPECT_EQ(device->GetName(&name), S_OK);
  EXPECT_EQ(name, u"Meter");
  EXPECT_EQ(device->GetSequence(&dword), S_OK);
  EXPECT_EQ(dword, 8u);
  EXPECT_EQ(device->GetBranchFlag(&flag), S_OK);
  EXPECT_EQ(flag, FALSE);
  EXPECT_EQ(device->GetStationAddress(&byte), S_OK);
  EXPECT_EQ(byte, 245);
  EXPECT_EQ(device->GetResponseTimeout(&dword), S_OK);
  EXPECT_EQ(dword, 901u);
  EXPECT_EQ(device->GetWriteTimeout(&dword), S_OK);
  EXPECT_EQ(dword, 902u);
  EXPECT_EQ(device->GetTimeoutsToSuspend(&dword), S_OK);
  EXPECT_EQ(dword, 903u);
  EXPECT_EQ(device->GetSuspendPeriod(&dword), S_OK);
  EXPECT_EQ(dword, 904u);
  // Type 0: the limits of parameter set 7, and its word order flag.
  EXPECT_EQ(device->GetReadLimits(kCoils, &count, &gap, &block), S_OK);
  EXPECT_EQ(count, 111);
  EXPECT_EQ(gap, 0x21);
  // Input registers use MaxRegisterGap instead of MaxBitGap: 0x22 from 0x20022, with count 114
  // from the set.
  EXPECT_EQ(device->GetReadLimits(kInputRegisters, &count, &gap, &block), S_OK);
  EXPECT_EQ(count, 114);
  EXPECT_EQ(gap, 0x22);
  EXPECT_EQ(device->GetWriteLimits(kHoldingRegisters, &count, &block), S_OK);
  EXPECT_EQ(count, 116);
  EXPECT_EQ(device->GetParameterFlag1(&flag), S_OK);
  // Parameter set 7 has WordOrder -1, which this flag reports as set.
  EXPECT_NE(flag, FALSE);
  WORD base = 0;
  EXPECT_EQ(device->GetTemplateParameter(&base), S_OK);
  EXPECT_EQ(base, 100);
  // Only template 1 is attached, with its class name and root ID 5, because UseTemplate2 is 1 and
  // not -1.
  EXPECT_EQ(Instances(device.Get()), (std::vector<std::string>{"Template1FoldersRoot:5"}));

  // Applied again: no parameter set (the walked profile of type 0), template 1 no longer named,
  // template 2 named now.
  CDevicesRecord row = DeviceRecord();
  // A NULL status with ID 0 means no parameter set, so the limits fall back to the built-in table.
  row.m_ParameterSetID = 0;
  row.m_ParameterSetIDStatus = DBSTATUS_S_ISNULL;
  row.m_UseTemplate1 = 0;
  row.m_UseTemplate2 = -1;
  ASSERT_EQ(device->ApplyRow(row, context), S_OK);
  EXPECT_EQ(device->GetReadLimits(kCoils, &count, &gap, &block), S_OK);
  EXPECT_EQ(count, 64) << "the last row of the built-in table";
  EXPECT_EQ(device->GetParameterFlag1(&flag), S_OK);
  EXPECT_EQ(flag, FALSE);
  // Applying the row again detaches the template 1 instance and attaches template 2, instead of
  // adding to the list.
  EXPECT_EQ(Instances(device.Get()), (std::vector<std::string>{"Template2FoldersRoot:6"}));

  // A parameter set ID that names no loaded set leaves the reference empty.
  row.m_ParameterSetID = 99;
  row.m_ParameterSetIDStatus = DBSTATUS_S_OK;
  ASSERT_EQ(device->ApplyRow(row, context), S_OK);
  EXPECT_EQ(device->GetReadLimits(kCoils, &count, &gap, &block), S_OK);
  EXPECT_EQ(count, 64);
}

// A NULL Template1RootID stops template 1 even though UseTemplate1 is -1. Template 2 has both its
// flag and a valid ID, so it alone is attached. The folder is never put into the tree, yet it
// still gets its instance.
TEST_F(ModbusNodes, AFolderRowWithNullReferencesHasNoTemplate) {
  CFoldersRecord row{};
  row.m_ID = 31;
  row.m_DeviceID = 21;
  row.m_ParentFolderIDStatus = DBSTATUS_S_ISNULL;
  SetText(row.m_Name, "Block");
  row.m_Sequence = 9;
  row.m_BranchFlag = -1;
  row.m_UseTemplate1 = -1;  // yes, but the root ID is NULL
  row.m_Template1RootIDStatus = DBSTATUS_S_ISNULL;
  row.m_UseTemplate2 = -1;
  row.m_Template2RootID = 6;
  row.m_Template2RootIDStatus = DBSTATUS_S_OK;
  row.m_TemplateBaseAddress = 0x30200;  // the low 16 bits: 0x200
  auto folder = Make<CModbusOPCFolder>();
  ASSERT_EQ(folder->ApplyRow(row, context), S_OK);

  WString name;
  DWORD sequence = 0;
  BOOL flag = FALSE;
  WORD base = 0;
  EXPECT_EQ(folder->GetName(&name), S_OK);
  EXPECT_EQ(name, u"Block");
  EXPECT_EQ(folder->GetSequence(&sequence), S_OK);
  EXPECT_EQ(sequence, 9u);
  EXPECT_EQ(folder->GetBranchFlag(&flag), S_OK);
  EXPECT_EQ(flag, -1);
  EXPECT_EQ(folder->GetTemplateParameter(&base), S_OK);
  EXPECT_EQ(base, 0x200);
  EXPECT_EQ(Instances(folder.Get()), (std::vector<std::string>{"Template2FoldersRoot:6"}));
}

// Template roots and template folders take only name, sequence and (for folders) the branch flag
// from their rows. The root also keeps its row ID.
TEST_F(ModbusNodes, TemplateRowsSetNameSequenceAndFlag) {
  CTemplateRootsRecord rootRow{};
  rootRow.m_ID = 5;
  SetText(rootRow.m_Name, "Pump");
  rootRow.m_Sequence = 3;
  auto templateRoot = Make<CModbusOPCClassBranchRoot>();
  ASSERT_EQ(templateRoot->ApplyRow(rootRow, context), S_OK);
  CTemplateFoldersRecord folderRow{};
  folderRow.m_ID = 51;
  folderRow.m_TemplateRootID = 5;
  SetText(folderRow.m_Name, "Motor");
  folderRow.m_Sequence = 4;
  folderRow.m_BranchFlag = -1;
  auto folder = Make<CModbusOPCClassBranchFolder>();
  ASSERT_EQ(folder->ApplyRow(folderRow, context), S_OK);

  WString name;
  DWORD sequence = 0;
  BOOL flag = FALSE;
  EXPECT_EQ(templateRoot->GetName(&name), S_OK);
  EXPECT_EQ(name, u"Pump");
  EXPECT_EQ(templateRoot->GetSequence(&sequence), S_OK);
  EXPECT_EQ(sequence, 3u);
  EXPECT_EQ(templateRoot->GetRowID(), 5);
  EXPECT_EQ(folder->GetName(&name), S_OK);
  EXPECT_EQ(name, u"Motor");
  EXPECT_EQ(folder->GetSequence(&sequence), S_OK);
  EXPECT_EQ(sequence, 4u);
  EXPECT_EQ(folder->GetBranchFlag(&flag), S_OK);
  EXPECT_EQ(flag, -1);
}

// Data item 41 below device 21 with no references: all four reference IDs are NULL. Holding
// registers at address 0x10005, of which only the low 16 bits, 5, count, and data type code 3.
CDataItemsRecord ItemRecord() {
  CDataItemsRecord row{};
  row.m_ID = 41;
  row.m_ParentID = 21;
  SetText(row.m_Name, "Flow");
  row.m_Sequence = 12;
  row.m_SimulationSignalIDStatus = DBSTATUS_S_ISNULL;
  row.m_ConversionIDStatus = DBSTATUS_S_ISNULL;
  row.m_DigitalAlarmDefinitionIDStatus = DBSTATUS_S_ISNULL;
  row.m_LimitAlarmDefinitionIDStatus = DBSTATUS_S_ISNULL;
  row.m_DataKind = kHoldingRegisters;
  row.m_Address = 0x10005;  // the low 16 bits: 5
  row.m_DataTypeCode = 3;
  return row;
}

TEST_F(ModbusNodes, ADataItemRowSetsEveryColumn) {
  CDataItemsRecord row = ItemRecord();
  row.m_ArrayFlag = -1;
  row.m_ArrayDimension1 = 77;
  row.m_ArrayElementCount = 0x1000A;  // the low 16 bits: 10 elements
  row.m_DataTypeCode = 10;             // 32-bit floats: 20 registers
  row.m_BitField = 0;
  // BitOffset and BitCount give encoding options 1 and 2 from their low bytes, 4 and 3. Their high
  // bytes differ so that a swap is caught.
  row.m_BitOffset = 0x104;  // low bytes: 4 and 3
  row.m_BitCount = 0x203;
  // DataLength is kept as a 16-bit word: 0x10002 gives 2.
  row.m_DataLength = 0x10002;
  row.m_InitialValueFlag = -1;
  // The initial value is array text. With array flag -1 and type code 10 it turns into a float
  // array of three elements.
  SetText(row.m_InitialValue, "[1.5, 2, 3]");
  row.m_SimulationFlag = -1;
  row.m_SimulationSignalID = 2;
  row.m_SimulationSignalIDStatus = DBSTATUS_S_OK;
  row.m_ItemFlag = -1;
  SetText(row.m_ItemText, "kept");
  row.m_DigitalAlarmDefinitionID = 3;
  row.m_DigitalAlarmDefinitionIDStatus = DBSTATUS_S_OK;
  row.m_LimitAlarmDefinitionID = 4;
  row.m_LimitAlarmDefinitionIDStatus = DBSTATUS_S_OK;
  auto item = Make<CZudaraVidDataItem>();
  ASSERT_EQ(item->ApplyRow(row, context), S_OK);

  WString name;
  DWORD dword = 0;
  WORD word = 0;
  BYTE byte = 0;
  BOOL flag = FALSE;
  VARTYPE type = VT_EMPTY;
  EXPECT_EQ(item->GetName(&name), S_OK);
  EXPECT_EQ(name, u"Flow");
  EXPECT_EQ(item->GetSequence(&dword), S_OK);
  EXPECT_EQ(dword, 12u);
  EXPECT_EQ(item->GetDataKind(&dword), S_OK);
  EXPECT_EQ(dword, kHoldingRegisters);
  EXPECT_EQ(item->GetAddress(&word), S_OK);
  EXPECT_EQ(word, 5);
  EXPECT_EQ(item->GetDataTypeCode(&dword), S_OK);
  EXPECT_EQ(dword, 10u);
  EXPECT_EQ(item->GetDataLength(&word), S_OK);
  EXPECT_EQ(word, 2);
  EXPECT_EQ(item->GetEncodingOption1(&byte), S_OK);
  EXPECT_EQ(byte, 4);
  EXPECT_EQ(item->GetEncodingOption2(&byte), S_OK);
  EXPECT_EQ(byte, 3);
  EXPECT_EQ(item->GetAddressCount(&word), S_OK);
  // The address count is elements times registers per element: 10 elements of a 32-bit float at 2
  // registers each give 20.
  EXPECT_EQ(word, 20);
  // ArrayDimension1 is kept in the settings as given (77), apart from the element count that sizes
  // the item.
  EXPECT_EQ(item->GetSettings().m_ArrayDimension1, 77);
  EXPECT_EQ(item->GetCanonicalDataType(&type), S_OK);
  // Type code 10 with the array flag gives VT_ARRAY | VT_R4 because ConversionIDStatus is still
  // NULL. A conversion that applies would change the type.
  EXPECT_EQ(type, VT_ARRAY | VT_R4);
  DWORD rights = 0;
  EXPECT_EQ(item->GetAccessRights(&rights), S_OK);
  // Holding registers without a bit field can be read and written.
  EXPECT_EQ(rights, OPC_READABLE | OPC_WRITEABLE);

  ComVariant value;
  EXPECT_EQ(item->GetInitialValueFlag(&flag), S_OK);
  EXPECT_NE(flag, FALSE);
  EXPECT_EQ(item->GetValue(value.GetAddress()), S_OK);
  EXPECT_EQ(DescribeVariant(value.Get()), "VT_ARRAY|VT_R4 [0] 1.5,2,3");

  ComPtr<IOPCTKSignal> signal;
  // Signal 2 is found, and SimulationFlag -1 is reported as on.
  EXPECT_EQ(item->GetSimulation(signal.ReleaseAndGetAddressOf(), &flag), S_OK);
  EXPECT_TRUE(signal);
  EXPECT_NE(flag, FALSE);
  ComPtr<IOPCTKConversion> conversion;
  EXPECT_EQ(item->GetConversion(conversion.ReleaseAndGetAddressOf(), &flag), S_OK);
  // ItemRecord left the conversion ID NULL, so no conversion is attached even though the signal
  // and alarms are.
  EXPECT_FALSE(conversion);
  ComPtr<IUnknown> definition;
  ComPtr<IOPCTKDigitalAlarmDefinition> digital;
  ASSERT_EQ(db.configuration->GetDigitalAlarmDefinition(3, digital.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(item->GetDigitalAlarmDefinition(definition.ReleaseAndGetAddressOf()), S_OK);
  // The item holds the very definition object the configuration hands out for ID 3, checked by
  // identity and not by value.
  EXPECT_TRUE(IsSameObject(definition.Get(), digital.Get()));
  ComPtr<IOPCTKLimitAlarmDefinition> limit;
  ASSERT_EQ(db.configuration->GetLimitAlarmDefinition(4, limit.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(item->GetLimitAlarmDefinition(definition.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(IsSameObject(definition.Get(), limit.Get()));
  EXPECT_NE(item->GetItemFlag(), FALSE);
  EXPECT_EQ(item->GetItemText(), u"kept");
}

// Rights depend on the data kind and on the bit field. Coils stay writable even as a bit field.
// Holding registers with a bit field drop to read only. Discrete inputs and input registers are
// read only. The unknown kind 2 gets no rights at all.
TEST_F(ModbusNodes, AccessRightsComeFromTheKindAndTheBitField) {
  struct Case {
    LONG kind;
    BOOL bitField;
    LONG code;
    DWORD rights;
  };
  for (const Case& c : {Case{kCoils, FALSE, 1, OPC_READABLE | OPC_WRITEABLE},
                        Case{kCoils, -1, 1, OPC_READABLE | OPC_WRITEABLE},
                        Case{kDiscreteInputs, FALSE, 1, OPC_READABLE},
                        Case{kInputRegisters, FALSE, 3, OPC_READABLE},
                        Case{kHoldingRegisters, FALSE, 3, OPC_READABLE | OPC_WRITEABLE},
                        Case{kHoldingRegisters, -1, 7, OPC_READABLE},
                        Case{2, FALSE, 3, 0}}) {
    // The trace names the kind and marks bit-field cases, because kinds repeat across cases.
    SCOPED_TRACE(std::to_string(c.kind) + (c.bitField ? " bit field" : ""));
    CDataItemsRecord row = ItemRecord();
    row.m_DataKind = c.kind;
    row.m_BitField = c.bitField;
    // BitCount 1 and a type code each kind accepts (1 for bit kinds, 3 or 7 for registers), so
    // only kind and bit field vary.
    row.m_BitCount = 1;
    row.m_DataTypeCode = c.code;
    auto item = Make<CZudaraVidDataItem>();
    ASSERT_EQ(item->ApplyRow(row, context), S_OK);
    // Starting at 99 catches an item that returns S_OK without writing the rights.
    DWORD rights = 99;
    EXPECT_EQ(item->GetAccessRights(&rights), S_OK);
    EXPECT_EQ(rights, c.rights);
  }
}

// ID 1 is found. ID 0 with status OK, a NULL ID and the unknown ID 99 all leave every reference
// empty without failing ApplyRow.
TEST_F(ModbusNodes, ReferencesAreLookedUpAndNullZeroOrUnknownLeaveThemEmpty) {
  struct Case {
    LONG id;
    DBSTATUS status;
    bool found;
  };
  for (const Case& c : {Case{1, DBSTATUS_S_OK, true}, Case{0, DBSTATUS_S_OK, false},
                        Case{0, DBSTATUS_S_ISNULL, false}, Case{99, DBSTATUS_S_OK, false}}) {
    SCOPED_TRACE(std::to_string(c.id) + (c.status == DBSTATUS_S_ISNULL ? " NULL" : ""));
    CDataItemsRecord row = ItemRecord();
    row.m_ConversionFlag = -1;
    row.m_ConversionID = c.id;
    row.m_ConversionIDStatus = c.status;
    row.m_SimulationFlag = 0;
    // When the case uses ID 1, the signal and digital alarm use their own existing IDs, 2 and 3.
    // In every other case they use the same missing or NULL ID as the conversion.
    row.m_SimulationSignalID = c.id == 1 ? 2 : c.id;
    row.m_SimulationSignalIDStatus = c.status;
    row.m_DigitalAlarmDefinitionID = c.id == 1 ? 3 : c.id;
    row.m_DigitalAlarmDefinitionIDStatus = c.status;
    auto item = Make<CModbusOPCClassBranch2DataItem>();
    ASSERT_EQ(item->ApplyRow(row, context), S_OK);
    ComPtr<IOPCTKConversion> conversion;
    BOOL apply = FALSE;
    EXPECT_EQ(item->GetConversion(conversion.ReleaseAndGetAddressOf(), &apply), S_OK);
    EXPECT_EQ(static_cast<bool>(conversion), c.found);
    // The apply flag follows ConversionFlag -1 even when no conversion was found.
    EXPECT_NE(apply, FALSE);
    ComPtr<IOPCTKSignal> signal;
    BOOL simulated = TRUE;
    EXPECT_EQ(item->GetSimulation(signal.ReleaseAndGetAddressOf(), &simulated), S_OK);
    EXPECT_EQ(static_cast<bool>(signal), c.found);
    // SimulationFlag 0 reports simulation off even when signal 2 was found.
    EXPECT_EQ(simulated, FALSE);
    ComPtr<IUnknown> definition;
    EXPECT_EQ(item->GetDigitalAlarmDefinition(definition.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(static_cast<bool>(definition), c.found);
    // A conversion that applies makes the values doubles.
    VARTYPE type = VT_EMPTY;
    EXPECT_EQ(item->GetCanonicalDataType(&type), S_OK);
    // With type code 3 the item is VT_I2. A conversion that was found makes it VT_R8. A conversion
    // flag whose ID found nothing leaves VT_I2.
    EXPECT_EQ(type, c.found ? VT_R8 : VT_I2);
  }
}

// A type that does not fit the kind and an initial value that does not convert are each traced
// once. ApplyRow still returns S_OK and keeps the item.
TEST_F(ModbusNodes, AnItemWhoseTypeOrInitialValueDoesNotFitIsTracedAndKept) {
  CDataItemsRecord row = ItemRecord();
  row.m_DataKind = kCoils;
  row.m_DataTypeCode = 3;  // a coil holds Booleans only
  auto item = Make<CZudaraVidDataItem>();
  {
    // The capture lives only in this block, so the count covers the first ApplyRow alone.
    TraceCapture trace;
    ASSERT_EQ(item->ApplyRow(row, context), S_OK);
    EXPECT_EQ(trace.Count("Data item 41 \"Flow\": data type 3 does not fit data kind 0."), 1u);
  }
  WString name;
  EXPECT_EQ(item->GetName(&name), S_OK);
  EXPECT_EQ(name, u"Flow");

  // The row is reset, so the coil mismatch is gone and the next trace comes only from the initial
  // value. The same item is reused to show a later row replaces the earlier state.
  row = ItemRecord();
  SetText(row.m_InitialValue, "twelve");
  TraceCapture trace;
  ASSERT_EQ(item->ApplyRow(row, context), S_OK);
  EXPECT_EQ(trace.Count("Data item 41 \"Flow\": initial value \"twelve\" does not convert."), 1u);
  ComVariant value;
  EXPECT_EQ(item->GetValue(value.GetAddress()), S_OK);
  // A value that does not convert leaves the item's value empty rather than zero.
  EXPECT_EQ(value.Type(), VT_EMPTY);
  // The same item with the text "-12" converts under type code 3 to VT_I2, replacing the empty
  // value.
  SetText(row.m_InitialValue, "-12");
  ASSERT_EQ(item->ApplyRow(row, context), S_OK);
  EXPECT_EQ(item->GetValue(value.GetAddress()), S_OK);
  EXPECT_EQ(DescribeVariant(value.Get()), "VT_I2 -12");
}

// The scanner only hears about changes to what it holds: a changed line setting, a changed
// suspension rule, or a node leaving the tree.
TEST_F(ModbusNodes, PortsAndDevicesLeaveTheScannerWithTheirRowsAndTheTree) {
  ComPtr<RecordingScanner> scanner;
  ASSERT_EQ(CreateComObject(&scanner), S_OK);
  // The scanner is initialized with the component and also stored in it, which makes the two hold
  // each other. Release clears the component's side when the test ends, even when an ASSERT
  // returns early.
  ASSERT_EQ(scanner->Initialize(db.component.Get()), S_OK);
  db.component->scanner = scanner;
  struct Release {  // the scanner and the component hold each other until then
    ModbusDatabase& db;
    ~Release() { db.component->scanner = nullptr; }
  } release{db};

  auto port = Make<CZudaraVidPort>();
  ASSERT_EQ(port->ApplyRow(PortRecord(), context), S_OK);
  ASSERT_EQ(root->AddChild(port.Get()), S_OK);
  auto device = Make<CZudaraVidDevice>();
  ASSERT_EQ(device->ApplyRow(DeviceRecord(), context), S_OK);
  ASSERT_EQ(port->AddChild(device.Get()), S_OK);
  EXPECT_TRUE(scanner->Calls().empty()) << "nodes entering the tree need no announcement";

  // The same rows again change nothing the scanner holds.
  ASSERT_EQ(port->ApplyRow(PortRecord(), context), S_OK);
  ASSERT_EQ(device->ApplyRow(DeviceRecord(), context), S_OK);
  EXPECT_TRUE(scanner->Calls().empty());
  // Another line setting closes the port; another suspension rule releases the state; a
  // timeout that the state does not keep changes nothing.
  CPortsRecord portRow = PortRecord();
  // A new baud rate is a different line setting, so the port is closed.
  portRow.m_BaudRate = 9600;
  ASSERT_EQ(port->ApplyRow(portRow, context), S_OK);
  CDevicesRecord deviceRow = DeviceRecord();
  // ResponseTimeout 5 changes nothing the scanner holds. Only the next change, SuspendPeriod 5,
  // releases the device's state.
  deviceRow.m_ResponseTimeout = 5;
  ASSERT_EQ(device->ApplyRow(deviceRow, context), S_OK);
  deviceRow.m_SuspendPeriod = 5;
  ASSERT_EQ(device->ApplyRow(deviceRow, context), S_OK);
  // Exactly two calls, in this order: one from the port's row and one from the device's second
  // row.
  EXPECT_EQ(scanner->Calls(), (std::vector<std::string>{"close Line1", "release Meter"}));

  // A port leaving the tree closes itself and releases its devices; a device alone releases
  // its state.
  scanner->Clear();
  // Removing the port closes it and then releases the device below it.
  ASSERT_EQ(root->RemoveChild(port.Get()), S_OK);
  EXPECT_EQ(scanner->Calls(), (std::vector<std::string>{"close Line1", "release Meter"}));
  scanner->Clear();
  // The port is added back before the device is removed. Re-adding causes no call, so only the
  // device's own release is recorded.
  ASSERT_EQ(root->AddChild(port.Get()), S_OK);
  ASSERT_EQ(port->RemoveChild(device.Get()), S_OK);
  EXPECT_EQ(scanner->Calls(), (std::vector<std::string>{"release Meter"}));

  // Without a configuration to reach the scanner through, the notification fails (traced);
  // the node leaves the tree all the same.
  scanner->Clear();
  // With no configuration on the address space there is no path to the scanner, so the removal
  // below cannot notify it.
  ASSERT_EQ(db.as->SetConfiguration(nullptr), S_OK);
  {
    TraceCapture trace;
    // RemoveChild still returns S_OK: the failed notification is traced and does not stop the port
    // from leaving.
    EXPECT_EQ(root->RemoveChild(port.Get()), S_OK);
    EXPECT_EQ(trace.Count("COPCMemoryBranch: attach notification of \"Line1\" failed (removal 1)"),
              1u);
  }
  // No call reached the scanner, because the notification failed before it.
  EXPECT_TRUE(scanner->Calls().empty());
  // The configuration is put back on the address space before the test ends.
  ASSERT_EQ(db.as->SetConfiguration(db.configuration.Get()), S_OK);
}

}  // namespace
