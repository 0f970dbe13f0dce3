/*
 * Implements the line comparison, the shared leaves of the port class and the registration of that
 * class. A leaf read passes its path to PortOfPath to find the port node, then ReadSetting asks
 * that port for the leaf's setting and converts it to the leaf's canonical variant type.
 * Registration builds one folder holding one leaf per setting and gives it to the address space as
 * the class root.
 */
#include "runtimelib/opcserialport.h"

#include "platform/com/filetime.h"
#include "runtimelib/opcaccessrights.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcquality.h"

bool COPCSerialPortSettings::SameLine(const COPCSerialPortSettings& other) const {
  // Flags are negated before they are compared, so any nonzero BOOL counts as true: an
  // m_OutxCtsFlow of 1 matches one of -1.
  return m_FileName == other.m_FileName && m_BaudRate == other.m_BaudRate &&
         m_ByteSize == other.m_ByteSize && !m_OutxCtsFlow == !other.m_OutxCtsFlow &&
         !m_ParityChecking == !other.m_ParityChecking && m_ParityScheme == other.m_ParityScheme &&
         m_RtsControl == other.m_RtsControl && m_StopBits == other.m_StopBits;
}

namespace {

struct SettingInfo {
  const char16_t* name;
  VARTYPE type;
};

// Indexed by COPCSerialPortLeaf::Setting, so the rows must stay in the enum's order; SettingName,
// GetCanonicalType and RegisterSerialPortClass all read the table by that index.
constexpr SettingInfo kSettings[COPCSerialPortLeaf::kSettingCount] = {
    {u"FileName", VT_BSTR},     {u"BaudRate", VT_I4},        {u"ByteSize", VT_I2},
    {u"OutxCtsFlow", VT_BOOL},  {u"ParityChecking", VT_BOOL}, {u"ParityScheme", VT_I2},
    {u"RtsControl", VT_I2},     {u"StopBits", VT_I2},
};

// The port a leaf is read through: the branch that holds the port class instance on the path.
ComPtr<IOPCTKSerialPort> PortOfPath(DWORD count, IUnknown* const* path) {
  if (path == nullptr) return nullptr;
  // Walks from the last path element down to index 1, so path[i - 1] always exists; with count 3
  // it tries path[2] and then path[1]. The matching instance with the highest index wins.
  for (DWORD i = count; i-- > 1;) {
    ComPtr<IOPCTKClassBranch> instance;
    if (FAILED(path[i]->QueryInterface(IOPCTKClassBranch::kIID,
                                       instance.ReleaseAndGetVoidAddressOf()))) {
      continue;
    }
    WString className;
    DWORD classID = 0;
    if (FAILED(instance->GetClassName(&className)) || FAILED(instance->GetClassID(&classID)) ||
        className != kSerialPortClassName || classID != kSerialPortClassID) {
      continue;
    }
    ComPtr<IOPCTKSerialPort> port;
    (void)path[i - 1]->QueryInterface(IOPCTKSerialPort::kIID, port.ReleaseAndGetVoidAddressOf());
    return port;
  }
  return nullptr;
}

HRESULT ReadSetting(IOPCTKSerialPort* port, COPCSerialPortLeaf::Setting setting,
                    VARIANT* value) {
  HRESULT hr = S_OK;
  BYTE byte = 0;
  BOOL flag = FALSE;
  switch (setting) {
    case COPCSerialPortLeaf::kFileName: {
      WString name;
      hr = port->GetPortName(&name);
      if (FAILED(hr)) return hr;
      // vt is set only after the string exists, so a failed allocation leaves the variant's type
      // as the caller initialised it.
      value->bstrVal = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
      if (value->bstrVal == nullptr) return E_OUTOFMEMORY;
      value->vt = VT_BSTR;
      return S_OK;
    }
    case COPCSerialPortLeaf::kBaudRate: {
      DWORD rate = 0;
      hr = port->GetBaudRate(&rate);
      if (FAILED(hr)) return hr;
      value->vt = VT_I4;
      value->lVal = static_cast<LONG>(rate);
      return S_OK;
    }
    case COPCSerialPortLeaf::kOutxCtsFlow:
    case COPCSerialPortLeaf::kParityChecking:
      hr = setting == COPCSerialPortLeaf::kOutxCtsFlow ? port->GetCtsFlowControl(&flag)
                                                       : port->GetParityCheck(&flag);
      if (FAILED(hr)) return hr;
      value->vt = VT_BOOL;
      value->boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    // The four BYTE settings only fetch their value here and share the VT_I2 conversion after the
    // switch.
    case COPCSerialPortLeaf::kByteSize: hr = port->GetDataBits(&byte); break;
    case COPCSerialPortLeaf::kParityScheme: hr = port->GetParity(&byte); break;
    case COPCSerialPortLeaf::kRtsControl: hr = port->GetRtsControl(&byte); break;
    case COPCSerialPortLeaf::kStopBits: hr = port->GetStopBits(&byte); break;
    default: return E_FAIL;
  }
  if (FAILED(hr)) return hr;
  value->vt = VT_I2;
  value->iVal = byte;
  return S_OK;
}

}  // namespace

const char16_t* COPCSerialPortLeaf::SettingName(Setting setting) {
  // A setting out of range gets an empty name rather than a read past the table.
  return setting < kSettingCount ? kSettings[setting].name : u"";
}

HRESULT COPCSerialPortLeaf::GetCanonicalType(VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  *type = kSettings[m_Setting].type;
  return S_OK;
}

HRESULT COPCSerialPortLeaf::ReadValue(DWORD count, IUnknown* const* path, FILETIME* timeStamp,
                                      WORD* quality, VARIANT* value) {
  if (timeStamp == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  ComPtr<IOPCTKSerialPort> port = PortOfPath(count, path);
  if (!port) return E_FAIL;
  // The setting is read into a local variant, so on any failure the caller's value, quality and
  // timestamp stay as they were.
  VARIANT read;
  VariantInit(&read);
  const HRESULT hr = ReadSetting(port.Get(), m_Setting, &read);
  if (FAILED(hr)) return hr;
  *quality = OPC_QUALITY_GOOD;
  *timeStamp = FileTimeNow();
  return ReplaceVariant(value, &read);
}

HRESULT COPCSerialPortLeaf::WriteValue(DWORD, IUnknown* const*, const VARIANT*) {
  // Every setting is read-only, whatever the path or value.
  return OPC_E_BADRIGHTS;
}

HRESULT RegisterSerialPortClass(IOPCTKMemoryAS* addressSpace) {
  if (addressSpace == nullptr) return E_INVALIDARG;
  ComPtr<COPCMemoryFolder> root;
  HRESULT hr = CreateComObject(&root);
  if (FAILED(hr)) return hr;
  (void)root->SetAddressSpace(addressSpace);
  // Leaves are created in enum order, each with its setting fixed. The first failure returns
  // before RegisterClass, so a partly built class is never registered.
  for (int i = 0; i < COPCSerialPortLeaf::kSettingCount; ++i) {
    ComPtr<COPCSerialPortLeaf> leaf;
    hr = CreateComObject(&leaf, static_cast<COPCSerialPortLeaf::Setting>(i));
    if (SUCCEEDED(hr)) hr = leaf->SetName(kSettings[i].name);
    if (SUCCEEDED(hr)) hr = leaf->SetAddressSpace(addressSpace);
    if (SUCCEEDED(hr)) hr = root->AddChild(leaf.Get());
    if (FAILED(hr)) return hr;
  }
  return addressSpace->RegisterClass(kSerialPortClassName, kSerialPortClassID, root.Get());
}
