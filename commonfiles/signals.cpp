#include "commonfiles/signals.h"

#include "platform/trace/trace.h"

namespace {

using R = CSimulationSignalsRecord;
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_COLUMN(R, 2, Long, m_ParentID),
    ZV_DB_COLUMN(R, 3, Text, m_Name),
    ZV_DB_COLUMN(R, 4, Long, m_Sequence),
    ZV_DB_COLUMN(R, 5, Long, m_SignalType),
    ZV_DB_COLUMN(R, 6, Double, m_Offset),
    ZV_DB_COLUMN(R, 7, Double, m_Amplitude),
    ZV_DB_COLUMN(R, 8, Double, m_Period),
    ZV_DB_COLUMN(R, 9, Double, m_Phase),
    ZV_DB_COLUMN(R, 10, Double, m_Split),
    ZV_DB_COLUMN(R, 11, Long, m_Steps),
};

}  // namespace

constinit const DBRecordLayout CSimulationSignalsRecord::kLayout{
    "CSimulationSignalsRecord", kColumns, sizeof(R)};

namespace {

HRESULT TraceUnknownType(const CSimulationSignalsRecord& row, HRESULT hr) {
  if (hr == E_INVALIDARG) {
    ZV_TRACE_HR(0, hr, "SimulationSignals row %ld has the unknown signal type %ld.",
                static_cast<long>(row.m_ID), static_cast<long>(row.m_SignalType));
  }
  return hr;
}

}  // namespace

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
  HRESULT hr = CreateSignal(SignalParametersFromRow(row), signal.ReleaseAndGetAddressOf(), clock);
  if (FAILED(hr)) return TraceUnknownType(row, hr);
  ComPtr<COPCSignal> holder;
  hr = CreateComObject(&holder, clock);
  if (FAILED(hr)) return hr;
  (void)holder->SetSignal(signal.Get());  // always S_OK
  *link = holder.Detach();
  return S_OK;
}

HRESULT UpdateSimulationSignalFromRow(IOPCTKSignal* link, const CSimulationSignalsRecord& row,
                                      const CWallClock& clock) {
  return TraceUnknownType(row, ConfigureSignal(link, SignalParametersFromRow(row), clock));
}
