/*
 * Tests the Modbus settings objects: how a device resolves its profile from built-in tables or an
 * attached parameter set, the read and write limits that profile yields, the property getters of
 * ports, devices and folders, how a data item turns its data type code into a variant type and
 * address counts, and the access rights for each kind. Template classes are instantiated over the
 * bare node bases below, so each object is tested without an address space. A device must have its
 * settings and parameter set stored before ResolveProfile is called. GetProfile and the limit
 * getters then report what the most recent resolution stored, and a later resolution can change
 * that even while other threads are reading.
 */
#include "zudaravid/runtime/modbusrtusettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/assert.h"
#include "runtimelib/opcaccessrights.h"

namespace {

// Node bases standing in for the address space's nodes: identity and reference count only, and
// for data items the leaf's type fields.
class CPlainNode : public ComObject<IUnknown> {};

// Records the two types a data item writes through its leaf so tests can inspect them; both start
// at VT_EMPTY, which tells a type never written apart from a written one.
class CPlainLeaf : public ComObject<IUnknown> {
 public:
  // Always returns S_OK, so a failure of SetDataType in these tests cannot come from the leaf.
  HRESULT SetCanonicalDataType(VARTYPE type) {
    m_CanonicalType = type;
    return S_OK;
  }
  HRESULT SetRequestedDataType(VARTYPE type) {
    m_RequestedType = type;
    return S_OK;
  }
  VARTYPE m_CanonicalType = VT_EMPTY;
  VARTYPE m_RequestedType = VT_EMPTY;
};

using CTestPort = CZudaraVidPortT<CPlainNode>;
using CTestDevice = CZudaraVidDeviceT<CPlainNode>;
using CTestFolder = CModbusOPCFolderT<CPlainNode>;
using CTestDataItem = CZudaraVidDataItemT<CPlainLeaf>;
using CTestBranch2DataItem = CModbusOPCClassBranch2DataItemT<CPlainLeaf>;

// Built from the profile tables as documented, independently of the implementation's tables.
DeviceLimitsRecord Limits(std::initializer_list<DWORD> values) {
  // Fills the record from index 0 in the order given; a row with the wrong number of values is
  // reported by the EXPECT and does not stop the test.
  DeviceLimitsRecord record{};
  EXPECT_EQ(values.size(), kDeviceLimitCount);
  std::copy(values.begin(), values.end(), record.begin());
  return record;
}

// Index 0 holds the key that identifies the profile, each listed index gets `value`, and every
// other index stays 0; Flags(7, {1, 2, 3, 5}) gives 7, 1, 1, 1, 0, 1 and zeros after that.
FunctionFlagsRecord Flags(DWORD key, std::initializer_list<size_t> setFlags, DWORD value = 1) {
  FunctionFlagsRecord record{};
  record[0] = key;
  for (size_t flag : setFlags) record[flag] = value;
  return record;
}

// Indices 1 to 19 set, 20 and 21 clear: the flag pattern expected for profiles 1 to 5.
const std::initializer_list<size_t> kFlags1To19 = {1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                                   11, 12, 13, 14, 15, 16, 17, 18, 19};

// A parameter set whose every value differs from the built-in profiles.
const DeviceLimitsRecord kSetLimits =
    Limits({0, 11, 12, 13, 14, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 19, 20, 7, 8, 0});
// The flags use 0xFFFFFFFF instead of 1, so the comparisons also check that a set's values come
// through unchanged. The key is 0, the same as the device type that selects a parameter set.
const FunctionFlagsRecord kSetFlags = Flags(0, {1, 4, 21}, 0xFFFFFFFF);

// Each setter is checked with EXPECT, so a failing setter is reported but the set is still
// returned to the caller.
ComPtr<CZudaraVidDeviceParameters> MakeParameterSet(const DeviceLimitsRecord& limits,
                                                    const FunctionFlagsRecord& flags, BOOL flag1,
                                                    BOOL flag2) {
  ComPtr<CZudaraVidDeviceParameters> set;
  EXPECT_EQ(CreateComObject(&set), S_OK);
  EXPECT_EQ(set->SetLimits(limits.data()), S_OK);
  EXPECT_EQ(set->SetFunctionFlags(flags.data()), S_OK);
  EXPECT_EQ(set->SetFlag1(flag1), S_OK);
  EXPECT_EQ(set->SetFlag2(flag2), S_OK);
  return set;
}

// Only stores the row and the set, which may be null; callers must run ResolveProfile before they
// read a profile or a limit.
ComPtr<CTestDevice> MakeDevice(const CZudaraVidDeviceSettings& settings,
                               IZudaraVidDeviceParameters* parameters) {
  ComPtr<CTestDevice> device;
  EXPECT_EQ(CreateComObject(&device), S_OK);
  device->SetSettings(settings);
  device->SetParameters(parameters);
  return device;
}

// ---------------------------------------------------------------------------------------------
// Profile resolution.

TEST(ModbusDeviceProfile, ResolutionWalksTheBuiltInTables) {
  // Key 8's records are named because many cases expect them: types 9 to 11 take key 8's flags,
  // and type 12 and type 0 without a set keep both of its records.
  const FunctionFlagsRecord flagsKey8 = Flags(8, {});
  const DeviceLimitsRecord limitsKey8 = Limits({8, 64, 64, 32, 4, 0, 0, 0, 0, 64, 32, 0, 0, 0});
  struct Case {
    const char* name;
    DWORD deviceType;
    bool withSet;
    HRESULT hr;
    DeviceLimitsRecord limits;
    FunctionFlagsRecord flags;
    BOOL flag1, flag2;
  };
  // A type with a row gets that row. Types 9, 10 and 11 have a limits row but no flags row, so
  // they keep key 8's flags. Type 12 has no row at all and keeps key 8's limits and flags. Type 0
  // without a set returns S_FALSE with the same key 8 values. Type 0 with a set takes its limits,
  // flags and both flags unchanged, including flag2 = -1. Type 4 ignores a set that it is given.
  const Case cases[] = {
      {"type 1", 1, false, S_OK, Limits({1, 800, 800, 100, 100, 0, 0, 1, 1, 800, 100, 0, 0, 0}),
       Flags(1, kFlags1To19), FALSE, FALSE},
      {"type 2", 2, false, S_OK, Limits({2, 800, 800, 100, 100, 0, 0, 1, 1, 800, 100, 0, 0, 0}),
       Flags(2, kFlags1To19), FALSE, FALSE},
      {"type 3", 3, false, S_OK, Limits({3, 512, 512, 254, 254, 1, 1, 0, 0, 800, 60, 0, 0, 0}),
       Flags(3, kFlags1To19), FALSE, FALSE},
      {"type 4 ignores its set", 4, true, S_OK,
       Limits({4, 2000, 2000, 125, 125, 0, 0, 1, 1, 800, 100, 0xFFFFFFFF, 0, 0}),
       Flags(4, kFlags1To19), FALSE, FALSE},
      {"type 5", 5, false, S_OK,
       Limits({5, 2000, 2000, 125, 125, 0, 0, 1, 1, 800, 100, 0xFFFFFFFF, 32, 0}),
       Flags(5, kFlags1To19), FALSE, FALSE},
      {"type 6 (walked after 7)", 6, false, S_OK,
       Limits({6, 2000, 2000, 125, 125, 0, 0, 0, 0, 800, 100, 256, 0, 0}),
       Flags(6, {1, 2, 3, 5, 20, 21}), FALSE, FALSE},
      {"type 7", 7, false, S_OK, Limits({7, 64, 64, 32, 4, 0, 0, 0, 0, 64, 32, 0, 0, 0}),
       Flags(7, {1, 2, 3, 5}), FALSE, FALSE},
      {"type 8 (last real row)", 8, false, S_OK, limitsKey8, flagsKey8, FALSE, FALSE},
      {"type 9 takes the flags of key 8", 9, false, S_OK,
       Limits({9, 2000, 2000, 125, 125, 0, 0, 0, 0, 800, 100, 256, 0, 0}), flagsKey8, FALSE, FALSE},
      {"type 10", 10, false, S_OK,
       Limits({10, 2000, 2000, 125, 125, 0, 0, 0, 0, 800, 100, 256, 0, 0}), flagsKey8, FALSE,
       FALSE},
      {"type 11 has blocks of 100", 11, false, S_OK,
       Limits({11, 99, 99, 32, 32, 0, 0, 0, 0, 99, 32, 0, 0, 100}), flagsKey8, FALSE, FALSE},
      {"type 12 without a row keeps the last rows", 12, false, S_OK, limitsKey8, flagsKey8, FALSE,
       FALSE},
      {"type 0 without a set", 0, false, S_FALSE, limitsKey8, flagsKey8, FALSE, FALSE},
      {"type 0 with a set", 0, true, S_OK, kSetLimits, kSetFlags, TRUE, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<CZudaraVidDeviceParameters> set;
    // Only the withSet cases create a set; the other cases pass a null pointer to the device.
    if (c.withSet) set = MakeParameterSet(kSetLimits, kSetFlags, TRUE, -1);
    ComPtr<CTestDevice> device = MakeDevice({.m_DeviceType = c.deviceType}, set.Get());
    EXPECT_EQ(device->ResolveProfile(), c.hr);
    const CZudaraVidDeviceProfile profile = device->GetProfile();
    EXPECT_EQ(profile.m_Limits, c.limits);
    EXPECT_EQ(profile.m_FunctionFlags, c.flags);
    // -5 is neither TRUE nor FALSE, so the check fails if a getter returns S_OK without writing
    // its output.
    BOOL flag1 = -5, flag2 = -5;
    EXPECT_EQ(device->GetParameterFlag1(&flag1), S_OK);
    EXPECT_EQ(device->GetParameterFlag2(&flag2), S_OK);
    EXPECT_EQ(flag1, c.flag1);
    EXPECT_EQ(flag2, c.flag2);
  }
}

// Reports a failure from chosen getters and counts the calls.
class CFailingParameters : public ComObject<IZudaraVidDeviceParameters> {
 public:
  HRESULT SetLimits(const DWORD*) override { return E_NOTIMPL; }
  HRESULT SetFunctionFlags(const DWORD*) override { return E_NOTIMPL; }
  // Writes kSetLimits even when it reports failure, so the test can tell whether the device keeps
  // data from a getter that failed.
  HRESULT GetLimits(DWORD limits[kDeviceLimitCount]) override {
    std::copy(kSetLimits.begin(), kSetLimits.end(), limits);
    return m_LimitsResult;
  }
  HRESULT GetFunctionFlags(DWORD flags[kFunctionFlagCount]) override {
    // 0xBAD differs from every profile value, so flags that a failed call wrote cannot pass the
    // checks by accident.
    std::fill_n(flags, kFunctionFlagCount, 0xBAD);
    return m_FlagsResult;
  }
  HRESULT SetFlag1(BOOL) override { return E_NOTIMPL; }
  // Both flag getters report TRUE, so a profile that still shows FALSE proves their values were
  // not applied.
  HRESULT GetFlag1(BOOL* flag) override {
    *flag = TRUE;
    return m_Flag1Result;
  }
  HRESULT GetFlag2(BOOL* flag) override {
    *flag = TRUE;
    return S_OK;
  }
  HRESULT SetFlag2(BOOL) override { return E_NOTIMPL; }

  // Each getter returns its field; tests set a field to a failure code to choose where resolution
  // stops.
  HRESULT m_LimitsResult = S_OK;
  HRESULT m_FlagsResult = S_OK;
  HRESULT m_Flag1Result = S_OK;
};

TEST(ModbusDeviceProfile, AFailingSetReturnsItsFirstFailureAndKeepsWhatWasRead) {
  ComPtr<CFailingParameters> set;
  ASSERT_EQ(CreateComObject(&set), S_OK);
  set->m_FlagsResult = E_UNEXPECTED;
  set->m_Flag1Result = E_ACCESSDENIED;
  ComPtr<CTestDevice> device = MakeDevice({.m_DeviceType = 0}, set.Get());

  // Both the flags getter and the flag1 getter fail, but only the first failure, E_UNEXPECTED, is
  // returned.
  EXPECT_EQ(device->ResolveProfile(), E_UNEXPECTED);
  const CZudaraVidDeviceProfile profile = device->GetProfile();
  // The limits read before the failure are kept. The flags keep the values from the table walk,
  // not 0xBAD. Neither parameter flag takes the TRUE that the set reports.
  EXPECT_EQ(profile.m_Limits, kSetLimits) << "read before the failure";
  EXPECT_EQ(profile.m_FunctionFlags, Flags(8, {})) << "the failed record keeps the walked values";
  EXPECT_FALSE(profile.m_ParameterFlag1);
  EXPECT_FALSE(profile.m_ParameterFlag2);

  // When the first getter fails, the limits it wrote are discarded too, and the profile keeps the
  // key 8 limits from the table walk.
  set->m_LimitsResult = E_FAIL;
  EXPECT_EQ(device->ResolveProfile(), E_FAIL);
  EXPECT_EQ(device->GetProfile().m_Limits, Limits({8, 64, 64, 32, 4, 0, 0, 0, 0, 64, 32, 0, 0, 0}));
}

TEST(ModbusDeviceProfile, ResolvingAgainReplacesTheProfile) {
  ComPtr<CZudaraVidDeviceParameters> set = MakeParameterSet(kSetLimits, kSetFlags, TRUE, TRUE);
  ComPtr<CTestDevice> device = MakeDevice({.m_DeviceType = 0}, set.Get());
  ASSERT_EQ(device->ResolveProfile(), S_OK);
  EXPECT_EQ(device->GetProfile().m_Limits, kSetLimits);

  // The row applied again with a built-in type: the set's flags must not survive.
  device->SetSettings({.m_DeviceType = 4});
  ASSERT_EQ(device->ResolveProfile(), S_OK);
  BOOL flag1 = TRUE, flag2 = TRUE;
  EXPECT_EQ(device->GetParameterFlag1(&flag1), S_OK);
  EXPECT_EQ(device->GetParameterFlag2(&flag2), S_OK);
  EXPECT_FALSE(flag1);
  EXPECT_FALSE(flag2);
  EXPECT_EQ(device->GetProfile().m_Limits[kLimitProfileKey], 4u);

  // And with type 0 but the set dropped: S_FALSE, the walked values.
  device->SetSettings({.m_DeviceType = 0});
  device->SetParameters(nullptr);
  EXPECT_EQ(device->ResolveProfile(), S_FALSE);
  EXPECT_EQ(device->GetProfile().m_Limits[kLimitProfileKey], 8u);
}

// ---------------------------------------------------------------------------------------------
// Read and write limits.

TEST(ModbusDeviceLimits, EachKindGivesItsOwnLimitAndGap) {
  // Distinct values everywhere, some beyond 16 bits, so a swapped or untruncated limit shows.
  const DeviceLimitsRecord limits =
      Limits({0, 0x10011, 12, 13, 14, 0, 0, 0, 0, 0x20019, 20, 0, 0, 0x30064});
  // Index 1 (0x10011) and index 9 (0x20019) are the coil read and write counts, index 2 (12) is
  // discrete inputs, index 3 (13) is holding registers, index 4 (14) is input registers, index 10
  // (20) is the holding register write count, and index 13 (0x30064) is the block size. Each value
  // is truncated to 16 bits, so 0x10011 becomes 0x11.
  ComPtr<CZudaraVidDeviceParameters> set = MakeParameterSet(limits, FunctionFlagsRecord{}, 0, 0);
  ComPtr<CTestDevice> device =
      MakeDevice({.m_DeviceType = 0, .m_MaxBitGap = 5, .m_MaxRegisterGap = 6}, set.Get());
  ASSERT_EQ(device->ResolveProfile(), S_OK);

  ComPtr<IZudaraVidDevice> wire;
  ASSERT_EQ(device.As(&wire), S_OK);

  struct ReadCase {
    DWORD kind;
    HRESULT hr;
    WORD count, gap;
  };
  // Only the four kinds named by a constant are readable; 2, 5 and 0xFFFFFFFF fail with
  // E_INVALIDARG.
  const ReadCase reads[] = {
      {kCoils, S_OK, 0x11, 5},          {kDiscreteInputs, S_OK, 12, 5},
      {kInputRegisters, S_OK, 14, 6},   {kHoldingRegisters, S_OK, 13, 6},
      {2, E_INVALIDARG, 0, 0},          {5, E_INVALIDARG, 0, 0},
      {0xFFFFFFFF, E_INVALIDARG, 0, 0},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE("read kind " + std::to_string(c.kind));
    // 0xEEEE sentinels show an output that was not written; outputs are checked only for kinds
    // that succeed.
    WORD count = 0xEEEE, gap = 0xEEEE, block = 0xEEEE;
    EXPECT_EQ(wire->GetReadLimits(c.kind, &count, &gap, &block), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(gap, c.gap);
      EXPECT_EQ(block, 0x64);
    }
  }

  struct WriteCase {
    DWORD kind;
    HRESULT hr;
    WORD count;
  };
  // Only coils and holding registers have write limits; the read-only kinds fail like the unknown
  // ones.
  const WriteCase writes[] = {
      {kCoils, S_OK, 0x19},
      {kHoldingRegisters, S_OK, 20},
      {kDiscreteInputs, E_INVALIDARG, 0},
      {kInputRegisters, E_INVALIDARG, 0},
      {2, E_INVALIDARG, 0},
      {5, E_INVALIDARG, 0},
  };
  for (const WriteCase& c : writes) {
    SCOPED_TRACE("write kind " + std::to_string(c.kind));
    WORD count = 0xEEEE, block = 0xEEEE;
    EXPECT_EQ(wire->GetWriteLimits(c.kind, &count, &block), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(block, 0x64);
    }
  }
}

TEST(ModbusDeviceLimits, ABuiltInTypeReportsItsProfileWhateverItsSetSays) {
  ComPtr<CZudaraVidDeviceParameters> set = MakeParameterSet(kSetLimits, kSetFlags, TRUE, TRUE);
  ComPtr<CTestDevice> device = MakeDevice({.m_DeviceType = 4}, set.Get());
  ASSERT_EQ(device->ResolveProfile(), S_OK);
  WORD count, gap, block;
  // These are the type 4 row's values (2000, 125, block 0, writes 800 and 100), not the values of
  // kSetLimits.
  ASSERT_EQ(device->GetReadLimits(kCoils, &count, &gap, &block), S_OK);
  EXPECT_EQ(count, 2000);
  ASSERT_EQ(device->GetReadLimits(kHoldingRegisters, &count, &gap, &block), S_OK);
  EXPECT_EQ(count, 125);
  EXPECT_EQ(block, 0);
  ASSERT_EQ(device->GetWriteLimits(kCoils, &count, &block), S_OK);
  EXPECT_EQ(count, 800);
  ASSERT_EQ(device->GetWriteLimits(kHoldingRegisters, &count, &block), S_OK);
  EXPECT_EQ(count, 100);
}

// ---------------------------------------------------------------------------------------------
// Device, port and folder properties.

TEST(ModbusDevice, ReportsItsRowThroughItsInterfaces) {
  ComPtr<CTestDevice> device = MakeDevice({.m_StationAddress = 247,
                                           .m_DeviceType = 4,
                                           .m_ResponseTimeout = 1500,
                                           .m_WriteTimeout = 700,
                                           .m_TimeoutsToSuspend = 3,
                                           .m_SuspendPeriod = 10000,
                                           .m_TemplateParameter = 40000},
                                          nullptr);
  ComPtr<IZudaraVidDevice> wire;
  ComPtr<IModbusOPCParameterizedFolder> folder;
  ASSERT_EQ(device.As(&wire), S_OK);
  ASSERT_EQ(device.As(&folder), S_OK);
  // Both interfaces resolve to one COM object, so a getter can be reached through either one.
  EXPECT_TRUE(IsSameObject(wire.Get(), folder.Get()));

  BYTE station = 0;
  DWORD response = 0, write = 0, toSuspend = 0, period = 0;
  WORD base = 0;
  EXPECT_EQ(wire->GetStationAddress(&station), S_OK);
  EXPECT_EQ(wire->GetResponseTimeout(&response), S_OK);
  EXPECT_EQ(wire->GetWriteTimeout(&write), S_OK);
  EXPECT_EQ(wire->GetTimeoutsToSuspend(&toSuspend), S_OK);
  EXPECT_EQ(wire->GetSuspendPeriod(&period), S_OK);
  EXPECT_EQ(folder->GetTemplateParameter(&base), S_OK);
  EXPECT_EQ(station, 247);
  EXPECT_EQ(response, 1500u);
  EXPECT_EQ(write, 700u);
  EXPECT_EQ(toSuspend, 3u);
  EXPECT_EQ(period, 10000u);
  EXPECT_EQ(base, 40000);

  // A null output pointer gives E_POINTER; for GetReadLimits, all three outputs are null.
  EXPECT_EQ(wire->GetStationAddress(nullptr), E_POINTER);
  EXPECT_EQ(wire->GetReadLimits(kCoils, nullptr, nullptr, nullptr), E_POINTER);
}

// The port is the device node's parent (modbusrtumemoryas_test.cpp shows it in a tree); a node
// that cannot have one has no port.
TEST(ModbusDevice, GetPortWithoutAParentFails) {
  ComPtr<CTestDevice> device = MakeDevice({}, nullptr);
  ComPtr<IZudaraVidPort> port;
  // A device created on its own has no parent node, so GetPort fails and leaves the output null.
  EXPECT_EQ(device->GetPort(port.ReleaseAndGetAddressOf()), E_FAIL);
  EXPECT_FALSE(port);
  EXPECT_EQ(device->GetPort(nullptr), E_POINTER);
}

TEST(ModbusTemplateReference, OnlyTheDatabaseTrueWithARootInstantiates) {
  struct Case {
    SHORT use;
    LONG rootID;
    bool instantiated;
  };
  // Only a use of -1 together with a nonzero root ID instantiates; 1 is not accepted as true, and
  // a root ID of 0 means there is no template.
  const Case cases[] = {{-1, 12, true}, {1, 12, false}, {0, 12, false}, {-1, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.use) + " " + std::to_string(c.rootID));
    EXPECT_EQ((CModbusTemplateReference{c.use, c.rootID}.IsInstantiated()), c.instantiated);
  }
}

TEST(ModbusPort, ReportsItsLineSettingsThroughItsInterfaces) {
  ComPtr<CTestPort> port;
  ASSERT_EQ(CreateComObject(&port), S_OK);
  port->SetSettings(CZudaraVidPortSettings{{.m_FileName = u"/dev/ttyUSB3",
                                             .m_BaudRate = 19200,
                                             .m_ByteSize = 8,
                                             .m_OutxCtsFlow = TRUE,
                                             .m_ParityChecking = TRUE,
                                             .m_ParityScheme = 2,
                                             .m_RtsControl = 3,
                                             .m_StopBits = 2},
                                            kTransmissionAscii});
  ComPtr<IOPCTKSerialPort> serial;
  ComPtr<IZudaraVidPort> modbus;
  ASSERT_EQ(port.As(&serial), S_OK);
  ASSERT_EQ(port.As(&modbus), S_OK);
  // The serial line settings and the transmission mode are served by one object through two
  // interfaces.
  EXPECT_TRUE(IsSameObject(serial.Get(), modbus.Get()));

  WString name;
  DWORD baud = 0, mode = 99;
  BYTE byteSize = 0, parity = 0, rts = 0, stop = 0;
  BOOL cts = FALSE, check = FALSE;
  EXPECT_EQ(serial->GetPortName(&name), S_OK);
  EXPECT_EQ(serial->GetBaudRate(&baud), S_OK);
  EXPECT_EQ(serial->GetDataBits(&byteSize), S_OK);
  EXPECT_EQ(serial->GetCtsFlowControl(&cts), S_OK);
  EXPECT_EQ(serial->GetParityCheck(&check), S_OK);
  EXPECT_EQ(serial->GetParity(&parity), S_OK);
  EXPECT_EQ(serial->GetRtsControl(&rts), S_OK);
  EXPECT_EQ(serial->GetStopBits(&stop), S_OK);
  EXPECT_EQ(modbus->GetTransmissionMode(&mode), S_OK);
  EXPECT_EQ(name, u"/dev/ttyUSB3");
  EXPECT_EQ(baud, 19200u);
  EXPECT_EQ(byteSize, 8);
  EXPECT_TRUE(cts);
  EXPECT_TRUE(check);
  EXPECT_EQ(parity, 2);
  EXPECT_EQ(rts, 3);
  EXPECT_EQ(stop, 2);
  EXPECT_EQ(mode, kTransmissionAscii);

  {
    // While this scoped allocation failure is active, GetPortName must return E_OUTOFMEMORY and
    // leave the caller's string as it was.
    ScopedAllocationFailure failure(0, 1);
    WString untouched = u"x";
    EXPECT_EQ(serial->GetPortName(&untouched), E_OUTOFMEMORY);
    EXPECT_EQ(untouched, u"x");
  }
  EXPECT_EQ(serial->GetPortName(nullptr), E_POINTER);
}

TEST(ModbusFolder, GivesItsTemplateBaseAddress) {
  ComPtr<CTestFolder> folder;
  ASSERT_EQ(CreateComObject(&folder), S_OK);
  // 0xFFFF, the largest WORD, checks that the base address comes back without loss. Template2 is
  // left at its default and does not count as instantiated.
  folder->SetSettings({.m_Template1 = {-1, 3}, .m_TemplateParameter = 0xFFFF});
  ComPtr<IModbusOPCParameterizedFolder> parameterized;
  ASSERT_EQ(folder.As(&parameterized), S_OK);
  WORD base = 0;
  EXPECT_EQ(parameterized->GetTemplateParameter(&base), S_OK);
  EXPECT_EQ(base, 0xFFFF);
  EXPECT_TRUE(folder->GetSettings().m_Template1.IsInstantiated());
  EXPECT_FALSE(folder->GetSettings().m_Template2.IsInstantiated());
  ComPtr<IZudaraVidDevice> device;
  // A folder holds a template base address but is not a device, so the device interface is
  // refused.
  EXPECT_EQ(folder.As(&device), E_NOINTERFACE);
}

// ---------------------------------------------------------------------------------------------
// Parameter sets.

TEST(ModbusDeviceParameters, KeepsWhatIsSet) {
  ComPtr<CZudaraVidDeviceParameters> set = MakeParameterSet(kSetLimits, kSetFlags, TRUE, FALSE);
  ComPtr<IZudaraVidDeviceParameters> parameters;
  ASSERT_EQ(set.As(&parameters), S_OK);
  DeviceLimitsRecord limits{};
  FunctionFlagsRecord flags{};
  BOOL flag1 = FALSE, flag2 = TRUE;
  EXPECT_EQ(parameters->GetLimits(limits.data()), S_OK);
  EXPECT_EQ(parameters->GetFunctionFlags(flags.data()), S_OK);
  EXPECT_EQ(parameters->GetFlag1(&flag1), S_OK);
  EXPECT_EQ(parameters->GetFlag2(&flag2), S_OK);
  EXPECT_EQ(limits, kSetLimits);
  EXPECT_EQ(flags, kSetFlags);
  EXPECT_TRUE(flag1);
  EXPECT_FALSE(flag2);

  // Null pointers are refused with E_POINTER on setters and getters alike.
  EXPECT_EQ(parameters->SetLimits(nullptr), E_POINTER);
  EXPECT_EQ(parameters->GetFunctionFlags(nullptr), E_POINTER);
  EXPECT_EQ(parameters->GetFlag1(nullptr), E_POINTER);
}

// ---------------------------------------------------------------------------------------------
// Data items: data type, address counts, access rights.

struct ItemCase {
  const char* name;
  DWORD kind;
  DWORD code;
  WORD dataLength;
  BOOL isArray;
  // Used only when isArray is TRUE.
  WORD elementCount;
  HRESULT hr;
  VARTYPE type;           // the leaf's canonical and requested type afterwards
  WORD elementAddresses;  // afterwards (0: never computed)
  WORD addresses;
  const char* assertion;  // the broken invariant recorded, if any
};

// A string needs (length + 1) / 2 registers per element: 1 and 2 give 1, 3 gives 2, and 511 gives
// 256. 513 gives 257 and records the limit assertion; a length of 0 gives 1 with its own
// assertion. An array multiplies: 10 floats use 2 × 10 = 20, and 3 strings of 10 use 5 × 3 = 15.
// 40000 int32 values would need 80000 addresses, more than 16 bits hold, so the call fails and
// leaves both counts at 0. A known code that is rejected still sets the leaf's type; an unknown
// code leaves VT_EMPTY.
const ItemCase kItemCases[] = {
    {"coil", kCoils, 1, 0, FALSE, 0, S_OK, VT_BOOL, 1, 1, nullptr},
    {"coil of type 3 rejected", kCoils, 3, 0, FALSE, 0, E_FAIL, VT_I2, 0, 0, nullptr},
    {"discrete input of type 10 rejected", kDiscreteInputs, 10, 0, FALSE, 0, E_FAIL, VT_R4, 0, 0,
     nullptr},
    {"16 discrete inputs", kDiscreteInputs, 1, 0, TRUE, 16, S_OK, VT_BOOL | VT_ARRAY, 1, 16,
     nullptr},
    {"Boolean register", kHoldingRegisters, 1, 0, FALSE, 0, S_OK, VT_BOOL, 1, 1, nullptr},
    {"VT_I2", kInputRegisters, 3, 0, FALSE, 0, S_OK, VT_I2, 1, 1, nullptr},
    {"VT_UI2", kHoldingRegisters, 7, 0, FALSE, 0, S_OK, VT_UI2, 1, 1, nullptr},
    {"VT_I4", kHoldingRegisters, 4, 0, FALSE, 0, S_OK, VT_I4, 2, 2, nullptr},
    {"VT_UI4", kInputRegisters, 8, 0, FALSE, 0, S_OK, VT_UI4, 2, 2, nullptr},
    {"10 VT_R4", kHoldingRegisters, 10, 0, TRUE, 10, S_OK, VT_R4 | VT_ARRAY, 2, 20, nullptr},
    {"string of 1", kHoldingRegisters, 16, 1, FALSE, 0, S_OK, VT_BSTR, 1, 1, nullptr},
    {"string of 2", kHoldingRegisters, 16, 2, FALSE, 0, S_OK, VT_BSTR, 1, 1, nullptr},
    {"string of 3", kInputRegisters, 16, 3, FALSE, 0, S_OK, VT_BSTR, 2, 2, nullptr},
    {"string of 511", kHoldingRegisters, 16, 511, FALSE, 0, S_OK, VT_BSTR, 256, 256, nullptr},
    {"string of 513", kHoldingRegisters, 16, 513, FALSE, 0, S_OK, VT_BSTR, 257, 257,
     "m_ElementAddressCount <= 256"},
    {"string of 0", kHoldingRegisters, 16, 0, FALSE, 0, S_OK, VT_BSTR, 1, 1, "m_DataLength != 0"},
    {"3 strings of 10", kHoldingRegisters, 16, 10, TRUE, 3, S_OK, VT_BSTR | VT_ARRAY, 5, 15,
     nullptr},
    {"array of 0 elements", kHoldingRegisters, 3, 0, TRUE, 0, S_OK, VT_I2 | VT_ARRAY, 1, 0,
     "m_AddressCount != 0"},
    {"array beyond 16 bits of addresses", kHoldingRegisters, 4, 0, TRUE, 40000, E_FAIL,
     VT_I4 | VT_ARRAY, 0, 0, nullptr},
    {"kind 2", 2, 3, 0, FALSE, 0, E_FAIL, VT_I2, 0, 0, nullptr},
    {"kind 5", 5, 1, 0, FALSE, 0, E_FAIL, VT_BOOL, 0, 0, nullptr},
    {"unknown code 0", kHoldingRegisters, 0, 0, FALSE, 0, E_FAIL, VT_EMPTY, 0, 0, nullptr},
    {"unknown code 2", kHoldingRegisters, 2, 0, FALSE, 0, E_FAIL, VT_EMPTY, 0, 0, nullptr},
    {"unknown code 11", kHoldingRegisters, 11, 0, TRUE, 4, E_FAIL, VT_EMPTY, 0, 0, nullptr},
    {"unknown code 17", kCoils, 17, 0, FALSE, 0, E_FAIL, VT_EMPTY, 0, 0, nullptr},
};

template <class Item, class ItemInterface>
void CheckItemCase(const ItemCase& c) {
  SCOPED_TRACE(c.name);
  ComPtr<Item> item;
  ASSERT_EQ(CreateComObject(&item), S_OK);
  // The element count only takes effect for an array item; the address is fixed at 100 because the
  // counts do not depend on it.
  item->SetArray(c.isArray, 7, c.elementCount);
  item->SetAddressing(c.kind, 100, FALSE, 0, 0, c.dataLength);
  // Collects the expressions of the assertions that fail during SetDataType; the expected list
  // holds at most one.
  AssertionRecorder recorder;
  EXPECT_EQ(item->SetDataType(c.code), c.hr);
  std::vector<std::string> expected;
  if (c.assertion) expected.emplace_back(c.assertion);
  EXPECT_EQ(recorder.Expressions(), expected);

  // Both leaf types get the same value, including on failure.
  EXPECT_EQ(item->m_CanonicalType, c.type);
  EXPECT_EQ(item->m_RequestedType, c.type);
  ComPtr<ItemInterface> wire;
  ASSERT_EQ(item.As(&wire), S_OK);
  DWORD code = 0;
  WORD elementAddresses = 0xEEEE, addresses = 0xEEEE;
  EXPECT_EQ(wire->GetDataTypeCode(&code), S_OK);
  EXPECT_EQ(wire->GetElementAddressCount(&elementAddresses), S_OK);
  EXPECT_EQ(wire->GetAddressCount(&addresses), S_OK);
  EXPECT_EQ(code, c.code) << "the code is kept even when rejected";
  EXPECT_EQ(elementAddresses, c.elementAddresses);
  EXPECT_EQ(addresses, c.addresses);
}

TEST(ModbusDataItem, DataTypeGivesCanonicalTypeAndAddressCounts) {
  for (const ItemCase& c : kItemCases) CheckItemCase<CTestDataItem, IZudaraVidDataItem>(c);
}

// The other item family has to give exactly the same results for the whole table.
TEST(ModbusDataItem, Template2ItemsComputeTheSame) {
  for (const ItemCase& c : kItemCases) {
    CheckItemCase<CTestBranch2DataItem, IModbusOPCClassBranch2DataItem>(c);
  }
}

TEST(ModbusDataItem, ReportsItsAddressingThroughItsInterface) {
  ComPtr<CTestDataItem> item;
  ASSERT_EQ(CreateComObject(&item), S_OK);
  // Arguments in order: kind, address 10, bit-field flag, the two encoding options (4 and 3) and a
  // data length of 0.
  item->SetAddressing(kHoldingRegisters, 10, TRUE, 4, 3, 0);
  ASSERT_EQ(item->SetDataType(kDataTypeUInt16), S_OK);
  ComPtr<IZudaraVidDataItem> wire;
  ASSERT_EQ(item.As(&wire), S_OK);
  DWORD kind = 0;
  WORD address = 0, length = 0xEEEE;
  BOOL bitField = FALSE;
  BYTE offset = 0, count = 0;
  EXPECT_EQ(wire->GetDataKind(&kind), S_OK);
  EXPECT_EQ(wire->GetAddress(&address), S_OK);
  EXPECT_EQ(wire->GetDataLength(&length), S_OK);
  EXPECT_EQ(wire->GetBitField(&bitField), S_OK);
  EXPECT_EQ(wire->GetEncodingOption1(&offset), S_OK);
  EXPECT_EQ(wire->GetEncodingOption2(&count), S_OK);
  EXPECT_EQ(kind, kHoldingRegisters);
  EXPECT_EQ(address, 10);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(bitField);
  EXPECT_EQ(offset, 4);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(wire->GetAddress(nullptr), E_POINTER);

  // Each item family answers its own interface only.
  ComPtr<IModbusOPCClassBranch2DataItem> other;
  // Each item family is a distinct type, and neither answers the other family's interface.
  EXPECT_EQ(item.As(&other), E_NOINTERFACE);
  ComPtr<CTestBranch2DataItem> branch2;
  ASSERT_EQ(CreateComObject(&branch2), S_OK);
  EXPECT_EQ(branch2.As(&wire), E_NOINTERFACE);
}

// An item whose conversion replaces the canonical type, as a scaling conversion does.
class CConvertedItem : public CTestDataItem {
 public:
  HRESULT m_Result = S_OK;
  VARTYPE m_Seen = VT_EMPTY;

 protected:
  // The override receives the type already derived from the code, array bit included. On success
  // it swaps in VT_R8 but keeps the array bit. It returns m_Result, so a test can make the
  // conversion fail.
  HRESULT AdjustCanonicalType(VARTYPE* type) override {
    m_Seen = *type;
    if (SUCCEEDED(m_Result)) *type = VT_R8 | (*type & VT_ARRAY);
    return m_Result;
  }
};

TEST(ModbusDataItem, TheConversionAdjustsTheTypeButNotTheAddressCounts) {
  ComPtr<CConvertedItem> item;
  ASSERT_EQ(CreateComObject(&item), S_OK);
  item->SetArray(TRUE, 0, 10);
  item->SetAddressing(kHoldingRegisters, 1, FALSE, 0, 0, 0);
  ASSERT_EQ(item->SetDataType(kDataTypeFloat32), S_OK);
  EXPECT_EQ(item->m_Seen, VT_R4 | VT_ARRAY) << "the conversion sees the array type";
  EXPECT_EQ(item->m_CanonicalType, VT_R8 | VT_ARRAY);
  EXPECT_EQ(item->m_RequestedType, VT_R8 | VT_ARRAY);
  // The address count still comes from the code: 10 float32 elements × 2 registers = 20, whatever
  // type the conversion reports.
  EXPECT_EQ(item->GetSettings().m_AddressCount, 20);

  ComPtr<CConvertedItem> failing;
  ASSERT_EQ(CreateComObject(&failing), S_OK);
  failing->m_Result = E_UNEXPECTED;
  failing->SetAddressing(kHoldingRegisters, 1, FALSE, 0, 0, 0);
  // The conversion's failure is returned as it is; the leaf types stay VT_EMPTY and the address
  // count stays 0.
  EXPECT_EQ(failing->SetDataType(kDataTypeInt32), E_UNEXPECTED);
  EXPECT_EQ(failing->m_CanonicalType, VT_EMPTY);
  EXPECT_EQ(failing->GetSettings().m_AddressCount, 0);
}

// Every data kind a row may hold, with and without the bit-field flag, against the access
// rights as clients receive them (1 readable, 2 writeable).
TEST(ModbusDataItem, AccessRightsFollowKindAndBitField) {
  struct Case {
    DWORD kind;
    DWORD rights;          // without the bit-field flag
    DWORD bitFieldRights;  // with it
  };
  // 3 is readable and writeable. Kinds other than the four named constants get no rights at all.
  const Case cases[] = {
      {kCoils, 3, 3},
      {kDiscreteInputs, 1, 1},
      {2, 0, 0},
      {kInputRegisters, 1, 1},
      {kHoldingRegisters, 3, 1},  // a bit field shares its register: never written
      {5, 0, 0},
      {0xFFFFFFFF, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(GetDataItemAccessRights(c.kind, FALSE), c.rights);
    EXPECT_EQ(GetDataItemAccessRights(c.kind, TRUE), c.bitFieldRights);
    // -1 counts as set, just like TRUE.
    EXPECT_EQ(GetDataItemAccessRights(c.kind, -1), c.bitFieldRights) << "a database true";
  }
}

// ---------------------------------------------------------------------------------------------
// Concurrency: a device row applied again while the wire side reads the limits.

TEST(ModbusDevice, LimitsStayConsistentWhileTheRowIsAppliedAgain) {
  // Two readers loop over GetReadLimits while this thread switches the device between types 4 and
  // 11 and resolves it again. Any reading that fails, or that pairs one profile's count with the
  // other's block size, is counted in `torn`.
  ComPtr<CTestDevice> device = MakeDevice({.m_DeviceType = 4}, nullptr);
  ASSERT_EQ(device->ResolveProfile(), S_OK);
  // Both flags are atomic because both reader threads use them and the main thread writes `done`.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        WORD count = 0, gap = 0, block = 0;
        if (device->GetReadLimits(kHoldingRegisters, &count, &gap, &block) != S_OK) ++torn;
        // Type 4: 125 registers, no blocks; type 11: 32 registers in blocks of 100.
        if (!((count == 125 && block == 0) || (count == 32 && block == 100))) ++torn;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Odd passes select type 11 and even passes type 4, so the profile changes on every
    // resolution.
    device->SetSettings({.m_DeviceType = (i % 2) ? 11u : 4u});
    EXPECT_EQ(device->ResolveProfile(), S_OK);
  }
  done = true;
  // The readers are joined before `torn` is read, so every increment is counted.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
