#include "commonfiles/limitalarmdefinitions.h"

namespace {

using R = CLimitAlarmDefinitionsRecord;

#define ZV_SUB_CONDITION(index, first)                                                 \
  ZV_DB_COLUMN(R, (first), YesNo, m_SubConditions[index].m_Enabled),                   \
      ZV_DB_COLUMN(R, (first) + 1, Double, m_SubConditions[index].m_Limit),            \
      ZV_DB_COLUMN(R, (first) + 2, Text, m_SubConditions[index].m_Message),            \
      ZV_DB_COLUMN(R, (first) + 3, Long, m_SubConditions[index].m_Severity),           \
      ZV_DB_COLUMN(R, (first) + 4, YesNo, m_SubConditions[index].m_AcknowledgeRequired)

constexpr DBColumnBinding kColumns[] = {
    ZV_DB_COLUMN(R, 1, Long, m_ID),
    ZV_DB_COLUMN(R, 2, Long, m_ParentID),
    ZV_DB_COLUMN(R, 3, Text, m_Name),
    ZV_DB_COLUMN(R, 4, Long, m_Sequence),
    ZV_DB_COLUMN(R, 5, Double, m_DefinitionValue5),
    ZV_DB_COLUMN(R, 6, YesNo, m_DefinitionFlag6),
    ZV_DB_COLUMN(R, 7, Text, m_DefinitionText7),
    ZV_DB_COLUMN(R, 8, Double, m_DefinitionValue8),
    ZV_SUB_CONDITION(kLoLo, 9),
    ZV_SUB_CONDITION(kLo, 14),
    ZV_SUB_CONDITION(kHi, 19),
    ZV_SUB_CONDITION(kHiHi, 24),
};

#undef ZV_SUB_CONDITION

}  // namespace

constinit const DBRecordLayout CLimitAlarmDefinitionsRecord::kLayout{
    "CLimitAlarmDefinitionsRecord", kColumns, sizeof(R)};

OPCTKLimitAlarmSettings LimitAlarmSettingsFromRow(const CLimitAlarmDefinitionsRecord& row) {
  OPCTKLimitAlarmSettings settings;
  settings.name = DBText(row.m_Name);
  settings.deadband = row.m_DefinitionValue5;
  settings.acknowledgeReturnToNormal = row.m_DefinitionFlag6;
  settings.description = DBText(row.m_DefinitionText7);
  settings.definitionValue = row.m_DefinitionValue8;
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
