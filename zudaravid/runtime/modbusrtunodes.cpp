/*
 * Applies configuration rows to the Modbus driver's address-space nodes and connects node removal
 * to the Modbus scanner. Each ApplyRow turns text columns into wide strings and NULL references
 * into 0, then writes the settings. It attaches class instances through the context's address
 * space or the node's own, and sets the sequence and row ID last. Ports and devices compare their
 * previous settings with the new ones; when a row is applied again with changes, they ask the
 * scanner, found through GetModbusScanner, to close the port or release the device state. Their
 * OnAttach sets m_Left before doing the same on removal, so their overridden getters refuse later
 * reads. Data items resolve their referenced objects before taking the tree write lock, then set
 * every field under it.
 */
#include "zudaravid/runtime/modbusrtunodes.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/trace/trace.h"
#include "runtimelib/opcscanner.h"
#include "zudaravid/runtime/modbusrtuconfiguration.h"

// Both data item variants are instantiated here, matching the extern declarations, so the member
// definitions below can stay out of the header.
template class CModbusDataItemNodeT<IZudaraVidDataItem>;
template class CModbusDataItemNodeT<IModbusOPCClassBranch2DataItem>;

namespace {

// Template roots are registered as classes under these names; SyncTemplateInstances matches an
// instance by this name together with its root ID.
inline constexpr char16_t kTemplate1Class[] = u"Template1FoldersRoot";
inline constexpr char16_t kTemplate2Class[] = u"Template2FoldersRoot";

// A text column as a wide string (the column's UTF-8 up to its terminator).
template <size_t N>
WString RowText(const char (&text)[N]) {
  // strnlen stops at N, so a column filled to its end without a terminator is read only within the
  // array; for example char[4] "ab\0x" gives "ab".
  return Utf8ToWide(std::string_view(text, strnlen(text, N)));
}

// A nullable ID column: 0 for NULL.
LONG RowReference(LONG id, DBSTATUS status) { return status == DBSTATUS_S_ISNULL ? 0 : id; }

// The address space to attach classes through: the context's, or the node's own.
ComPtr<IOPCTKMemoryAS> AddressSpaceFor(IOPCTKMemoryNode* node, const CModbusRowContext& context) {
  // The context's address space wins; the result of GetAddressSpace is ignored, so a node without
  // one yields null, which every caller checks.
  ComPtr<IOPCTKMemoryAS> addressSpace(context.addressSpace);
  if (!addressSpace) (void)node->GetAddressSpace(addressSpace.ReleaseAndGetAddressOf());
  return addressSpace;
}

// Detaches the template instances of `branch` that `wanted` does not name and attaches those it
// names (a class not loaded yet gives an instance that shows nothing until it is).
HRESULT SyncTemplateInstances(COPCMemoryBranch* branch, IOPCTKMemoryAS* addressSpace,
                              const CModbusTemplateReference& template1,
                              const CModbusTemplateReference& template2) {
  // Pairs each template class name with the row's reference; the references live only for this
  // call.
  struct Wanted {
    const char16_t* className;
    const CModbusTemplateReference& reference;
  };
  const Wanted wanted[] = {{kTemplate1Class, template1}, {kTemplate2Class, template2}};
  // An instance is kept only when its name and ID match an instantiated reference: with Template1
  // at root ID 7, ("Template1FoldersRoot", 7) stays, while ("Template1FoldersRoot", 5) and
  // ("Template2FoldersRoot", 7) are detached.
  auto isWanted = [&](WStringView className, DWORD classID) {
    for (const Wanted& w : wanted) {
      if (w.reference.IsInstantiated() && className == w.className &&
          classID == static_cast<DWORD>(w.reference.m_RootID)) {
        return true;
      }
    }
    return false;
  };

  // Only branch children are listed, and those that are not class branches are skipped by the As
  // below.
  std::vector<ComPtr<IOPCTKMemoryNode>> children;
  HRESULT hr = branch->GetChildren(OPCTK_BROWSE_BRANCHES, &children);
  if (FAILED(hr)) return hr;
  for (const ComPtr<IOPCTKMemoryNode>& child : children) {
    ComPtr<IOPCTKClassBranch> instance;
    if (FAILED(child.As(&instance))) continue;
    WString className;
    // The results of GetClassName and GetClassID are ignored; a failure leaves the name empty, and
    // the check below then leaves the child alone.
    DWORD classID = 0;
    (void)instance->GetClassName(&className);
    (void)instance->GetClassID(&classID);
    // Instances of any other class, such as the serial port class, are never detached here.
    if (className != kTemplate1Class && className != kTemplate2Class) continue;
    if (isWanted(className, classID)) continue;
    // Detaching stops at the first failure; instances already removed stay removed, and nothing is
    // attached.
    hr = branch->RemoveChild(child.Get());
    if (FAILED(hr)) return hr;
  }
  // Without an address space, stale instances are still detached but nothing is attached.
  if (addressSpace == nullptr) return S_OK;
  for (const Wanted& w : wanted) {
    if (!w.reference.IsInstantiated()) continue;
    // Every instantiated reference is attached again on each apply, including instances the loop
    // above kept.
    hr = addressSpace->AttachClass(branch, w.className, static_cast<DWORD>(w.reference.m_RootID),
                                   nullptr);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

HRESULT GetModbusScanner(IOPCTKMemoryAS* addressSpace, ComPtr<IZudaraVidScanner>* scanner) {
  // The out pointer is cleared first, so every later return leaves it null unless a Modbus scanner
  // is found.
  if (scanner == nullptr) return E_POINTER;
  *scanner = nullptr;
  if (addressSpace == nullptr) return E_UNEXPECTED;
  ComPtr<IOPCTKConfiguration> configuration;
  // Only S_OK passes, so S_FALSE from GetConfiguration or GetComponent also gives E_UNEXPECTED.
  if (addressSpace->GetConfiguration(configuration.ReleaseAndGetAddressOf()) != S_OK) {
    return E_UNEXPECTED;
  }
  ComPtr<IOPCTKComponent> component;
  if (configuration->GetComponent(component.ReleaseAndGetAddressOf()) != S_OK) {
    return E_UNEXPECTED;
  }
  ComPtr<IOPCTKScanner> engineScanner;
  const HRESULT hr = component->GetScanner(engineScanner.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  // S_FALSE covers both no engine scanner and a scanner without IZudaraVidScanner; callers use the
  // scanner only on S_OK.
  if (!engineScanner) return S_FALSE;
  return SUCCEEDED(engineScanner.As(scanner)) ? S_OK : S_FALSE;
}

// --- Ports ---

HRESULT CZudaraVidPort::ApplyRow(const CPortsRecord& row, const CModbusRowContext& context) {
  // A failing name returns before any setting of the row is touched.
  HRESULT hr = SetName(RowText(row.m_Name));
  if (FAILED(hr)) return hr;
  (void)SetBranchFlag(row.m_BranchFlag);
  CZudaraVidPortSettings settings;
  settings.m_TransmissionMode = static_cast<DWORD>(row.m_TransmissionMode);
  settings.m_FileName = RowText(row.m_PortName);
  settings.m_BaudRate = static_cast<DWORD>(row.m_BaudRate);
  // The casts keep the low bits; for example, a DataBits of 264 becomes 8.
  settings.m_ByteSize = static_cast<BYTE>(row.m_DataBits);
  settings.m_OutxCtsFlow = row.m_CtsFlowControl;
  settings.m_ParityChecking = row.m_ParityCheck;
  settings.m_ParityScheme = static_cast<BYTE>(row.m_Parity);
  settings.m_RtsControl = static_cast<BYTE>(row.m_RtsControl);
  settings.m_StopBits = static_cast<BYTE>(row.m_StopBits);
  // Captured before SetSettings so the change test below compares the old settings with the new
  // ones.
  const CZudaraVidPortSettings previous = GetSettings();
  SetSettings(settings);
  ComPtr<IOPCTKMemoryAS> addressSpace = AddressSpaceFor(this, context);
  if (addressSpace) {
    // The port class is attached on each apply; a failure returns with the settings already
    // applied but the sequence and row ID unchanged.
    hr = addressSpace->AttachClass(this, kSerialPortClassName, kSerialPortClassID, nullptr);
    if (FAILED(hr)) return hr;
  }
  (void)SetSequence(static_cast<DWORD>(row.m_Sequence));
  SetRowID(row.m_ID);

  // Only the line settings compared by SameLine and the transmission mode count; a changed
  // sequence or name alone closes nothing.
  const bool changed = !previous.SameLine(settings) ||
                       previous.m_TransmissionMode != settings.m_TransmissionMode;
  // m_Applied is false on the first apply, so the initial load never closes a port.
  if (m_Applied && changed) {
    // The scanner's channel was opened with the old settings: the next operation reopens it.
    ComPtr<IZudaraVidScanner> scanner;
    // A null address space makes GetModbusScanner fail, which skips the close; the result of
    // ClosePort is ignored.
    if (GetModbusScanner(addressSpace.Get(), &scanner) == S_OK) (void)scanner->ClosePort(this);
  }
  m_Applied = true;
  return S_OK;
}

HRESULT CZudaraVidPort::GetPortName(WString* fileName) {
  // Once removal has set m_Left, the name is refused, so a late scanner operation cannot reopen
  // the line.
  if (m_Left.load()) return E_FAIL;
  return CZudaraVidPortT<COPCMemoryFolder>::GetPortName(fileName);
}

HRESULT CZudaraVidPort::OnAttach(BOOL removal) {
  // Every notification rewrites the flag: removal sets it and attaching clears it.
  m_Left.store(removal != FALSE);  // before the close: nothing opens the line again
  HRESULT result = S_OK;
  if (removal) {
    ComPtr<IOPCTKMemoryAS> addressSpace;
    (void)GetAddressSpace(addressSpace.ReleaseAndGetAddressOf());
    ComPtr<IZudaraVidScanner> scanner;
    // The result carries a lookup failure such as E_UNEXPECTED; S_FALSE is no failure, and scanner
    // is then null.
    result = GetModbusScanner(addressSpace.Get(), &scanner);
    // E_INVALIDARG: the port was never opened, there is nothing to close.
    if (scanner) {
      const HRESULT closed = scanner->ClosePort(this);
      // Any other close failure replaces the lookup result.
      if (FAILED(closed) && closed != E_INVALIDARG) result = closed;
    }
  }
  // The base notification always runs, even after a failure; a scanner-side failure takes
  // precedence over the base's result.
  const HRESULT hr = CZudaraVidPortT<COPCMemoryFolder>::OnAttach(removal);
  return FAILED(result) ? result : hr;
}

// --- Devices ---

HRESULT CZudaraVidDevice::ApplyRow(const CDevicesRecord& row, const CModbusRowContext& context) {
  HRESULT hr = SetName(RowText(row.m_Name));
  if (FAILED(hr)) return hr;
  (void)SetBranchFlag(row.m_BranchFlag);
  CZudaraVidDeviceSettings settings;
  settings.m_StationAddress = static_cast<BYTE>(row.m_StationAddress);
  settings.m_DeviceType = static_cast<DWORD>(row.m_DeviceType);

  ComPtr<IZudaraVidDeviceParameters> parameters;
  // A NULL or 0 parameter set skips the lookup; it also needs a context configuration answering
  // IZudaraVidConfiguration, otherwise parameters stays null.
  const LONG parameterSetID = RowReference(row.m_ParameterSetID, row.m_ParameterSetIDStatus);
  ComPtr<IZudaraVidConfiguration> configuration;
  if (parameterSetID != 0 && context.configuration != nullptr &&
      SUCCEEDED(context.configuration->QueryInterface(IZudaraVidConfiguration::kIID,
                                                      configuration.ReleaseAndGetVoidAddressOf()))) {
    (void)configuration->GetDeviceParameters(parameterSetID,
                                             parameters.ReleaseAndGetAddressOf());
  }

  settings.m_ResponseTimeout = static_cast<DWORD>(row.m_ResponseTimeout);
  settings.m_WriteTimeout = static_cast<DWORD>(row.m_WriteTimeout);
  settings.m_TimeoutsToSuspend = static_cast<DWORD>(row.m_TimeoutsToSuspend);
  settings.m_SuspendPeriod = static_cast<DWORD>(row.m_SuspendPeriod);
  // The WORD casts keep the low 16 bits of each gap.
  settings.m_MaxBitGap = static_cast<WORD>(row.m_MaxBitGap);
  settings.m_MaxRegisterGap = static_cast<WORD>(row.m_MaxRegisterGap);
  settings.m_Template1 = {row.m_UseTemplate1, row.m_Template1RootID};
  settings.m_Template2 = {row.m_UseTemplate2, row.m_Template2RootID};
  settings.m_TemplateParameter = static_cast<WORD>(row.m_TemplateBaseAddress);
  const CZudaraVidDeviceSettings previous = GetSettings();
  SetSettings(settings);
  // A null parameters pointer clears any set applied before.
  SetParameters(parameters.Get());

  ComPtr<IOPCTKMemoryAS> addressSpace = AddressSpaceFor(this, context);
  // Templates are synced after the settings are stored; a failure returns before the profile,
  // sequence and row ID are set.
  hr = SyncTemplateInstances(this, addressSpace.Get(), settings.m_Template1, settings.m_Template2);
  if (FAILED(hr)) return hr;
  // S_FALSE (type 0 without a parameter set) and a failing set keep the walked profile.
  (void)ResolveProfile();
  (void)SetSequence(static_cast<DWORD>(row.m_Sequence));
  SetRowID(row.m_ID);

  // Only the two suspension fields trigger a release; changed timeouts, gaps or templates do not.
  if (m_Applied && (previous.m_TimeoutsToSuspend != settings.m_TimeoutsToSuspend ||
                    previous.m_SuspendPeriod != settings.m_SuspendPeriod)) {
    // The state object copied the suspension rule when it was made: let the scanner make it
    // again with the new one.
    ComPtr<IZudaraVidScanner> scanner;
    if (GetModbusScanner(addressSpace.Get(), &scanner) == S_OK) {
      (void)scanner->ReleaseDeviceState(this);  // E_INVALIDARG: it had none yet
    }
  }
  m_Applied = true;
  return S_OK;
}

// Refused after removal, so the scanner cannot build a new state for a device that has left.
HRESULT CZudaraVidDevice::GetTimeoutsToSuspend(DWORD* count) {
  if (m_Left.load()) return E_FAIL;
  return CZudaraVidDeviceT<COPCMemoryFolder>::GetTimeoutsToSuspend(count);
}

HRESULT CZudaraVidDevice::GetSuspendPeriod(DWORD* ms) {
  if (m_Left.load()) return E_FAIL;
  return CZudaraVidDeviceT<COPCMemoryFolder>::GetSuspendPeriod(ms);
}

HRESULT CZudaraVidDevice::OnAttach(BOOL removal) {
  // Set before the release, so a racing exchange reads E_FAIL from the getters instead of making a
  // new state.
  m_Left.store(removal != FALSE);  // before the release: no state is made for it again
  HRESULT result = S_OK;
  if (removal) {
    ComPtr<IOPCTKMemoryAS> addressSpace;
    (void)GetAddressSpace(addressSpace.ReleaseAndGetAddressOf());
    ComPtr<IZudaraVidScanner> scanner;
    result = GetModbusScanner(addressSpace.Get(), &scanner);
    // E_INVALIDARG: the device never had a state object.
    if (scanner) {
      // E_INVALIDARG is ignored; any other failure replaces the lookup result.
      const HRESULT released = scanner->ReleaseDeviceState(this);
      if (FAILED(released) && released != E_INVALIDARG) result = released;
    }
  }
  const HRESULT hr = CZudaraVidDeviceT<COPCMemoryFolder>::OnAttach(removal);
  return FAILED(result) ? result : hr;
}

// --- Folders and template trees ---

HRESULT CModbusOPCFolder::ApplyRow(const CFoldersRecord& row, const CModbusRowContext& context) {
  HRESULT hr = SetName(RowText(row.m_Name));
  if (FAILED(hr)) return hr;
  (void)SetBranchFlag(row.m_BranchFlag);
  CModbusOPCFolderSettings settings;
  // NULL root IDs become 0 before the reference is built.
  settings.m_Template1 = {row.m_UseTemplate1,
                          RowReference(row.m_Template1RootID, row.m_Template1RootIDStatus)};
  settings.m_Template2 = {row.m_UseTemplate2,
                          RowReference(row.m_Template2RootID, row.m_Template2RootIDStatus)};
  settings.m_TemplateParameter = static_cast<WORD>(row.m_TemplateBaseAddress);
  // Folders keep no previous settings and reach no scanner, so an online reapply only stores the
  // settings and resyncs templates.
  SetSettings(settings);
  ComPtr<IOPCTKMemoryAS> addressSpace = AddressSpaceFor(this, context);
  hr = SyncTemplateInstances(this, addressSpace.Get(), settings.m_Template1, settings.m_Template2);
  if (FAILED(hr)) return hr;
  (void)SetSequence(static_cast<DWORD>(row.m_Sequence));
  SetRowID(row.m_ID);
  return S_OK;
}

// Only the name, sequence and row ID are applied; the context is unused.
HRESULT CModbusOPCClassBranchRoot::ApplyRow(const CTemplateRootsRecord& row,
                                            const CModbusRowContext&) {
  HRESULT hr = SetName(RowText(row.m_Name));
  if (FAILED(hr)) return hr;
  (void)SetSequence(static_cast<DWORD>(row.m_Sequence));
  SetRowID(row.m_ID);
  return S_OK;
}

HRESULT CModbusOPCClassBranchFolder::ApplyRow(const CTemplateFoldersRecord& row,
                                              const CModbusRowContext&) {
  HRESULT hr = SetName(RowText(row.m_Name));
  if (FAILED(hr)) return hr;
  (void)SetBranchFlag(row.m_BranchFlag);
  (void)SetSequence(static_cast<DWORD>(row.m_Sequence));
  SetRowID(row.m_ID);
  return S_OK;
}

// --- Data items ---

template <class ItemInterface>
HRESULT CModbusDataItemNodeT<ItemInterface>::ApplyRow(const CDataItemsRecord& row,
                                                      const CModbusRowContext& context) {
  // The references first: the configuration is not asked while the tree lock is held.
  IOPCTKConfiguration* configuration = context.configuration;
  // Lookups run before the lock; a NULL or 0 column, a failing lookup or a null configuration
  // leaves the pointer null, which clears that reference on the node.
  ComPtr<IOPCTKConversion> conversion;
  ComPtr<IOPCTKSignal> signal;
  ComPtr<IOPCTKDigitalAlarmDefinition> digital;
  ComPtr<IOPCTKLimitAlarmDefinition> limit;
  if (configuration != nullptr) {
    const LONG conversionID = RowReference(row.m_ConversionID, row.m_ConversionIDStatus);
    const LONG signalID = RowReference(row.m_SimulationSignalID, row.m_SimulationSignalIDStatus);
    const LONG digitalID =
        RowReference(row.m_DigitalAlarmDefinitionID, row.m_DigitalAlarmDefinitionIDStatus);
    const LONG limitID =
        RowReference(row.m_LimitAlarmDefinitionID, row.m_LimitAlarmDefinitionIDStatus);
    if (conversionID != 0) {
      (void)configuration->GetConversion(conversionID, conversion.ReleaseAndGetAddressOf());
    }
    if (signalID != 0) {
      (void)configuration->GetSimulationSignal(signalID, signal.ReleaseAndGetAddressOf());
    }
    if (digitalID != 0) {
      (void)configuration->GetDigitalAlarmDefinition(digitalID, digital.ReleaseAndGetAddressOf());
    }
    if (limitID != 0) {
      (void)configuration->GetLimitAlarmDefinition(limitID, limit.ReleaseAndGetAddressOf());
    }
  }
  // Converted before the lock so that work is not done while the lock is held.
  WString name = RowText(row.m_Name);
  WString itemText = RowText(row.m_ItemText);

  // The row's columns in their order, under one hold of the tree lock: readers see the item as
  // it was or as the row makes it. The objects it referred to are let go after the lock.
  ComPtr<IOPCTKConversion> oldConversion;
  // The old references are held past the locked block, so their final release happens after the
  // lock is dropped.
  ComPtr<IOPCTKSignal> oldSignal;
  ComPtr<IUnknown> oldDigital, oldLimit;
  {
    // The lock spans the brace block; an early return releases it with the earlier steps left
    // applied.
    CTreeWriteLock lock;
    HRESULT hr = this->SetName(name);
    if (FAILED(hr)) return hr;
    hr = this->SetAccessRights(GetDataItemAccessRights(static_cast<DWORD>(row.m_DataKind),
                                                       row.m_BitField));
    if (FAILED(hr)) return hr;
    this->SetArray(row.m_ArrayFlag, row.m_ArrayDimension1,
                   static_cast<WORD>(row.m_ArrayElementCount));
    // The flag is shared by both getters and then discarded; only the objects are kept.
    BOOL flag = FALSE;
    (void)this->GetConversion(oldConversion.ReleaseAndGetAddressOf(), &flag);
    (void)this->GetSimulation(oldSignal.ReleaseAndGetAddressOf(), &flag);
    (void)this->GetDigitalAlarmDefinition(oldDigital.ReleaseAndGetAddressOf());
    (void)this->GetLimitAlarmDefinition(oldLimit.ReleaseAndGetAddressOf());
    // The simulation is set only if the conversion was.
    hr = this->SetConversion(conversion.Get(), row.m_ConversionFlag);
    if (SUCCEEDED(hr)) hr = this->SetSimulation(signal.Get(), row.m_SimulationFlag);
    if (FAILED(hr)) return hr;

    this->SetAddressing(static_cast<DWORD>(row.m_DataKind), static_cast<WORD>(row.m_Address),
                        row.m_BitField, static_cast<BYTE>(row.m_BitOffset),
                        static_cast<BYTE>(row.m_BitCount), static_cast<WORD>(row.m_DataLength));
    // A failing data type is traced but not returned; hr is overwritten by the next step.
    hr = this->SetDataType(static_cast<DWORD>(row.m_DataTypeCode));
    if (FAILED(hr)) {
      ZV_TRACE_HR(0, hr, "Data item %ld \"%s\": data type %ld does not fit data kind %ld.",
                  static_cast<long>(row.m_ID), row.m_Name, static_cast<long>(row.m_DataTypeCode),
                  static_cast<long>(row.m_DataKind));
    }

    hr = this->SetInitialValueFlag(row.m_InitialValueFlag);
    if (FAILED(hr)) return hr;
    ComVariant initial;
    // Empty text leaves initial as VT_EMPTY; the canonical type is read after the data type and
    // conversion are set, so parsing targets the current type.
    if (row.m_InitialValue[0] != '\0') {
      VARTYPE type = VT_EMPTY;
      (void)this->GetCanonicalDataType(&type);
      const HRESULT parsed = ParseInitialValue(RowText(row.m_InitialValue), type,
                                               initial.GetAddress());
      // A parse failure is only traced; SetValue then receives whatever initial holds.
      if (FAILED(parsed)) {
        ZV_TRACE_HR(1, parsed, "Data item %ld \"%s\": initial value \"%s\" does not convert.",
                    static_cast<long>(row.m_ID), row.m_Name, row.m_InitialValue);
      }
    }
    // The value is set on every apply, so empty text replaces an earlier value.
    hr = this->SetValue(&initial.Get());
    if (FAILED(hr)) return hr;

    m_ItemFlag = row.m_ItemFlag;
    // swap moves the text in without copying it under the lock.
    m_ItemText.swap(itemText);
    hr = this->SetDigitalAlarmDefinition(digital.Get());
    if (SUCCEEDED(hr)) hr = this->SetLimitAlarmDefinition(limit.Get());
    if (FAILED(hr)) return hr;
    (void)this->SetSequence(static_cast<DWORD>(row.m_Sequence));
  }
  // Set outside the lock, and only after every step succeeded.
  SetRowID(row.m_ID);
  return S_OK;
}

template <class ItemInterface>
BOOL CModbusDataItemNodeT<ItemInterface>::GetItemFlag() const {
  // The read lock keeps this consistent with ApplyRow's write under the same tree lock.
  CTreeReadLock lock;
  return m_ItemFlag;
}

template <class ItemInterface>
WString CModbusDataItemNodeT<ItemInterface>::GetItemText() const {
  CTreeReadLock lock;
  return m_ItemText;
}

template <class ItemInterface>
HRESULT CModbusDataItemNodeT<ItemInterface>::HasProperty(DWORD propertyId) {
  // Reported here whatever the base answers.
  if (propertyId == OPCTK_PROPERTY_BACKGROUND_POLL) return S_OK;
  return CModbusDataItemT<COPCMemoryDataItem, ItemInterface>::HasProperty(propertyId);
}

template <class ItemInterface>
HRESULT CModbusDataItemNodeT<ItemInterface>::GetPropertyValue(DWORD count, IUnknown* const* path,
                                                              DWORD propertyId, VARIANT* value) {
  if (propertyId != OPCTK_PROPERTY_BACKGROUND_POLL) {
    return CModbusDataItemT<COPCMemoryDataItem, ItemInterface>::GetPropertyValue(count, path,
                                                                               propertyId, value);
  }
  if (value == nullptr) return E_POINTER;
  // Any earlier content is released before it is overwritten; on failure the value is left as it
  // was.
  const HRESULT hr = VariantClear(value);
  if (FAILED(hr)) return hr;
  value->vt = VT_BOOL;
  value->boolVal = GetItemFlag() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

template <class ItemInterface>
HRESULT CModbusDataItemNodeT<ItemInterface>::AdjustCanonicalType(VARTYPE* type) {
  ComPtr<IOPCTKConversion> conversion;
  BOOL apply = FALSE;
  HRESULT hr = this->GetConversion(conversion.ReleaseAndGetAddressOf(), &apply);
  // With no conversion, the flag clear, or a failed lookup, the type is untouched and hr (S_OK or
  // the failure) is returned.
  if (FAILED(hr) || !apply || !conversion) return hr;
  VARTYPE converted = VT_EMPTY;
  hr = conversion->GetDataType(&converted);
  if (FAILED(hr)) return hr;
  *type = static_cast<VARTYPE>((*type & VT_ARRAY) | converted);
  return S_OK;
}
