// CliCommand.h — the command table of krv-setup and what a command gets to work with.
//
// A command is one function in its own Cmd*.cpp file, registered with KRV_SETUP_COMMAND; the
// table lists the commands sorted by name for the help text. Exit codes: 0 done, 1 refused
// (a check, a No, a failed test step), 2 usage, 3 the registry store is not writable.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DeviceStore.h"
#include "SetupCatalogue.h"
#include "SetupPorts.h"
#include "SetupPrompt.h"

namespace krv::setup::cli {

enum ExitCode { kExitDone = 0, kExitRefused = 1, kExitUsage = 2, kExitStore = 3 };

// Exit code of a model result.
int ExitOf(SetupResult r);

// Arguments after the command name: positional words, "--name value", "--name=value" and
// flags (options without a value, see IsFlag).
class CArgs {
 public:
  // False with the reason on a malformed line (an option without its value).
  bool Parse(int argc, char** argv, int first, std::string* error);

  const std::vector<std::string>& Positional() const { return m_positional; }
  bool Has(const std::string& name) const;
  std::optional<std::string> Value(const std::string& name) const;
  // Flags take no value: "yes", "no", "all", "help", "batch", "dialog", and any registered
  // with RegisterFlag (at static initialisation of a command file).
  static bool IsFlag(const std::string& name);
  static void RegisterFlag(const std::string& name);
  // The first option not in the allowed set (the global ones are always allowed).
  std::optional<std::string> Unknown(const std::set<std::string>& allowed) const;

 private:
  std::vector<std::string> m_positional;
  std::map<std::string, std::string> m_options;  // flags map to ""
};

// Everything a command works with.
struct CContext {
  CArgs& args;
  FILE* out;
  FILE* err;
  ISetupPrompt& prompt;
  CSetupCatalogue& catalogue;
  CDeviceStore& store;
  ISetupPorts& ports;

  // Prints "krv-setup: <text>" on err and returns kExitUsage.
  int Usage(const std::string& text) const;
  // Exit 3 with the reason when the store cannot be written; 0 otherwise.
  int RequireWritable() const;
};

struct CCommand {
  const char* name;
  const char* usage;    // "add <category> <model> [options]"
  const char* summary;  // one line
  const char* help;     // options and examples, printed by "<command> --help"
  int (*run)(CContext&);
};

class CCommandTable {
 public:
  static void Add(const CCommand& command);
  static const std::vector<CCommand>& All();  // sorted by name
  static const CCommand* Find(const std::string& name);
};

#define KRV_SETUP_CONCAT2(a, b) a##b
#define KRV_SETUP_CONCAT(a, b) KRV_SETUP_CONCAT2(a, b)
// KRV_SETUP_COMMAND({"name", "usage", "summary", "help", Function});
#define KRV_SETUP_COMMAND(...)                                                        \
  static const bool KRV_SETUP_CONCAT(krv_setup_command_, __LINE__) =                  \
      (::krv::setup::cli::CCommandTable::Add(::krv::setup::cli::CCommand __VA_ARGS__), true)

}  // namespace krv::setup::cli
