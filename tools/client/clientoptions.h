// The client's command line: global options, the command and its arguments.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zvclient {

enum class Command { Status, Browse, Properties, Read, Write, Watch, Events, Ack };

struct Options {
  std::string server;    // the ProgID of the server to use
  std::string aeServer;  // the ProgID of the event server (events, ack)
  bool json = false;
  bool terminal = false;  // the output is a terminal: watch redraws a table in place
  Command command = Command::Status;
  // browse
  std::string branch;
  bool flat = false;
  // properties, read, watch: item IDs; write: ITEMID=VALUE
  std::vector<std::string> items;
  // read
  bool fromDevice = false;
  std::optional<unsigned> maxAge;
  // write
  std::string type;
  // watch
  unsigned rate = 1000;
  float deadband = 0.0f;
  unsigned long count = 0;  // 0: until stopped (watch: value updates; events: events)
  bool alarms = false;      // watch: the alarms and events too
  // ack
  std::string source;
  std::string condition;
  std::string comment;
};

// Parses the command line into *options. Returns -1 when the command is to run; otherwise the
// exit status to end with, the help or the error already printed (0 for --help, 2 for a command
// line that was not understood).
int ParseOptions(int argc, char** argv, Options* options);

}  // namespace zvclient
