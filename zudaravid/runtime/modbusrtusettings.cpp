/*
 * Holds the table logic behind the Modbus settings objects. It resolves a device's limits and
 * function flags from built-in tables or a parameter set, selects read limits, write limits and
 * access rights by data kind, maps data type codes to VARTYPEs, and counts the Modbus addresses a
 * data item occupies. Both built-in tables end with an all-zero row, which WalkProfileTable uses
 * as its stop marker. ResolveDeviceProfile fills the profile that GetDeviceReadLimits and
 * GetDeviceWriteLimits read later. Each CZudaraVidDeviceParameters keeps one parameter set behind
 * its own lock, and devices of type 0 copy from it.
 */
#include "zudaravid/runtime/modbusrtusettings.h"

#include <algorithm>
#include <initializer_list>

#include "platform/trace/assert.h"
#include "runtimelib/opcaccessrights.h"

namespace {

// One row of the built-in limits table; the arity keeps every row at 14 values.
constexpr DeviceLimitsRecord LimitsRow(DWORD key, DWORD maxReadCoils, DWORD maxReadInputs,
                                       DWORD maxReadHoldingRegisters, DWORD maxReadInputRegisters,
                                       DWORD option5, DWORD option6, DWORD option7, DWORD option8,
                                       DWORD maxWriteCoils, DWORD maxWriteHoldingRegisters,
                                       DWORD option11, DWORD option12, DWORD blockSize) {
  // The brace order gives the record's positions: key at 0, read limits at 1 to 4, write limits at
  // 9 and 10, block size at 13, as in DeviceLimitIndex.
  return {key, maxReadCoils, maxReadInputs, maxReadHoldingRegisters,
          maxReadInputRegisters, option5, option6, option7, option8, maxWriteCoils,
          maxWriteHoldingRegisters, option11, option12, blockSize};
}

// Built-in device profiles, keyed by device type, in the order they are walked: 7 comes before
// 6, and 8 is the last real row. The all-zero row ends the table.
constexpr DeviceLimitsRecord kBuiltInLimits[] = {
    LimitsRow(1, 800, 800, 100, 100, 0, 0, 1, 1, 800, 100, 0, 0, 0),
    LimitsRow(2, 800, 800, 100, 100, 0, 0, 1, 1, 800, 100, 0, 0, 0),
    LimitsRow(3, 512, 512, 254, 254, 1, 1, 0, 0, 800, 60, 0, 0, 0),
    LimitsRow(4, 2000, 2000, 125, 125, 0, 0, 1, 1, 800, 100, 0xFFFFFFFF, 0, 0),
    LimitsRow(5, 2000, 2000, 125, 125, 0, 0, 1, 1, 800, 100, 0xFFFFFFFF, 32, 0),
    LimitsRow(7, 64, 64, 32, 4, 0, 0, 0, 0, 64, 32, 0, 0, 0),
    LimitsRow(6, 2000, 2000, 125, 125, 0, 0, 0, 0, 800, 100, 256, 0, 0),
    LimitsRow(9, 2000, 2000, 125, 125, 0, 0, 0, 0, 800, 100, 256, 0, 0),
    LimitsRow(10, 2000, 2000, 125, 125, 0, 0, 0, 0, 800, 100, 256, 0, 0),
    LimitsRow(11, 99, 99, 32, 32, 0, 0, 0, 0, 99, 32, 0, 0, 100),
    LimitsRow(8, 64, 64, 32, 4, 0, 0, 0, 0, 64, 32, 0, 0, 0),
    DeviceLimitsRecord{},
};

// One row of the built-in function flags table: the key and the flags (1 to 21) that are set.
constexpr FunctionFlagsRecord FlagsRow(DWORD key, std::initializer_list<size_t> setFlags) {
  // The row starts zeroed and position 0 holds the key, so flags are numbered from 1 and any flag
  // not listed stays 0.
  FunctionFlagsRecord row{};
  row[0] = key;
  for (size_t flag : setFlags) row[flag] = 1;
  return row;
}

// Used for types 1 to 5: flags 1 to 19 are set, and 20 and 21 stay 0.
constexpr FunctionFlagsRecord FlagsOneTo19(DWORD key) {
  FunctionFlagsRecord row{};
  row[0] = key;
  for (size_t flag = 1; flag <= 19; ++flag) row[flag] = 1;
  return row;
}

// Built-in function flags; types 9, 10 and 11 have no row and end on the last one (key 8). The
// all-zero row ends the table.
constexpr FunctionFlagsRecord kBuiltInFunctionFlags[] = {
    FlagsOneTo19(1),
    FlagsOneTo19(2),
    FlagsOneTo19(3),
    FlagsOneTo19(4),
    FlagsOneTo19(5),
    FlagsRow(6, {1, 2, 3, 5, 20, 21}),
    FlagsRow(7, {1, 2, 3, 5}),
    FlagsRow(8, {}),
    FunctionFlagsRecord{},
};

// Copies rows into `record` until the copied key (value 0 of a row) equals `deviceType` or the
// end row (key 0, all zero) is reached; the end row itself is not copied.
template <class Record, size_t N>
void WalkProfileTable(const Record (&table)[N], DWORD deviceType, Record* record) {
  // Example: for type 9 the limits walk copies rows 1 to 5, then 7 and 6, and stops on 9. The
  // flags walk copies 1 to 8 and stops at the end row, so type 9 gets row 8's flags. Type 0 ends
  // on row 8 in both tables.
  for (const Record& row : table) {
    // The key is tested before the copy, so the end row never overwrites the last real row.
    if (row[0] == 0) break;
    *record = row;
    if (row[0] == deviceType) break;
  }
}

}  // namespace

HRESULT ResolveDeviceProfile(DWORD deviceType, IZudaraVidDeviceParameters* parameters,
                             CZudaraVidDeviceProfile* profile) {
  if (profile == nullptr) return E_POINTER;
  WalkProfileTable(kBuiltInLimits, deviceType, &profile->m_Limits);
  WalkProfileTable(kBuiltInFunctionFlags, deviceType, &profile->m_FunctionFlags);
  // These are reset before the type test, so a built-in type always reports both parameter flags
  // as FALSE.
  profile->m_ParameterFlag1 = FALSE;
  profile->m_ParameterFlag2 = FALSE;
  if (deviceType != 0) return S_OK;
  // Without a set, type 0 keeps the walked values, which are row 8 of both tables.
  if (parameters == nullptr) return S_FALSE;

  // Each value is taken only when its getter succeeded, so a failing set leaves the walked
  // values in place from the failing record on.
  DeviceLimitsRecord limits{};
  HRESULT hr = parameters->GetLimits(limits.data());
  // A failing GetLimits returns before the flags are read, so both parameter flags stay FALSE.
  if (FAILED(hr)) return hr;
  profile->m_Limits = limits;
  FunctionFlagsRecord flags{};
  hr = parameters->GetFunctionFlags(flags.data());
  if (FAILED(hr)) return hr;
  profile->m_FunctionFlags = flags;
  BOOL flag = FALSE;
  hr = parameters->GetFlag1(&flag);
  if (FAILED(hr)) return hr;
  profile->m_ParameterFlag1 = flag;
  hr = parameters->GetFlag2(&flag);
  if (FAILED(hr)) return hr;
  profile->m_ParameterFlag2 = flag;
  return S_OK;
}

HRESULT GetDeviceReadLimits(const CZudaraVidDeviceSettings& settings,
                            const CZudaraVidDeviceProfile& profile, DWORD dataKind, WORD* maxCount,
                            WORD* maxGap, WORD* blockSize) {
  if (maxCount == nullptr || maxGap == nullptr || blockSize == nullptr) return E_POINTER;
  DWORD count;
  WORD gap;
  // Kind 2 is not listed here, nor in the write and access-rights switches, so it gives
  // E_INVALIDARG and leaves all three outputs untouched.
  switch (dataKind) {
    case kCoils:
      count = profile.m_Limits[kLimitMaxReadCoils];
      gap = settings.m_MaxBitGap;
      break;
    case kDiscreteInputs:
      count = profile.m_Limits[kLimitMaxReadInputs];
      gap = settings.m_MaxBitGap;
      break;
    case kInputRegisters:
      count = profile.m_Limits[kLimitMaxReadInputRegisters];
      gap = settings.m_MaxRegisterGap;
      break;
    case kHoldingRegisters:
      count = profile.m_Limits[kLimitMaxReadHoldingRegisters];
      gap = settings.m_MaxRegisterGap;
      break;
    default:
      return E_INVALIDARG;
  }
  *maxCount = static_cast<WORD>(count);
  *maxGap = gap;
  *blockSize = static_cast<WORD>(profile.m_Limits[kLimitBlockSize]);
  return S_OK;
}

// Writes take no gap, so the device settings are not needed here.
HRESULT GetDeviceWriteLimits(const CZudaraVidDeviceProfile& profile, DWORD dataKind, WORD* maxCount,
                             WORD* blockSize) {
  if (maxCount == nullptr || blockSize == nullptr) return E_POINTER;
  DWORD count;
  switch (dataKind) {
    case kCoils:
      count = profile.m_Limits[kLimitMaxWriteCoils];
      break;
    case kHoldingRegisters:
      count = profile.m_Limits[kLimitMaxWriteHoldingRegisters];
      break;
    default:
      return E_INVALIDARG;
  }
  *maxCount = static_cast<WORD>(count);
  *blockSize = static_cast<WORD>(profile.m_Limits[kLimitBlockSize]);
  return S_OK;
}

HRESULT GetCanonicalDataType(DWORD dataTypeCode, VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  switch (dataTypeCode) {
    case kDataTypeBoolean:
      *type = VT_BOOL;
      return S_OK;
    case kDataTypeInt16:
      *type = VT_I2;
      return S_OK;
    case kDataTypeInt32:
      *type = VT_I4;
      return S_OK;
    case kDataTypeUInt16:
      *type = VT_UI2;
      return S_OK;
    case kDataTypeUInt32:
      *type = VT_UI4;
      return S_OK;
    case kDataTypeFloat32:
      *type = VT_R4;
      return S_OK;
    case kDataTypeString:
      *type = VT_BSTR;
      return S_OK;
    // Codes 0, 2, 5, 6, 9, 11 to 15 and anything above 16 give E_FAIL and leave *type untouched.
    default:
      return E_FAIL;
  }
}

DWORD GetDataItemAccessRights(DWORD dataKind, BOOL bitField) {
  switch (dataKind) {
    case kCoils:
      return OPC_READABLE | OPC_WRITEABLE;
    case kDiscreteInputs:
    case kInputRegisters:
      return OPC_READABLE;
    case kHoldingRegisters:
      // A bit field of a holding register is read-only.
      return bitField ? OPC_READABLE : (OPC_READABLE | OPC_WRITEABLE);
    // Kind 2 also lands here; 0 carries no OPC access bit.
    default:
      return 0;
  }
}

HRESULT CZudaraVidDataItemSettings::ComputeAddressCounts() {
  DWORD elementAddressCount;
  switch (m_DataKind) {
    case kCoils:
    case kDiscreteInputs:
      if (m_DataTypeCode != kDataTypeBoolean) return E_FAIL;
      elementAddressCount = 1;
      break;
    case kInputRegisters:
    case kHoldingRegisters:
      switch (m_DataTypeCode) {
        case kDataTypeBoolean:
        case kDataTypeInt16:
        case kDataTypeUInt16:
          elementAddressCount = 1;
          break;
        case kDataTypeInt32:
        case kDataTypeUInt32:
        case kDataTypeFloat32:
          elementAddressCount = 2;
          break;
        case kDataTypeString:
          ZV_ASSERT(m_DataLength != 0);
          // Two bytes per register. In int arithmetic a length of 0 gives 1 register.
          elementAddressCount = static_cast<DWORD>((m_DataLength - 1) / 2 + 1);
          break;
        default:
          return E_FAIL;
      }
      break;
    default:
      return E_FAIL;
  }
  // Example: a Float32 array of 10 elements takes 2 × 10 = 20 addresses. A 5-byte string takes (5
  // - 1) / 2 + 1 = 3 registers. For a non-array item, m_ElementCount is ignored.
  const DWORD addressCount = m_Array ? m_ElementCount * elementAddressCount : elementAddressCount;
  // A count beyond 16 bits would wrap and make the item read the wrong registers.
  if (addressCount > 0xFFFF) return E_FAIL;

  m_ElementAddressCount = static_cast<WORD>(elementAddressCount);
  // The assertion does not undo the assignment above; a 512-byte string gives (512 - 1) / 2 + 1 =
  // 256 addresses, the most the check accepts.
  ZV_ASSERT(m_ElementAddressCount <= 256);
  m_AddressCount = static_cast<WORD>(addressCount);
  // Every element count above is at least 1, so the total is 0 only for an array with
  // m_ElementCount 0.
  ZV_ASSERT(m_AddressCount != 0);
  return S_OK;
}

// CZudaraVidDeviceParameters

HRESULT CZudaraVidDeviceParameters::SetLimits(const DWORD limits[kDeviceLimitCount]) {
  if (limits == nullptr) return E_POINTER;
  // The write lock keeps a reader on a scan thread from seeing a half-copied record.
  CWriteLock lock(m_Lock);
  // Exactly kDeviceLimitCount values are read, so the caller's buffer must be at least that long.
  std::copy_n(limits, kDeviceLimitCount, m_Limits.begin());
  return S_OK;
}

HRESULT CZudaraVidDeviceParameters::SetFunctionFlags(const DWORD flags[kFunctionFlagCount]) {
  if (flags == nullptr) return E_POINTER;
  CWriteLock lock(m_Lock);
  std::copy_n(flags, kFunctionFlagCount, m_FunctionFlags.begin());
  return S_OK;
}

HRESULT CZudaraVidDeviceParameters::GetLimits(DWORD limits[kDeviceLimitCount]) {
  if (limits == nullptr) return E_POINTER;
  // The caller's buffer receives the whole record and must hold kDeviceLimitCount values.
  CReadLock lock(m_Lock);
  std::copy(m_Limits.begin(), m_Limits.end(), limits);
  return S_OK;
}

HRESULT CZudaraVidDeviceParameters::GetFunctionFlags(DWORD flags[kFunctionFlagCount]) {
  if (flags == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  std::copy(m_FunctionFlags.begin(), m_FunctionFlags.end(), flags);
  return S_OK;
}

// The flag setters take no pointer and always return S_OK.
HRESULT CZudaraVidDeviceParameters::SetFlag1(BOOL wordOrder) {
  CWriteLock lock(m_Lock);
  m_Flag1 = wordOrder;
  return S_OK;
}

HRESULT CZudaraVidDeviceParameters::GetFlag1(BOOL* wordOrder) {
  if (wordOrder == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *wordOrder = m_Flag1;
  return S_OK;
}

HRESULT CZudaraVidDeviceParameters::GetFlag2(BOOL* byteSwap) {
  if (byteSwap == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *byteSwap = m_Flag2;
  return S_OK;
}

HRESULT CZudaraVidDeviceParameters::SetFlag2(BOOL byteSwap) {
  CWriteLock lock(m_Lock);
  m_Flag2 = byteSwap;
  return S_OK;
}
