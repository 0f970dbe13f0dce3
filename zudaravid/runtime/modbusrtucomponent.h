// CZudaraVidComponent: the component of the Modbus server. It is the engine's component
// (runtimelib/opccomponent.h) with the server's identity ("Orvane", "ZudaraVid DA and ZudaraVid
// AE", "ZudaraVid"; so its settings key is SOFTWARE\Orvane\ZudaraVid DA and ZudaraVid AE and its
// default database <data folder>/ZudaraVid.db), the Modbus configuration (which builds the
// Modbus address space) and the Modbus scanner, and one setting of its own read after the
// engine's: "MinimumRTUFrameTimeout" (DWORD, milliseconds, default 0), handed to the driver as
// the process-wide lower bound of the RTU frame times in seconds (the value / 1000).
#pragma once

#include "runtimelib/opccomponent.h"

// The default of "MinimumRTUFrameTimeout": no lower bound.
constexpr DWORD kDefaultMinimumRTUFrameTimeout = 0;

class CZudaraVidComponent : public COPCComponent {
 public:
  HRESULT GetCompanyName(WString* name) override;
  HRESULT GetDescription(WString* description) override;
  HRESULT GetProductName(WString* name) override;

 protected:
  HRESULT CreateConfiguration(IOPCTKConfiguration** configuration) override;
  HRESULT CreateScanner(IOPCTKScanner** scanner) override;
  HRESULT ReadDriverSettings() override;
};
