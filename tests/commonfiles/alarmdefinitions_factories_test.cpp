// Alarm definitions built from their rows: every column reaches its role, and a re-read row
// updates a definition in place.
#include <gtest/gtest.h>

#include "runtimelib/opcconfigurationobjects.h"
#include "tests/db_support/dbtestsupport.h"

namespace {

using namespace dbtest;
using AlarmDefinitionFactories = ConfigurationDatabase;

// The wide form of the text expected at column k of row r, so it can be compared with the wide
// strings in the settings structures.
WString PositionWide(ULONG k, ULONG r) { return Utf8ToWide(PositionText(k, r)); }

// Every column of each inserted row holds a value that depends on its position, so a column read
// into the wrong field gives a mismatch.
TEST_F(AlarmDefinitionFactories, LimitDefinitionTakesEveryColumnInItsRole) {
  {
    Writer writer(m_Database);
    InsertPositionRows(writer, kLimitAlarmDefinitionsTable,
                       CLimitAlarmDefinitionsRecord::kLayout);
  }
  const auto rows =
      ReadPositionRows<CLimitAlarmDefinitionsRecord>(m_Database, kLimitAlarmDefinitionsTable);
  for (ULONG r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[r];
    ComPtr<IOPCTKLimitAlarmDefinition> definition;
    ASSERT_EQ(CreateLimitAlarmDefinitionFromRow(row, definition.ReleaseAndGetAddressOf()), S_OK);

    OPCTKLimitAlarmSettings settings;
    ASSERT_EQ(definition->GetLimitSettings(&settings), S_OK);
    EXPECT_EQ(settings.name, PositionWide(3, r));
    EXPECT_EQ(settings.deadband, PositionDouble(5, r));
    EXPECT_EQ(settings.acknowledgeReturnToNormal, PositionYesNo(6, r));
    EXPECT_EQ(settings.description, PositionWide(7, r));
    EXPECT_EQ(settings.definitionValue, PositionDouble(8, r));
    for (DWORD i = 0; i < OPCTK_LIMIT_SUBCONDITION_COUNT; ++i) {
      SCOPED_TRACE(WideToUtf8(kLimitSubConditionNames[i]));
      // Each limit sub-condition takes five consecutive columns starting at column 9: enabled,
      // limit, message, severity and acknowledge-required. For example, i = 1 uses columns 14 to
      // 18.
      const ULONG first = 9 + 5 * i;
      const OPCTKAlarmSubCondition& sub = settings.subConditions[i];
      EXPECT_EQ(sub.enabled, PositionYesNo(first, r));
      EXPECT_EQ(sub.limit, PositionDouble(first + 1, r));
      EXPECT_EQ(sub.message, PositionWide(first + 2, r));
      EXPECT_EQ(sub.severity, PositionLong(first + 3, r));
      EXPECT_EQ(sub.acknowledgeRequired, PositionYesNo(first + 4, r));
    }

    // The common view of the same definition.
    ComPtr<IOPCTKAlarmDefinition> common;
    // The same object must also answer as the general alarm definition, and that view must report
    // the same name and description as the limit view.
    ASSERT_EQ(definition.As(&common), S_OK);
    OPCTKAlarmDefinitionSettings shared;
    ASSERT_EQ(common->GetDefinitionSettings(&shared), S_OK);
    EXPECT_EQ(shared.name, PositionWide(3, r));
    EXPECT_EQ(shared.description, PositionWide(7, r));
  }
}

TEST_F(AlarmDefinitionFactories, DigitalDefinitionTakesEveryColumnInItsRole) {
  {
    Writer writer(m_Database);
    InsertPositionRows(writer, kDigitalAlarmDefinitionsTable,
                       CDigitalAlarmDefinitionsRecord::kLayout);
  }
  const auto rows =
      ReadPositionRows<CDigitalAlarmDefinitionsRecord>(m_Database, kDigitalAlarmDefinitionsTable);
  for (ULONG r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const auto& row = rows[r];
    ComPtr<IOPCTKDigitalAlarmDefinition> definition;
    ASSERT_EQ(CreateDigitalAlarmDefinitionFromRow(row, definition.ReleaseAndGetAddressOf()), S_OK);

    OPCTKDigitalAlarmSettings settings;
    ASSERT_EQ(definition->GetDigitalSettings(&settings), S_OK);
    EXPECT_EQ(settings.name, PositionWide(3, r));
    EXPECT_EQ(settings.deadband, PositionDouble(5, r));
    EXPECT_EQ(settings.acknowledgeReturnToNormal, PositionYesNo(6, r));
    EXPECT_EQ(settings.description, PositionWide(7, r));
    EXPECT_EQ(settings.normalState, PositionYesNo(8, r));
    EXPECT_EQ(settings.subCondition.enabled, PositionYesNo(9, r));
    // A digital row has no limit column, so the sub-condition's limit is expected to stay 0.0.
    EXPECT_EQ(settings.subCondition.limit, 0.0);
    EXPECT_EQ(settings.subCondition.message, PositionWide(10, r));
    EXPECT_EQ(settings.subCondition.severity, PositionLong(11, r));
    EXPECT_EQ(settings.subCondition.acknowledgeRequired, PositionYesNo(12, r));
  }
}

// Each definition is created from one row, and then the changed row is applied to that same
// object. The new values must be readable through the pointer that already existed.
TEST_F(AlarmDefinitionFactories, ReReadRowsUpdateTheDefinitionsInPlace) {
  CLimitAlarmDefinitionsRecord limitRow{};
  limitRow.m_ID = 4;
  std::snprintf(limitRow.m_Name, sizeof limitRow.m_Name, "Tank level");
  limitRow.m_SubConditions[OPCTK_LIMIT_HI].m_Limit = 80.0;
  ComPtr<IOPCTKLimitAlarmDefinition> limit;
  ASSERT_EQ(CreateLimitAlarmDefinitionFromRow(limitRow, limit.ReleaseAndGetAddressOf()), S_OK);
  std::snprintf(limitRow.m_Name, sizeof limitRow.m_Name, "Tank level B");
  limitRow.m_SubConditions[OPCTK_LIMIT_HI].m_Limit = 85.0;
  limitRow.m_SubConditions[OPCTK_LIMIT_HI].m_Severity = 700;
  ASSERT_EQ(UpdateLimitAlarmDefinitionFromRow(limit.Get(), limitRow), S_OK);
  OPCTKLimitAlarmSettings limitSettings;
  ASSERT_EQ(limit->GetLimitSettings(&limitSettings), S_OK);
  EXPECT_EQ(limitSettings.name, u"Tank level B");
  EXPECT_EQ(limitSettings.subConditions[OPCTK_LIMIT_HI].limit, 85.0);
  EXPECT_EQ(limitSettings.subConditions[OPCTK_LIMIT_HI].severity, 700);

  CDigitalAlarmDefinitionsRecord digitalRow{};
  digitalRow.m_ID = 5;
  // The flag starts nonzero and is then set to 0 before the update. After the update, normalState
  // must read FALSE.
  digitalRow.m_DefinitionFlag8 = -1;
  ComPtr<IOPCTKDigitalAlarmDefinition> digital;
  ASSERT_EQ(CreateDigitalAlarmDefinitionFromRow(digitalRow, digital.ReleaseAndGetAddressOf()),
            S_OK);
  digitalRow.m_DefinitionFlag8 = 0;
  std::snprintf(digitalRow.m_Message, sizeof digitalRow.m_Message, "Pump stopped");
  ASSERT_EQ(UpdateDigitalAlarmDefinitionFromRow(digital.Get(), digitalRow), S_OK);
  OPCTKDigitalAlarmSettings digitalSettings;
  ASSERT_EQ(digital->GetDigitalSettings(&digitalSettings), S_OK);
  EXPECT_EQ(digitalSettings.normalState, FALSE);
  EXPECT_EQ(digitalSettings.subCondition.message, u"Pump stopped");

  // A null definition to update and a null out-pointer are both rejected with E_POINTER.
  EXPECT_EQ(UpdateLimitAlarmDefinitionFromRow(nullptr, limitRow), E_POINTER);
  EXPECT_EQ(CreateDigitalAlarmDefinitionFromRow(digitalRow, nullptr), E_POINTER);
}

TEST_F(AlarmDefinitionFactories, OutOfMemoryMakesNoDefinition) {
  const CLimitAlarmDefinitionsRecord row{};
  ScopedAllocationFailure failure(0, 1);
  // The out-pointer starts out non-null, so the check below shows that a failed create sets it to
  // null itself.
  IOPCTKLimitAlarmDefinition* definition = reinterpret_cast<IOPCTKLimitAlarmDefinition*>(1);
  EXPECT_EQ(CreateLimitAlarmDefinitionFromRow(row, &definition), E_OUTOFMEMORY);
  EXPECT_EQ(definition, nullptr);
}

}  // namespace
