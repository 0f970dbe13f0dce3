/*
 * Builds the client's command line with CLI11 and fills an Options from it. The global options
 * (--server, --ae-server, --json) and one subcommand per Command each bind their arguments
 * straight into Options fields. Several subcommands share a field: items serves properties, read,
 * watch and write, and count serves both watch and events. This works because
 * require_subcommand(1) admits exactly one subcommand per run. After parsing, ParseOptions turns
 * --source into fromDevice and picks the command from whichever subcommand was given.
 */
#include "tools/client/clientoptions.h"

#include <CLI/CLI.hpp>

#include "tools/client/clientconnection.h"
#include "tools/client/clientformat.h"

namespace zvclient {

namespace {

constexpr char kDescription[] =
    "Command-line client of the ZudaraVid OPC DA server: status, browsing, item properties, "
    "reads, writes and live values; alarms and events and their acknowledgement. The server is "
    "started when it is not running yet.";

constexpr char kFooter[] = R"(
Every command takes --json: one JSON object per line (values with item, value, vt, quality,
quality_text, timestamp and error; events with time, source, condition, sub_condition, severity,
message and their state). A failure prints the server's text for the error and ends
with status 1; a command line that is not understood ends with status 2.

Examples:
  zudaravid-client status
  zudaravid-client browse Line1
  zudaravid-client read Line1.Meter3.Level --source device
  zudaravid-client write Line1.Meter3.Setpoint=12.5
  zudaravid-client watch Line1.Meter3.Level Line1.Meter3.Count --rate 500
  zudaravid-client --json watch Line1.Meter3.Level --count 10
  zudaravid-client events
  zudaravid-client ack Line1.Meter3.Level LIMIT_EXCEEDED --comment "tank checked"
)";

}  // namespace

int ParseOptions(int argc, char** argv, Options* options) {
  CLI::App app{kDescription, "zudaravid-client"};
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();  // --json and --server may also follow the command
  // The default is stored before add_option, so capture_default_str shows this ProgID in the help
  // text as the default.
  options->server = kDefaultProgId;
  app.add_option("--server", options->server, "ProgID of the server")->capture_default_str();
  options->aeServer = kDefaultAeProgId;
  app.add_option("--ae-server", options->aeServer, "ProgID of the event server (events, ack)")
      ->capture_default_str();
  app.add_flag("--json", options->json, "print one JSON object per line");

  CLI::App* status = app.add_subcommand("status", "the server's state, version and times");
  CLI::App* browse = app.add_subcommand("browse", "the address space as a tree (or --flat)");
  browse->add_option("branch", options->branch, "the branch to start at (default: the root)");
  browse->add_flag("--flat", options->flat, "the item IDs of all items below, one per line");
  CLI::App* properties = app.add_subcommand("properties", "an item's properties and values");
  // items is a vector, but expected(1) makes properties take exactly one item ID.
  properties->add_option("item", options->items, "item ID")->required()->expected(1);
  CLI::App* read = app.add_subcommand("read", "reads items");
  read->add_option("items", options->items, "item IDs")->required();
  // Kept as text while parsing and turned into options->fromDevice only after a successful parse.
  std::string source = "cache";
  read->add_option("--source", source, "cache, or device for a read from the device")
      ->capture_default_str()
      ->check(CLI::IsMember({"cache", "device"}));
  // maxAge is an optional, so it stays empty unless --max-age is given.
  read->add_option("--max-age", options->maxAge,
                   "a cached value at most this old (ms) is taken, else the device is read");
  CLI::App* write = app.add_subcommand("write", "writes items");
  write->add_option("values", options->items, "ITEMID=VALUE (arrays as [1, 2, 3])")->required();
  // Only checked here. The option stays text in options->type, and the parsed VARTYPE is thrown
  // away.
  write->add_option("--type", options->type,
                    "the value's type: I1, UI1, I2, UI2, I4, UI4, R4, R8, CY, DATE, BSTR, BOOL, "
                    "DECIMAL (R4[] for arrays) or a VARTYPE number; default: the item's own")
      ->check([](const std::string& text) {
        VARTYPE vt;
        // A CLI11 check passes on an empty string, and any other string is its error message.
        return ParseVarType(text, &vt) ? std::string() : "not a value type: " + text;
      });
  CLI::App* watch = app.add_subcommand("watch", "live values of items until Ctrl-C");
  watch->add_option("items", options->items, "item IDs")->required();
  // The range is 1 ms to 86400000 ms, which is one day.
  watch->add_option("--rate", options->rate, "update rate in ms")
      ->capture_default_str()
      ->check(CLI::Range(1u, 86400000u));
  watch->add_option("--deadband", options->deadband,
                    "percent of an analog item's range a value must move to be reported")
      ->capture_default_str()
      ->check(CLI::Range(0.0f, 100.0f));
  // PositiveNumber rejects 0, so only the default of 0 means "until stopped".
  watch->add_option("--count", options->count, "end after this many value updates")
      ->check(CLI::PositiveNumber);
  watch->add_flag("--alarms", options->alarms,
                  "the alarms and events as well, beneath the values (see events)");

  CLI::App* events = app.add_subcommand("events", "alarms and events as they happen until Ctrl-C");
  // Same count field as watch; here it counts events.
  events->add_option("--count", options->count, "end after this many events")
      ->check(CLI::PositiveNumber);
  CLI::App* ack = app.add_subcommand("ack", "acknowledges a condition's latest activation");
  ack->add_option("source", options->source, "the condition's source (an item ID)")->required();
  ack->add_option("condition", options->condition, "the condition's name (LIMIT_EXCEEDED, ...)")
      ->required();
  ack->add_option("--comment", options->comment, "the acknowledgement's comment");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error. It returns 0 only for a help request, and every other
    // failure becomes exit status 2.
    return app.exit(e) == 0 ? 0 : 2;  // help asked for, or a command line not understood
  }
  options->fromDevice = source == "device";
  // Only one subcommand can have been parsed, so exactly one of these tests is true.
  if (*status) options->command = Command::Status;
  if (*browse) options->command = Command::Browse;
  if (*properties) options->command = Command::Properties;
  if (*read) options->command = Command::Read;
  if (*write) options->command = Command::Write;
  if (*watch) options->command = Command::Watch;
  if (*events) options->command = Command::Events;
  if (*ack) options->command = Command::Ack;
  // -1 tells the caller to run the command instead of exiting.
  return -1;
}

}  // namespace zvclient
