// zudaravid-client: a command-line client of the ZudaraVid OPC DA server, for commissioning and
// scripts.
//
// Exit status: 0 done, 1 something failed (its text is on stderr), 2 the command line was not
// understood.
#include <unistd.h>

#include <iostream>

#include "platform/trace/trace.h"
#include "tools/client/clientcommands.h"

int main(int argc, char** argv) {
  zvclient::Options options;
  const int parsed = zvclient::ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;
  options.terminal = ::isatty(STDOUT_FILENO) == 1;
  // The platform's own failures (a connection that breaks) go to stderr beside the client's.
  RegisterTraceSource(u"ZudaraVid", 0, MakeStderrTraceSink());
  zvclient::InstallStopSignals();
  return zvclient::RunCommand(options, std::cout, std::cerr);
}
