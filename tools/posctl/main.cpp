// posctl — a command-line shell over the control objects (see `posctl --help`).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "LineSource.h"
#include "PosctlShell.h"

using krv::posctl::CLineSource;
using krv::posctl::CPosctlShell;

int main(int argc, char** argv) {
  const char* commands = nullptr;
  const char* script = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(krv::posctl::HelpText(), stdout);
      return CPosctlShell::kOk;
    }
    if (!std::strcmp(argv[i], "-c") && i + 1 < argc && !commands) {
      commands = argv[++i];
    } else if (argv[i][0] != '-' && !script) {
      script = argv[i];
    } else {
      std::fprintf(stderr, "posctl: unexpected argument \"%s\" (see posctl --help)\n", argv[i]);
      return CPosctlShell::kMalformed;
    }
  }
  if (commands && script) {
    std::fprintf(stderr, "posctl: give either -c or a script file (see posctl --help)\n");
    return CPosctlShell::kMalformed;
  }

  // This thread is the control objects' apartment: events are delivered when it pumps.
  auto apartment = krv::Apartment::CreateForCurrentThread();
  std::unique_ptr<CLineSource> source;
  if (commands) {
    source = CLineSource::FromText(commands);
  } else if (script) {
    std::ifstream in(script, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "posctl: cannot read \"%s\"\n", script);
      return CPosctlShell::kMalformed;
    }
    std::ostringstream text;
    text << in.rdbuf();
    source = CLineSource::FromText(text.str());
  } else {
    source = CLineSource::FromDescriptor(0, apartment);
  }

  int status;
  {
    CPosctlShell shell(apartment, stdout, stderr);
    std::string line;
    int number = 0;
    while (source->Next(&line)) {
      if (!shell.RunLine(line, ++number)) break;
    }
    shell.CloseAll();
    status = shell.ExitStatus();
  }
  apartment->Close();
  return status;
}
