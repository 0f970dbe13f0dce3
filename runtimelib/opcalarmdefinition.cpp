/*
 * Keeps limit and digital alarm settings behind one lock per definition and copies them whole on
 * each get and set, so a reader never sees half of an update.
 */
#include "runtimelib/opcalarmdefinition.h"

HRESULT COPCLimitAlarmDefinition::GetLimitSettings(OPCTKLimitAlarmSettings* settings) {
  return GetSettings(settings);
}

HRESULT COPCLimitAlarmDefinition::SetLimitSettings(const OPCTKLimitAlarmSettings& settings) {
  return SetSettings(settings);
}

HRESULT COPCDigitalAlarmDefinition::GetDigitalSettings(OPCTKDigitalAlarmSettings* settings) {
  return GetSettings(settings);
}

HRESULT COPCDigitalAlarmDefinition::SetDigitalSettings(const OPCTKDigitalAlarmSettings& settings) {
  return SetSettings(settings);
}
