#include "commonfiles/digitalalarmdefinitions.h"

namespace {

using R = CDigitalAlarmDefinitionsRecord;
constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_COLUMN(R, 2, Long, m_ParentID),
    ZV_DB_COLUMN(R, 3, Text, m_Name),
    ZV_DB_COLUMN(R, 4, Long, m_Sequence),
    ZV_DB_COLUMN(R, 5, Double, m_DefinitionValue5),
    ZV_DB_COLUMN(R, 6, YesNo, m_DefinitionFlag6),
    ZV_DB_COLUMN(R, 7, Text, m_DefinitionText7),
    ZV_DB_COLUMN(R, 8, YesNo, m_DefinitionFlag8),
    ZV_DB_COLUMN(R, 9, YesNo, m_DefinitionFlag9),
    ZV_DB_COLUMN(R, 10, Text, m_Message),
    ZV_DB_COLUMN(R, 11, Long, m_Severity),
    ZV_DB_COLUMN(R, 12, YesNo, m_DefinitionFlag12),
};

}  // namespace

constinit const DBRecordLayout CDigitalAlarmDefinitionsRecord::kLayout{
    "CDigitalAlarmDefinitionsRecord", kColumns, sizeof(R)};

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
