/*
 * Lists every configuration table in one static array, each with its table name, table ID and the
 * record layout its rows are read into, and hands the array out as a span. The schema script path
 * comes from a build-time macro, and CreateConfigurationDatabase runs that script to make an empty
 * database. The three bookkeeping tables carry table ID 0 and the other eighteen carry 1 to 18 in
 * array order. Several tables share a layout: the six data item tables all use CDataItemsRecord's,
 * and both template root tables use CTemplateRootsRecord's.
 */
#include "zudaravid/commonfiles/configurationschema.h"

#include "commonfiles/conversions.h"
#include "commonfiles/deletedobjects.h"
#include "commonfiles/digitalalarmdefinitions.h"
#include "commonfiles/idsequences.h"
#include "commonfiles/limitalarmdefinitions.h"
#include "commonfiles/signals.h"
#include "commonfiles/tableids.h"
#include "platform/db/createdatabase.h"
#include "zudaravid/commonfiles/dataitems.h"
#include "zudaravid/commonfiles/deviceparameters.h"
#include "zudaravid/commonfiles/devices.h"
#include "zudaravid/commonfiles/folders1.h"
#include "zudaravid/commonfiles/ports.h"
#include "zudaravid/commonfiles/templatefolders.h"

namespace {

// Table IDs as sql/schema.sql writes them into TableIDs.
const ConfigurationTable kTables[] = {
    {kIDSequencesTable, 0, &CIDSequencesRecord::kLayout},
    {kTableIDsTable, 0, &CTableIDsRecord::kLayout},
    {kDeletedObjectsTable, 0, &CDeletedObjectsRecord::kLayout},
    {kTemplate1FoldersRootTable, 1, &CTemplateRootsRecord::kLayout},
    {kTemplate1FoldersTable, 2, &CTemplateFoldersRecord::kLayout},
    {kTemplate1DataItemsRootTable, 3, &CDataItemsRecord::kLayout},
    {kTemplate1DataItemsTable, 4, &CDataItemsRecord::kLayout},
    {kTemplate2FoldersRootTable, 5, &CTemplateRootsRecord::kLayout},
    {kTemplate2FoldersTable, 6, &CTemplateFoldersRecord::kLayout},
    {kTemplate2DataItemsRootTable, 7, &CDataItemsRecord::kLayout},
    {kTemplate2DataItemsTable, 8, &CDataItemsRecord::kLayout},
    {kPortsTable, 9, &CPortsRecord::kLayout},
    {kDevicesTable, 10, &CDevicesRecord::kLayout},
    {kFoldersTable, 11, &CFoldersRecord::kLayout},
    {kDataItemsRootTable, 12, &CDataItemsRecord::kLayout},
    {kDataItemsTable, 13, &CDataItemsRecord::kLayout},
    {kConversionsTable, 14, &CConversionsRecord::kLayout},
    {kSimulationSignalsTable, 15, &CSimulationSignalsRecord::kLayout},
    {kDigitalAlarmDefinitionsTable, 16, &CDigitalAlarmDefinitionsRecord::kLayout},
    {kLimitAlarmDefinitionsTable, 17, &CLimitAlarmDefinitionsRecord::kLayout},
    {kDeviceParametersTable, 18, &CDeviceParametersRecord::kLayout},
};

}  // namespace

// A view of the static array (21 entries), valid for the life of the program; nothing is copied.
std::span<const ConfigurationTable> ConfigurationTables() { return kTables; }

// The value of the ZV_CONFIGURATION_SCHEMA macro, fixed when this file is compiled; nothing here
// checks that the file exists.
std::filesystem::path ConfigurationSchemaScript() { return ZV_CONFIGURATION_SCHEMA; }

// The HRESULT of CreateDatabaseFromScript is passed back unchanged.
HRESULT CreateConfigurationDatabase(const std::filesystem::path& database) {
  return CreateDatabaseFromScript(database, ConfigurationSchemaScript());
}
