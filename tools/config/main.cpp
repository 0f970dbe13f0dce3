// zudaravid-config: makes and edits the server's configuration database.
//
// Exit status: 0 done (or nothing to do), 1 the change was refused and nothing was written,
// 2 the command line was not understood.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>

#include "tools/config/configcommands.h"

namespace {

using namespace zvconfig;

// Shown as the program's description at the top of the help text.
constexpr char kDescription[] =
    "Makes and edits the configuration database of the ZudaraVid server: serial ports, Modbus "
    "devices, folders and data items, templates, device parameter sets, conversions, "
    "simulation signals and alarm definitions.";

// Shown by app.footer after the option list of the top-level help.
constexpr char kFooter[] = R"(
Objects of the address space are named by their item ID: PORT, PORT.DEVICE,
PORT.DEVICE.FOLDER, PORT.DEVICE.FOLDER.ITEM (items may also hang right below a device).
Template contents are named from the template: TEMPLATE.FOLDER.ITEM. Everything else
(parameters, conversion, signal, limit-alarm, digital-alarm) has a plain name. Names take
letters, digits, space, _ - ( and ); case does not tell names apart.

A running server picks up every change at its next configuration update: changes may be
made while it runs. Each change is one transaction; a refused change writes nothing.

Examples:
  zudaravid-config plant.db init
  zudaravid-config plant.db add port Line1 --device /dev/ttyUSB0 --baud 19200 --mode rtu
  zudaravid-config plant.db add device Line1.Meter3 --station 3 --profile 4
  zudaravid-config plant.db add folder Line1.Meter3.Block1
  zudaravid-config plant.db add item Line1.Meter3.Block1.Value --kind holding --address 100 --type float
  zudaravid-config plant.db show
  zudaravid-config plant.db export --output items.csv
  zudaravid-config plant.db add port --help
)";

// One kind under one verb: the options it was given.
struct KindCommand {
  // Set by AddKindCommands to the kind this subcommand was made for.
  const Kind* kind = nullptr;
  CLI::App* app = nullptr;
  std::string path;
  // CLI11 writes each option's text here. AddKindCommands creates an entry for every setting
  // through operator[], so values.at in MakeEdit always finds one.
  std::map<std::string, std::string> values;
  // Kept because an option that was not given leaves its text empty. Only the option's count tells
  // given from absent.
  std::map<std::string, CLI::Option*> options;
  std::vector<std::string> showTemplates;
  std::vector<std::string> hideTemplates;
  std::string newName;
  bool recursive = false;

  // Only options given at least once go into the edit, so settings left out keep their default or
  // current value. Entries follow the map's name order, not the order on the command line. For
  // example, `--station 3` alone gives values {("station", "3")}.
  Edit MakeEdit() const {
    Edit edit;
    for (const auto& [name, option] : options) {
      if (option->count() > 0) edit.values.emplace_back(name, values.at(name));
    }
    edit.showTemplates = showTemplates;
    edit.hideTemplates = hideTemplates;
    edit.newName = newName;
    return edit;
  }
};

enum class Verb { Add, Change, Delete };

// The placeholder printed after each option in help. The return after the switch covers values
// outside the enumerators.
const char* TypeName(SettingType type) {
  switch (type) {
    case SettingType::Integer: return "N";
    case SettingType::Real: return "NUMBER";
    case SettingType::Flag: return "yes|no";
    case SettingType::Text: return "TEXT";
    case SettingType::Choice: return "CHOICE";
    case SettingType::Reference: return "NAME";
    case SettingType::Numbers: return "LIST";
  }
  return "VALUE";
}

// Makes one subcommand per kind under the given verb, so every kind gets three KindCommands in
// all. Delete gets only the path and --recursive. Add and change get one option per setting, plus
// --template for devices and folders. Change also gets --name, and --remove-template for devices
// and folders.
void AddKindCommands(CLI::App* verbApp, Verb verb,
                     std::vector<std::unique_ptr<KindCommand>>* commands) {
  for (const Kind& kind : Kinds()) {
    auto command = std::make_unique<KindCommand>();
    command->kind = &kind;
    command->app = verbApp->add_subcommand(kind.name, kind.help);
    // Marked required, so CLI11 refuses the parse when the path is missing.
    command->app->add_option("path", command->path, kind.path)->required();
    if (verb != Verb::Delete) {
      for (const Setting& setting : kind.settings) {
        command->options[setting.name] =
            command->app
                ->add_option("--" + std::string(setting.name), command->values[setting.name],
                             SettingHelp(setting))
                ->type_name(TypeName(setting.type));
      }
      if (kind.id == KindID::Device || kind.id == KindID::Folder) {
        command->app->add_option("--template", command->showTemplates,
                                 "show the folders and items of this template below it (one "
                                 "template of each family; the template's item addresses add "
                                 "--base-address)");
      }
    }
    if (verb == Verb::Change) {
      command->app->add_option("--name", command->newName, "rename it");
      if (kind.id == KindID::Device || kind.id == KindID::Folder) {
        command->app->add_option("--remove-template", command->hideTemplates,
                                 "stop showing this template below it");
      }
    }
    if (verb == Verb::Delete) {
      command->app->add_flag("--recursive", command->recursive,
                             "delete what hangs below it as well");
    }
    // Ownership through unique_ptr keeps each KindCommand at a fixed address as the vector grows.
    // CLI11 holds references to its fields, such as path and values.
    commands->push_back(std::move(command));
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "zudaravid-config"};
  app.footer(kFooter);
  // Exactly one top-level subcommand must be given.
  app.require_subcommand(1);
  std::string database;
  int waitSeconds = 10;
  // Not required, because init can name its own file instead.
  app.add_option("database", database, "the configuration database file");
  app.add_option("--wait", waitSeconds,
                 "seconds to wait while a running server or another tool holds the database")
      ->check(CLI::Range(0, 3600));

  CLI::App* init = app.add_subcommand("init", "make a new, empty configuration database");
  std::string initFile;
  init->add_option("file", initFile, "the database file to make (instead of the one given before)");

  std::vector<std::unique_ptr<KindCommand>> commands;
  std::map<CLI::App*, Verb> verbs;
  CLI::App* add = app.add_subcommand("add", "add an object; `add KIND --help` lists its options");
  CLI::App* change = app.add_subcommand("change", "change an object's settings or name");
  CLI::App* remove = app.add_subcommand("delete", "delete an object");
  // A kind that is not one of the verb's subcommands lands in `unknownKind`, so that the error
  // can name it and the kinds there are.
  std::vector<std::string> unknownKind;
  // The verbs map lets the run step find a kind subcommand's verb later through get_parent().
  for (auto [verbApp, verb] :
       {std::pair{add, Verb::Add}, {change, Verb::Change}, {remove, Verb::Delete}}) {
    // The kind subcommand is optional for the parse, so that the check after parsing can print its
    // own message. At most one may be given.
    verbApp->require_subcommand(0, 1);
    // An empty group hides this positional from help. It only catches a word that matched no kind.
    verbApp->add_option("kind", unknownKind)->group("");
    verbs[verbApp] = verb;
    AddKindCommands(verbApp, verb, &commands);
  }

  CLI::App* show = app.add_subcommand("show", "show the address space the server builds");
  std::string showPath;
  bool flat = false, templates = false;
  show->add_option("path", showPath, "show only this port, device or folder");
  show->add_flag("--flat", flat, "one line per item with its full item ID");
  show->add_flag("--templates", templates, "show the templates too");

  CLI::App* list = app.add_subcommand("list", "list every object of a kind with its settings");
  std::string listKind;
  list->add_option("kind", listKind,
                   "port, device, folder, item, template, template-folder, template-item, "
                   "parameters, conversion, signal, limit-alarm, digital-alarm, or profiles "
                   "(the built-in device profiles)")
      ->required();

  CLI::App* exportItems = app.add_subcommand("export", "write the data items as CSV");
  std::string exportFile;
  exportItems->add_option("--output,-o", exportFile, "the CSV file (default: standard output)");

  CLI::App* importItems =
      app.add_subcommand("import", "add or change data items from a CSV file made like export's");
  std::string importFile;
  importItems->add_option("file", importFile, "the CSV file; - reads standard input")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error and returns its code. --help yields 0 and is kept as
    // 0; every other parse error becomes 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  for (const auto& [verbApp, verb] : verbs) {
    // The verb was given but no kind: either nothing followed it, or the word that did was caught
    // by the hidden `kind` positional.
    if (verbApp->parsed() && verbApp->get_subcommands().empty()) {
      std::string kinds;
      for (const Kind& kind : Kinds())
        kinds += (kinds.empty() ? "" : ", ") + std::string(kind.name);
      std::cerr << "zudaravid-config: " << verbApp->get_name() << ": "
                << (unknownKind.empty() ? "name the kind of object"
                                        : "there is no kind named '" + unknownKind.front() + "'")
                << " (" << kinds << ")\n";
      return 2;
    }
  }

  try {
    if (init->parsed()) {
      // `init new.db` uses "new.db", and `plant.db init` uses the database given before the verb.
      const std::string file = initFile.empty() ? database : initFile;
      if (file.empty()) throw ConfigError("init: name the database file to make");
      // init returns before any database is opened, so --wait has no effect on it.
      InitDatabase(file, SchemaScript());
      std::cout << "made the configuration database " << file << "\n";
      return 0;
    }
    if (database.empty()) throw ConfigError("name the configuration database first");
    // The wait is passed in milliseconds, so the largest allowed value of 3600 becomes 3,600,000.
    ConfigDatabase db(database, waitSeconds * 1000);

    // The subcommand limits let at most one kind command be parsed. It runs, its summary is
    // printed, and main returns.
    for (const auto& command : commands) {
      if (!command->app->parsed()) continue;
      const Verb verb = verbs.at(command->app->get_parent());
      const Edit edit = command->MakeEdit();
      std::string done;
      if (verb == Verb::Add) done = AddObject(db, *command->kind, command->path, edit);
      if (verb == Verb::Change) done = ChangeObject(db, *command->kind, command->path, edit);
      if (verb == Verb::Delete) {
        done = DeleteObject(db, *command->kind, command->path, command->recursive);
      }
      std::cout << done << "\n";
      return 0;
    }
    // Only one top-level subcommand can be given, so at most one of these four branches runs.
    if (show->parsed()) ShowTree(db, showPath, flat, templates, std::cout);
    if (list->parsed()) ListObjects(db, listKind, std::cout);
    if (exportItems->parsed()) {
      if (exportFile.empty()) {
        ExportItems(db, std::cout);
      } else {
        // Binary mode writes line endings exactly as ExportItems produces them, and trunc replaces
        // any earlier contents.
        std::ofstream out(exportFile, std::ios::binary | std::ios::trunc);
        if (!out) throw ConfigError(exportFile + ": cannot write it");
        ExportItems(db, out);
        // Checking again after close catches a failure that only shows when the buffered data is
        // flushed.
        out.close();
        if (!out) throw ConfigError(exportFile + ": cannot write it");
      }
    }
    if (importItems->parsed()) {
      // Standard input is given a name so that ImportItems can refer to it in its messages.
      if (importFile == "-") {
        std::cout << ImportItems(db, std::cin, "standard input") << "\n";
      } else {
        std::ifstream in(importFile, std::ios::binary);
        if (!in) throw ConfigError(importFile + ": cannot read it");
        std::cout << ImportItems(db, in, importFile) << "\n";
      }
    }
    std::cout.flush();
    // A failed write to standard output, such as to a closed pipe, makes the exit status 1.
    if (!std::cout) return 1;
    return 0;
  } catch (const ConfigError& e) {
    std::cerr << "zudaravid-config: " << e.what() << "\n";
    return 1;
  }
}
