/*
 * Builds and refreshes the configuration-wide objects (scaling conversions, simulation signals,
 * limit and digital alarm definitions) from their database rows. Each kind has a FromRow mapper
 * that copies the row's columns into a settings struct. A Create function makes a new COM object,
 * applies those settings and hands the object out only if the settings are accepted. An Update
 * function applies a re-read row to an object already loaded. Refused conversion rows are traced
 * with all their columns, and simulation rows failing with E_INVALIDARG are traced as an unknown
 * signal type.
 */
#include "runtimelib/opcconfigurationobjects.h"

#include "platform/trace/trace.h"



namespace {

// Logs every column that SetSettings checks, so a refused row can be matched to the value that
// failed.
void TraceRefusedRow(const CConversionsRecord& row, HRESULT hr) {
  ZV_TRACE_HR(0, hr,
              "Conversions row %ld refused: type %ld, clamping mode %ld, EU range %g to %g, raw "
              "range %g to %g, clamp limits %g to %g.",
              static_cast<long>(row.m_ID), static_cast<long>(row.m_ConversionType),
              static_cast<long>(row.m_ClampingMode), row.m_EULow, row.m_EUHigh, row.m_RawLow,
              row.m_RawHigh, row.m_ClampLow, row.m_ClampHigh);
}

// Create and update both pass through here, so both apply the name and settings in a single
// SetSettings call and trace refusals the same way.
HRESULT ApplyRow(IOPCTKConversionSettings* target, const CConversionsRecord& row) {
  const HRESULT hr = target->SetSettings(ConversionNameFromRow(row), ConversionSettingsFromRow(row));
  if (FAILED(hr)) TraceRefusedRow(row, hr);
  return hr;
}

}  // namespace

WString ConversionNameFromRow(const CConversionsRecord& row) { return DBText(row.m_Name); }

OPCTKConversionSettings ConversionSettingsFromRow(const CConversionsRecord& row) {
  OPCTKConversionSettings settings;
  // A negative code becomes a large one, which the conversion refuses as unknown.
  settings.conversionType = static_cast<DWORD>(row.m_ConversionType);
  // A negative clamping mode wraps to a large DWORD in the same way.
  settings.clampingMode = static_cast<DWORD>(row.m_ClampingMode);
  // Ranges and clamp limits are copied unchecked; the setter decides which of them must be valid
  // for the chosen type and mode.
  settings.euLow = row.m_EULow;
  settings.euHigh = row.m_EUHigh;
  settings.rawLow = row.m_RawLow;
  settings.rawHigh = row.m_RawHigh;
  settings.clampLow = row.m_ClampLow;
  settings.clampHigh = row.m_ClampHigh;
  return settings;
}

HRESULT CreateConversionFromRow(const CConversionsRecord& row, IOPCTKConversion** conversion) {
  // The out pointer is cleared right after this check, so every later failure returns with
  // *conversion null.
  if (conversion == nullptr) return E_POINTER;
  *conversion = nullptr;
  ComPtr<COPCConversionBase> object;
  HRESULT hr = CreateComObject(&object);
  if (FAILED(hr)) return hr;
  // On refusal, `object` releases the new conversion as it leaves scope, so no half-configured
  // object escapes; on success Detach passes its reference to the caller.
  hr = ApplyRow(object.Get(), row);
  if (FAILED(hr)) return hr;
  *conversion = object.Detach();
  return S_OK;
}

HRESULT UpdateConversionFromRow(IOPCTKConversion* conversion, const CConversionsRecord& row) {
  if (conversion == nullptr) return E_POINTER;
  ComPtr<IOPCTKConversionSettings> settings;
  // As queries the conversion for its settings interface; a failure there is returned untraced,
  // because only ApplyRow traces.
  const HRESULT hr = ComPtr<IOPCTKConversion>(conversion).As(&settings);
  if (FAILED(hr)) return hr;
  return ApplyRow(settings.Get(), row);
}



namespace {

// Only E_INVALIDARG is traced, as the unknown-type case; any other code passes through unchanged,
// and returning hr lets callers wrap a whole call in this function.
HRESULT TraceUnknownType(const CSimulationSignalsRecord& row, HRESULT hr) {
  if (hr == E_INVALIDARG) {
    ZV_TRACE_HR(0, hr, "SimulationSignals row %ld has the unknown signal type %ld.",
                static_cast<long>(row.m_ID), static_cast<long>(row.m_SignalType));
  }
  return hr;
}

}  // namespace

// The type is copied unchecked; CreateSignal or ConfigureSignal decides whether it is known.
OPCTKSignalParameters SignalParametersFromRow(const CSimulationSignalsRecord& row) {
  OPCTKSignalParameters parameters;
  parameters.type = row.m_SignalType;
  parameters.offset = row.m_Offset;
  parameters.amplitude = row.m_Amplitude;
  parameters.period = row.m_Period;
  parameters.phase = row.m_Phase;
  parameters.split = row.m_Split;
  parameters.steps = row.m_Steps;
  return parameters;
}

HRESULT CreateSimulationSignalFromRow(const CSimulationSignalsRecord& row, IOPCTKSignal** link,
                                      const CWallClock& clock) {
  if (link == nullptr) return E_POINTER;
  *link = nullptr;
  ComPtr<IOPCTKSignalBaseType> signal;
  // The signal is built first, so an unknown type fails before the holder is allocated.
  HRESULT hr = CreateSignal(SignalParametersFromRow(row), signal.ReleaseAndGetAddressOf(), clock);
  if (FAILED(hr)) return TraceUnknownType(row, hr);
  ComPtr<COPCSignal> holder;
  // The holder gets the same clock as the signal it will hold.
  hr = CreateComObject(&holder, clock);
  if (FAILED(hr)) return hr;
  (void)holder->SetSignal(signal.Get());  // always S_OK
  *link = holder.Detach();
  return S_OK;
}

HRESULT UpdateSimulationSignalFromRow(IOPCTKSignal* link, const CSimulationSignalsRecord& row,
                                      const CWallClock& clock) {
  // `link` is passed to ConfigureSignal without a null check here, and only E_INVALIDARG from it
  // is traced.
  return TraceUnknownType(row, ConfigureSignal(link, SignalParametersFromRow(row), clock));
}



OPCTKLimitAlarmSettings LimitAlarmSettingsFromRow(const CLimitAlarmDefinitionsRecord& row) {
  OPCTKLimitAlarmSettings settings;
  settings.name = DBText(row.m_Name);
  settings.deadband = row.m_DefinitionValue5;
  settings.acknowledgeReturnToNormal = row.m_DefinitionFlag6;
  settings.description = DBText(row.m_DefinitionText7);
  settings.definitionValue = row.m_DefinitionValue8;
  // The same index reads m_SubConditions and writes settings.subConditions, so both must hold at
  // least OPCTK_LIMIT_SUBCONDITION_COUNT entries.
  for (DWORD i = 0; i < OPCTK_LIMIT_SUBCONDITION_COUNT; ++i) {
    const CLimitSubConditionColumns& columns = row.m_SubConditions[i];
    OPCTKAlarmSubCondition& subCondition = settings.subConditions[i];
    subCondition.enabled = columns.m_Enabled;
    subCondition.limit = columns.m_Limit;
    subCondition.message = DBText(columns.m_Message);
    subCondition.severity = columns.m_Severity;
    subCondition.acknowledgeRequired = columns.m_AcknowledgeRequired;
  }
  return settings;
}

HRESULT CreateLimitAlarmDefinitionFromRow(const CLimitAlarmDefinitionsRecord& row,
                                          IOPCTKLimitAlarmDefinition** definition) {
  if (definition == nullptr) return E_POINTER;
  *definition = nullptr;
  ComPtr<COPCLimitAlarmDefinition> object;
  HRESULT hr = CreateComObject(&object);
  if (FAILED(hr)) return hr;
  // A refused setting releases the new object through `object`; failures here are returned without
  // tracing.
  hr = object->SetLimitSettings(LimitAlarmSettingsFromRow(row));
  if (FAILED(hr)) return hr;
  *definition = object.Detach();
  return S_OK;
}

HRESULT UpdateLimitAlarmDefinitionFromRow(IOPCTKLimitAlarmDefinition* definition,
                                          const CLimitAlarmDefinitionsRecord& row) {
  if (definition == nullptr) return E_POINTER;
  return definition->SetLimitSettings(LimitAlarmSettingsFromRow(row));
}



// A digital definition has a single sub-condition, filled from flag columns 9 and 12 and the
// message and severity columns.
OPCTKDigitalAlarmSettings DigitalAlarmSettingsFromRow(const CDigitalAlarmDefinitionsRecord& row) {
  OPCTKDigitalAlarmSettings settings;
  settings.name = DBText(row.m_Name);
  settings.deadband = row.m_DefinitionValue5;
  settings.acknowledgeReturnToNormal = row.m_DefinitionFlag6;
  settings.description = DBText(row.m_DefinitionText7);
  settings.normalState = row.m_DefinitionFlag8;
  settings.subCondition.enabled = row.m_DefinitionFlag9;
  settings.subCondition.message = DBText(row.m_Message);
  settings.subCondition.severity = row.m_Severity;
  settings.subCondition.acknowledgeRequired = row.m_DefinitionFlag12;
  return settings;
}

HRESULT CreateDigitalAlarmDefinitionFromRow(const CDigitalAlarmDefinitionsRecord& row,
                                            IOPCTKDigitalAlarmDefinition** definition) {
  if (definition == nullptr) return E_POINTER;
  *definition = nullptr;
  ComPtr<COPCDigitalAlarmDefinition> object;
  HRESULT hr = CreateComObject(&object);
  if (FAILED(hr)) return hr;
  hr = object->SetDigitalSettings(DigitalAlarmSettingsFromRow(row));
  if (FAILED(hr)) return hr;
  *definition = object.Detach();
  return S_OK;
}

HRESULT UpdateDigitalAlarmDefinitionFromRow(IOPCTKDigitalAlarmDefinition* definition,
                                            const CDigitalAlarmDefinitionsRecord& row) {
  if (definition == nullptr) return E_POINTER;
  return definition->SetDigitalSettings(DigitalAlarmSettingsFromRow(row));
}
