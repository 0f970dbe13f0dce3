// The toy server's classes (counters, each with one child object, and a monitor) and the
// process-wide counts the monitor reports. They live in the toy peer program's server process.
#pragma once

#include <vector>

#include "platform/broker/broker.h"

// The listener's class table: CLSID_ToyCounter and CLSID_ToyMonitor.
std::vector<BrokerClass> ToyClasses();
// Counts a connection opened or closed (the listener's onConnection).
void CountToyConnection(const BrokerConnectionEvent& event);
