// zudaravid-sim: Modbus RTU slave stations for demos and commissioning.
//
// Exit status: 0 stopped by SIGINT or SIGTERM, 1 the line failed, 2 the command line or the
// description was not understood.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tools/sim/simline.h"

namespace {

using namespace zvsim;

// Shown by CLI11 at the top of --help; it is only text and changes nothing the program does.
constexpr char kDescription[] =
    "Simulates Modbus RTU slave stations on a serial line: a new pseudo-terminal (its name is "
    "printed: configure it as the port's device) or a real serial device. Several stations share "
    "the line as real slaves do, each answering its own address. Their coils and registers "
    "follow a description read from FILEs and --line options.";

// Printed after the options in --help. It repeats the format ParseDescription reads, so a change
// to that format belongs in both places.
constexpr char kFooter[] = R"(
Description, one statement per line ('#' starts a comment):
  station N [high-word-first]        the entries after it belong to station N (1 to 247)
  TABLE ADDRESS [TYPE] SOURCE ARGS   a value of that station
    TABLE    coil, discrete-input, input-register or holding-register
             (also: coils, discrete, input-registers, holding)
    ADDRESS  first Modbus address, from 1, as the configuration names it
    TYPE     bool, int16, uint16, int32, uint32 or float (default: bool for coils and discrete
             inputs, uint16 for registers); 32-bit values take two registers, low half first
             unless the station says high-word-first
    SOURCE   const VALUE
             ramp FROM TO PERIOD            rises from FROM to TO, then starts again
             sine CENTRE AMPLITUDE PERIOD
             counter START STEP INTERVAL    adds STEP every INTERVAL
             times in seconds, or with a unit: 500ms, 10s, 2min, 1h
  Integers are rounded and wrap at their width; a bit is set when its value is odd.
  A master's write holds the values it wrote (they stop changing) and is printed.

Example:
  zudaravid-sim --link /tmp/line1 -e 'station 3' -e 'holding 100 float ramp 0 100 10s' \
      -e 'holding 102 counter 0 1 1s' -e 'station 4' -e 'coil 1 const 1'
)";

// Reads the stream to its end into one string, so each source reaches ParseDescription whole and
// its line numbers count from 1.
std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "zudaravid-sim"};
  app.footer(kFooter);
  std::vector<std::string> files;
  std::vector<std::string> lines;
  // Options left unset keep the LineSettings defaults, which capture_default_str shows in --help.
  LineSettings settings;
  // Parity is kept as a word here and turned into the single letter LineSettings takes only after
  // parsing succeeds.
  std::string parity = "none";
  std::string link;
  app.add_option("file", files, "description files (- reads standard input)");
  app.add_option("-e,--line", lines, "a description line (after the files)");
  app.add_option("--device", settings.device,
                 "serve on this serial device instead of a new pseudo-terminal");
  app.add_option("--baud", settings.baud, "line speed in bits per second")
      ->capture_default_str()
      ->check(CLI::Range(50, 4000000));
  app.add_option("--parity", parity, "parity of a serial device: none, even or odd")
      ->capture_default_str()
      ->check(CLI::IsMember({"none", "even", "odd"}));
  app.add_option("--data-bits", settings.dataBits, "data bits of a serial device")
      ->capture_default_str()
      ->check(CLI::Range(7, 8));
  app.add_option("--stop-bits", settings.stopBits, "stop bits of a serial device")
      ->capture_default_str()
      ->check(CLI::Range(1, 2));
  app.add_flag("--line-timing", settings.lineTiming,
               "answer no sooner than the request and the reply take on a line at --baud "
               "(a pseudo-terminal has no line time of its own)");
  app.add_option("--link", link,
                 "keep a symbolic link of this name to the device while running (replaces an "
                 "older link of that name; removed at the end)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help as a ParseError too. exit prints the help or the error and returns 0
    // only for help, so help ends with status 0 and every real mistake with 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // IsMember has already limited the word to none, even or odd, so the final 'N' is reached only
  // for "none".
  settings.parity = parity == "even" ? 'E' : parity == "odd" ? 'O' : 'N';

  // Stations accumulate across all sources: files in command-line order, then the --line options.
  // A source that begins with entries continues the last station of the source before it, and a
  // station address repeated in another source is refused.
  std::vector<Station> stations;
  try {
    for (const std::string& file : files) {
      if (file == "-") {
        ParseDescription(ReadAll(std::cin), "standard input", &stations);
        continue;
      }
      std::ifstream in(file);
      if (!in) throw DescriptionError(file + ": cannot read it");
      ParseDescription(ReadAll(in), file, &stations);
    }
    std::string joined;
    // All -e options form one text named "--line", so an error in the third -e is reported as
    // "--line:3: ".
    for (const std::string& line : lines) joined += line + "\n";
    ParseDescription(joined, "--line", &stations);
    // Also reached when every source was empty or held only comments.
    if (stations.empty()) throw DescriptionError("describe at least one station (see --help)");
  } catch (const DescriptionError& e) {
    std::cerr << "zudaravid-sim: " << e.what() << "\n";
    return 2;
  }

  // The stop signals arrive through a descriptor that the serve loop watches.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  // Blocking these signals before the signalfd is made turns them into readable events on stopFd
  // instead of their default termination. Serve can then return, and the destructors below remove
  // the link and close the line. SIGHUP stops it just like the other two.
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  // With SIGPIPE ignored, a write to a closed descriptor fails with an error that Write turns into
  // a LineError, instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  const int stopFd = signalfd(-1, &stops, SFD_CLOEXEC);
  if (stopFd < 0) {
    std::perror("zudaravid-sim: signalfd");
    return 1;
  }

  try {
    // The line is made first because the link needs its device name. Because deviceLink is
    // declared later, it is destroyed first, so the link goes away before the line closes, both on
    // the normal path and on a LineError.
    SimLine line(settings, stations);
    std::unique_ptr<DeviceLink> deviceLink;
    if (!link.empty()) deviceLink = std::make_unique<DeviceLink>(link, line.DeviceName());
    std::cout << "device " << line.DeviceName() << "\n";
    if (!link.empty()) std::cout << "link " << link << " -> " << line.DeviceName() << "\n";
    for (const Station& station : stations) {
      std::cout << "station " << station.address << ": " << station.entries.size() << " value"
                << (station.entries.size() == 1 ? "" : "s") << "\n";
    }
    // std::endl flushes everything printed so far, so a program reading standard output has the
    // device name before Serve blocks.
    std::cout << "serving at " << settings.baud << " baud"
              << (settings.lineTiming ? " with line timing" : "") << "; stop with Ctrl-C"
              << std::endl;
    // Returns only after a stop signal; a line failure leaves as a LineError and ends with status
    // 1.
    line.Serve(stopFd, std::cout);
    std::cout << "stopped" << std::endl;
  } catch (const LineError& e) {
    std::cerr << "zudaravid-sim: " << e.what() << "\n";
    close(stopFd);
    return 1;
  }
  close(stopFd);
  return 0;
}
