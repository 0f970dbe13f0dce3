// The client's commands, each against the server object of a connection.
#pragma once

#include <ostream>

#include "tools/client/clientoptions.h"

namespace zvclient {

// Connects to the server of `options` and runs its command: its answers go to `out`, failures
// (the server's text for each error) to `err`. The exit status: 0, or 1 when anything failed
// (an item that could not be read or written, a server that could not be reached).
int RunCommand(const Options& options, std::ostream& out, std::ostream& err);

// SIGINT and SIGTERM end a running watch instead of the process: its group is removed and
// everything is released before the program ends.
void InstallStopSignals();

}  // namespace zvclient
