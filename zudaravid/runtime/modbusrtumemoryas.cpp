#include "zudaravid/runtime/modbusrtumemoryas.h"

#include "zudaravid/runtime/modbusrtutag.h"

HRESULT CZudaraVidMemoryAS::Initialize() { return RegisterSerialPortClass(this); }

HRESULT CZudaraVidMemoryAS::CreateTagObject(const COPCPosition::Path& path,
                                            ComPtr<IOPCTKTag>* tag) {
  if (tag == nullptr) return E_POINTER;
  ComPtr<IUnknown> item;
  const bool modbusItem =
      !path.empty() &&
      (SUCCEEDED(path.back()->QueryInterface(IZudaraVidDataItem::kIID,
                                             item.ReleaseAndGetVoidAddressOf())) ||
       SUCCEEDED(path.back()->QueryInterface(IModbusOPCClassBranch2DataItem::kIID,
                                             item.ReleaseAndGetVoidAddressOf())));
  if (!modbusItem) return COPCMemoryAS::CreateTagObject(path, tag);
  ComPtr<CZudaraVidTag> created;
  const HRESULT hr = CreateComObject(&created);
  *tag = created;
  return hr;
}
