// krv-setup — creates, edits, removes and checks the logical devices from a terminal
// (see `krv-setup --help`).
#include <cstdio>
#include <cstring>
#include <memory>

#include "CliCommand.h"
#include "SetupPortsFactory.h"
#include "TerminalPrompt.h"

using namespace krv::setup;
using namespace krv::setup::cli;

namespace {

void PrintHelp(FILE* out) {
  std::fputs(
      "krv-setup — logical devices of the KORVANE OPOS services, from a terminal\n"
      "\n"
      "usage: krv-setup <command> [arguments] [options]\n"
      "       krv-setup <command> --help\n"
      "\n"
      "commands:\n",
      out);
  // Each registered command prints its usage padded to 50 columns, followed by its summary.
  for (const CCommand& c : CCommandTable::All()) std::fprintf(out, "  %-50s %s\n", c.usage, c.summary);
  std::fputs(
      "\n"
      "questions: --yes or --no answers them; otherwise they are asked on a terminal, and\n"
      "answered No when there is none.\n"
      "exit status: 0 done, 1 refused (a check failed or a question was answered No),\n"
      "2 usage, 3 the registry store is not writable (nothing changed).\n"
      "The configuration root is $OPOS_ROOT (default /var/lib/opos).\n"
      "\n"
      "examples:\n"
      "  krv-setup models\n"
      "  krv-setup add POSPrinter RCP-T1 192.168.1.50            # network printer, TCP port 9100\n"
      "  krv-setup add POSPrinter RCP-T1 192.168.1.50:9101 --ldn FrontPrinter\n"
      "  krv-setup add POSPrinter RCP-T2 --interface serial --port COM2 --baud 115200\n"
      "  krv-setup add POSPrinter RCP-T1 --interface usb\n"
      "  krv-setup add-drawer RCP-T1 --pin 2 --pulse-on 100\n"
      "  krv-setup modify POSPrinter RCP-T1 --font B --charset 858\n"
      "  krv-setup check POSPrinter RCP-T1\n"
      "  krv-setup remove POSPrinter RCP-T1_1 --yes\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  // No command at all still prints the help but ends with the usage status; an explicit help
  // request ends with kExitDone.
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
    PrintHelp(stdout);
    return argc < 2 ? kExitUsage : kExitDone;
  }
  // The command is looked up before the options are parsed, so an unknown command is reported even
  // when its options are malformed.
  const CCommand* command = CCommandTable::Find(argv[1]);
  if (!command) {
    std::fprintf(stderr, "krv-setup: unknown command \"%s\" (see krv-setup --help)\n", argv[1]);
    return kExitUsage;
  }
  CArgs args;
  std::string error;
  // Parsing starts at argv[2], past the program name and the command name.
  if (!args.Parse(argc, argv, 2, &error)) {
    std::fprintf(stderr, "krv-setup %s: %s\n", command->name, error.c_str());
    return kExitUsage;
  }
  // A command's --help prints its usage, summary and help text and runs nothing.
  if (args.Has("help")) {
    std::fprintf(stdout, "usage: krv-setup %s\n%s\n\n%s", command->usage, command->summary, command->help);
    return kExitDone;
  }
  // Giving both answers is a usage error, so the mode chosen below never has to pick between them.
  if (args.Has("yes") && args.Has("no")) {
    std::fprintf(stderr, "krv-setup: give --yes or --no, not both\n");
    return kExitUsage;
  }
  const CTerminalPrompt::Mode mode = args.Has("yes")  ? CTerminalPrompt::Mode::Yes
                                     : args.Has("no") ? CTerminalPrompt::Mode::No
                                                      : CTerminalPrompt::Mode::Ask;
  CTerminalPrompt prompt(mode, stdout, stderr);
  // The catalogue is loaded from the default registry before the store and the ports are built
  // from it.
  CSetupCatalogue catalogue(krv::Registry::Default());
  catalogue.Load();
  CDeviceStore store(catalogue);
  std::unique_ptr<ISetupPorts> ports = MakeSetupPorts(catalogue);
  // The context bundles these local objects; all of them live until run returns, so commands may
  // keep the references for their whole run.
  CContext context{args, stdout, stderr, prompt, catalogue, store, *ports};
  // The command's return value becomes the process exit status.
  return command->run(context);
}
