// krv-reg — imports and exports .reg files to and from the registry store, and queries or
// edits single values.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Bstr.h"
#include "platform/Registry.h"

namespace {

const char kUsage[] =
    "Usage: krv-reg [--store FILE] COMMAND ARGS...\n"
    "\n"
    "Works on the registry store $OPOS_ROOT/registry.reg (default /var/lib/opos/registry.reg),\n"
    "or on FILE with --store.\n"
    "\n"
    "Commands:\n"
    "  import FILE.reg            apply a .reg file (UTF-8, or UTF-16LE with BOM); \"[-key]\" and\n"
    "                             \"name\"=- lines delete. All or nothing: a syntax error changes nothing.\n"
    "  export FILE.reg [KEY]      write KEY and its subkeys (the whole store without KEY), UTF-8\n"
    "  query KEY [NAME]           print the values of KEY, or one value (\"@\" is the default value)\n"
    "  keys KEY                   list the subkeys of KEY\n"
    "  set KEY NAME --sz TEXT     set a string value\n"
    "  set KEY NAME --dword N     set a DWORD value (decimal, or hex with 0x)\n"
    "  delete KEY [NAME]          delete a value, or the key with all its subkeys\n"
    "\n"
    "KEY is a path such as \"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\"; HKLM and HKCR\n"
    "(HKEY_CLASSES_ROOT, an alias of HKEY_LOCAL_MACHINE\\Software\\Classes) are accepted.\n"
    "Exit status: 0 success, 1 failure, 2 usage error, 3 value or key not found.\n";

std::u16string W(const char* s) { return krv::Utf8ToU16(s); }
std::string N(const std::u16string& s) { return krv::U16ToUtf8(s); }

int Failed(const char* what) {
  std::fprintf(stderr, "krv-reg: %s failed: %s\n", what, krv::Registry::LastError().c_str());
  return 1;
}

void PrintValue(const std::u16string& name, const krv::RegValue& v) {
  std::printf("%s\t", name.empty() ? "@" : N(name).c_str());
  switch (v.type) {
    case krv::RegType::Sz: std::printf("REG_SZ\t%s\n", N(v.sz).c_str()); break;
    case krv::RegType::ExpandSz: std::printf("REG_EXPAND_SZ\t%s\n", N(v.sz).c_str()); break;
    case krv::RegType::Dword: std::printf("REG_DWORD\t0x%08x (%u)\n", v.dword, v.dword); break;
    default:
      std::printf("hex(%x)\t", static_cast<unsigned>(v.type));
      for (size_t i = 0; i < v.raw.size(); ++i) std::printf(i ? ",%02x" : "%02x", v.raw[i]);
      std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string store;
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() >= 2 && args[0] == "--store") {
    store = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  krv::Registry reg = store.empty() ? krv::Registry::Default() : krv::Registry(store);
  const std::string& cmd = args[0];

  if (cmd == "import" && args.size() == 2) {
    std::string err;
    if (!reg.Import(args[1], &err)) {
      std::fprintf(stderr, "krv-reg: import failed: %s\n", err.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "export" && (args.size() == 2 || args.size() == 3)) {
    const std::u16string key = args.size() == 3 ? W(args[2].c_str()) : std::u16string();
    return reg.Export(args[1], key) ? 0 : Failed("export");
  }
  if (cmd == "query" && (args.size() == 2 || args.size() == 3)) {
    const std::u16string key = W(args[1].c_str());
    if (!reg.KeyExists(key)) {
      std::fprintf(stderr, "krv-reg: no such key: %s\n", args[1].c_str());
      return 3;
    }
    if (args.size() == 3) {
      const std::u16string name = args[2] == "@" ? std::u16string() : W(args[2].c_str());
      auto v = reg.GetValue(key, name);
      if (!v) {
        std::fprintf(stderr, "krv-reg: no such value: %s\n", args[2].c_str());
        return 3;
      }
      PrintValue(name, *v);
      return 0;
    }
    for (const auto& name : reg.EnumValueNames(key))
      if (auto v = reg.GetValue(key, name)) PrintValue(name, *v);
    return 0;
  }
  if (cmd == "keys" && args.size() == 2) {
    for (const auto& k : reg.EnumSubKeys(W(args[1].c_str()))) std::printf("%s\n", N(k).c_str());
    return 0;
  }
  if (cmd == "set" && args.size() == 5) {
    const std::u16string key = W(args[1].c_str());
    const std::u16string name = args[2] == "@" ? std::u16string() : W(args[2].c_str());
    if (args[3] == "--sz") return reg.SetString(key, name, W(args[4].c_str())) ? 0 : Failed("set");
    if (args[3] == "--dword") {
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(args[4].c_str(), &end, 0);
      if (args[4].empty() || *end || errno || n > 0xFFFFFFFFull || args[4][0] == '-') {
        std::fprintf(stderr, "krv-reg: not a 32-bit number: %s\n", args[4].c_str());
        return 2;
      }
      return reg.SetDword(key, name, static_cast<uint32_t>(n)) ? 0 : Failed("set");
    }
  }
  if (cmd == "delete" && (args.size() == 2 || args.size() == 3)) {
    const std::u16string key = W(args[1].c_str());
    if (args.size() == 3) {
      const std::u16string name = args[2] == "@" ? std::u16string() : W(args[2].c_str());
      return reg.DeleteValue(key, name) ? 0 : Failed("delete");
    }
    return reg.DeleteKey(key) ? 0 : Failed("delete");
  }
  std::fputs(kUsage, stderr);
  return 2;
}
