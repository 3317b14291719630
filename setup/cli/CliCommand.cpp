/*
 * Parses the arguments of a krv-setup command and keeps the process-wide command table. Command
 * files call CCommandTable::Add through KRV_SETUP_COMMAND during static initialisation, and may
 * call RegisterFlag then. The flag set and the table are function-local statics, so they exist
 * before the first such call whatever order the files initialise in. Parse needs the flag set
 * complete, since it decides whether an option takes the next word.
 */
#include "CliCommand.h"

#include <algorithm>

namespace krv::setup::cli {

int ExitOf(SetupResult r) {
  switch (r) {
    case SetupResult::Done: return kExitDone;
    case SetupResult::Stopped: return kExitRefused;
    case SetupResult::StoreFailed: return kExitStore;
  }
  // Reached only for a value outside the three listed results.
  return kExitRefused;
}

namespace {
std::set<std::string>& Flags() {
  static std::set<std::string> flags{"yes", "no", "all", "help", "batch", "dialog"};
  return flags;
}
std::vector<CCommand>& Table() {
  static std::vector<CCommand> table;
  return table;
}
}  // namespace

bool CArgs::IsFlag(const std::string& name) { return Flags().count(name) != 0; }
void CArgs::RegisterFlag(const std::string& name) { Flags().insert(name); }

bool CArgs::Parse(int argc, char** argv, int first, std::string* error) {
  bool onlyPositional = false;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    // Words shorter than 3 characters or without a leading "--" are positional, and after a bare
    // "--" so is every word, though "--" and "-h" are still recognised.
    if (onlyPositional || a.size() < 3 || a.compare(0, 2, "--") != 0) {
      if (a == "--") {
        onlyPositional = true;
        continue;
      }
      if (a == "-h") {
        m_options["help"] = "";
        continue;
      }
      m_positional.push_back(a);
      continue;
    }
    a.erase(0, 2);
    const size_t eq = a.find('=');
    if (eq != std::string::npos) {
      m_options[a.substr(0, eq)] = a.substr(eq + 1);
    } else if (IsFlag(a)) {
      m_options[a] = "";
    } else if (i + 1 < argc) {
      // A non-flag option without '=' takes the next word as its value, even one starting with
      // "--"; a repeated option keeps its last value.
      m_options[a] = argv[++i];
    } else {
      *error = "--" + a + " needs a value";
      return false;
    }
  }
  return true;
}

bool CArgs::Has(const std::string& name) const { return m_options.count(name) != 0; }

std::optional<std::string> CArgs::Value(const std::string& name) const {
  auto it = m_options.find(name);
  if (it == m_options.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> CArgs::Unknown(const std::set<std::string>& allowed) const {
  // "all" and "dialog" are flags but not global, so a command must allow them; the name returned
  // is the first in the map's alphabetical order.
  static const std::set<std::string> global{"yes", "no", "help", "batch"};
  for (const auto& [name, value] : m_options)
    if (!allowed.count(name) && !global.count(name)) return name;
  return std::nullopt;
}

int CContext::Usage(const std::string& text) const {
  std::fprintf(err, "krv-setup: %s\n", text.c_str());
  return kExitUsage;
}

int CContext::RequireWritable() const {
  std::string reason;
  if (store.Writable(&reason)) return kExitDone;
  std::fprintf(err, "krv-setup: the registry store is not writable: %s\n", reason.c_str());
  return kExitStore;
}

void CCommandTable::Add(const CCommand& command) {
  auto& t = Table();
  t.push_back(command);
  // Re-sorting after every Add keeps All sorted; a pointer from Find stays valid only until the
  // next Add.
  std::sort(t.begin(), t.end(), [](const CCommand& a, const CCommand& b) { return std::string(a.name) < b.name; });
}

const std::vector<CCommand>& CCommandTable::All() { return Table(); }

const CCommand* CCommandTable::Find(const std::string& name) {
  for (const CCommand& c : Table())
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace krv::setup::cli
