// The objects of the configuration-wide tables built from their rows: scaling conversions,
// simulation signals and alarm definitions. A row read again in an update is applied to the
// object already loaded for its ID, in one step, so readers never see half of a change.
#pragma once

#include "commonfiles/conversions.h"
#include "commonfiles/digitalalarmdefinitions.h"
#include "commonfiles/limitalarmdefinitions.h"
#include "commonfiles/signals.h"
#include "runtimelib/opcalarmdefinition.h"
#include "runtimelib/opcconversions.h"
#include "runtimelib/opcsignal.h"

// The name and settings of a row.
WString ConversionNameFromRow(const CConversionsRecord& row);
OPCTKConversionSettings ConversionSettingsFromRow(const CConversionsRecord& row);

// A new conversion with the row's name and settings. A row the conversion refuses (an unknown
// type or clamping mode, or a range or clamp limits in use that their setter refuses; see
// IOPCTKConversionSettings) gives E_INVALIDARG, traced with the row's ID, and no conversion.
HRESULT CreateConversionFromRow(const CConversionsRecord& row, IOPCTKConversion** conversion);

// Gives a loaded conversion the name and settings of its re-read row in one step. A refused row
// gives E_INVALIDARG, traced, and leaves the conversion as it was; E_NOINTERFACE for an object
// that takes no settings (not made by CreateConversionFromRow).
HRESULT UpdateConversionFromRow(IOPCTKConversion* conversion, const CConversionsRecord& row);

// The type and parameters of a row.
OPCTKSignalParameters SignalParametersFromRow(const CSimulationSignalsRecord& row);

// A new link holding a signal of the row's type and parameters, reading time from `clock` (which
// must outlive it). An unknown type gives E_INVALIDARG, traced with the row's ID, and no link.
HRESULT CreateSimulationSignalFromRow(const CSimulationSignalsRecord& row, IOPCTKSignal** link,
                                      const CWallClock& clock = SystemWallClock());

// Applies a re-read row to a loaded link (ConfigureSignal): the same type updates the signal in
// place, keeping its counters; another type replaces the signal inside the link; an unknown type
// leaves the link without a signal and gives E_INVALIDARG, traced.
HRESULT UpdateSimulationSignalFromRow(IOPCTKSignal* link, const CSimulationSignalsRecord& row,
                                      const CWallClock& clock = SystemWallClock());

// The settings of a row (roles of the columns: runtimelib/opcalarmdefinition.h).
OPCTKLimitAlarmSettings LimitAlarmSettingsFromRow(const CLimitAlarmDefinitionsRecord& row);

// A new definition with the settings of the row. E_OUTOFMEMORY.
HRESULT CreateLimitAlarmDefinitionFromRow(const CLimitAlarmDefinitionsRecord& row,
                                          IOPCTKLimitAlarmDefinition** definition);

// Gives a loaded definition the settings of its re-read row in one step.
HRESULT UpdateLimitAlarmDefinitionFromRow(IOPCTKLimitAlarmDefinition* definition,
                                          const CLimitAlarmDefinitionsRecord& row);

// The settings of a row (roles of the columns: runtimelib/opcalarmdefinition.h).
OPCTKDigitalAlarmSettings DigitalAlarmSettingsFromRow(const CDigitalAlarmDefinitionsRecord& row);

// A new definition with the settings of the row. E_OUTOFMEMORY.
HRESULT CreateDigitalAlarmDefinitionFromRow(const CDigitalAlarmDefinitionsRecord& row,
                                            IOPCTKDigitalAlarmDefinition** definition);

// Gives a loaded definition the settings of its re-read row in one step.
HRESULT UpdateDigitalAlarmDefinitionFromRow(IOPCTKDigitalAlarmDefinition* definition,
                                            const CDigitalAlarmDefinitionsRecord& row);
