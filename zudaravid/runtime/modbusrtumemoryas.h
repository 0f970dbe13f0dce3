// The memory address space of the Modbus driver. It registers the port class when it starts and
// makes Modbus tags (CZudaraVidTag) for its data items; other leaves (the port class items) get
// the memory address space's own. Its nodes are the driver's (modbusrtunodes.h).
#pragma once

#include "runtimelib/opcmemoryas.h"
#include "zudaravid/runtime/modbusrtunodes.h"

class CZudaraVidMemoryAS : public COPCMemoryAS {
 public:
  // Registers the port class (RegisterSerialPortClass).
  HRESULT Initialize() override;

 protected:
  HRESULT CreateTagObject(const COPCPosition::Path& path, ComPtr<IOPCTKTag>* tag) override;
};
