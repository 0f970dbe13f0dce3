#include "commonfiles/conversions.h"

#include "platform/trace/trace.h"

namespace {

using R = CConversionsRecord;
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_COLUMN(R, 2, Long, m_ParentID),
    ZV_DB_COLUMN(R, 3, Text, m_Name),
    ZV_DB_COLUMN(R, 4, Long, m_Sequence),
    ZV_DB_COLUMN(R, 5, Long, m_ConversionType),
    ZV_DB_COLUMN(R, 6, Double, m_EULow),
    ZV_DB_COLUMN(R, 7, Double, m_EUHigh),
    ZV_DB_COLUMN(R, 8, Double, m_RawLow),
    ZV_DB_COLUMN(R, 9, Double, m_RawHigh),
    ZV_DB_COLUMN(R, 10, Long, m_ClampingMode),
    ZV_DB_COLUMN(R, 11, Double, m_ClampLow),
    ZV_DB_COLUMN(R, 12, Double, m_ClampHigh),
};

}  // namespace

constinit const DBRecordLayout CConversionsRecord::kLayout{
    "CConversionsRecord", kColumns, sizeof(R)};

namespace {

void TraceRefusedRow(const CConversionsRecord& row, HRESULT hr) {
  ZV_TRACE_HR(0, hr,
              "Conversions row %ld refused: type %ld, clamping mode %ld, EU range %g to %g, raw "
              "range %g to %g, clamp limits %g to %g.",
              static_cast<long>(row.m_ID), static_cast<long>(row.m_ConversionType),
              static_cast<long>(row.m_ClampingMode), row.m_EULow, row.m_EUHigh, row.m_RawLow,
              row.m_RawHigh, row.m_ClampLow, row.m_ClampHigh);
}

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
  settings.clampingMode = static_cast<DWORD>(row.m_ClampingMode);
  settings.euLow = row.m_EULow;
  settings.euHigh = row.m_EUHigh;
  settings.rawLow = row.m_RawLow;
  settings.rawHigh = row.m_RawHigh;
  settings.clampLow = row.m_ClampLow;
  settings.clampHigh = row.m_ClampHigh;
  return settings;
}

HRESULT CreateConversionFromRow(const CConversionsRecord& row, IOPCTKConversion** conversion) {
  if (conversion == nullptr) return E_POINTER;
  *conversion = nullptr;
  ComPtr<COPCConversionBase> object;
  HRESULT hr = CreateComObject(&object);
  if (FAILED(hr)) return hr;
  hr = ApplyRow(object.Get(), row);
  if (FAILED(hr)) return hr;
  *conversion = object.Detach();
  return S_OK;
}

HRESULT UpdateConversionFromRow(IOPCTKConversion* conversion, const CConversionsRecord& row) {
  if (conversion == nullptr) return E_POINTER;
  ComPtr<IOPCTKConversionSettings> settings;
  const HRESULT hr = ComPtr<IOPCTKConversion>(conversion).As(&settings);
  if (FAILED(hr)) return hr;
  return ApplyRow(settings.Get(), row);
}
