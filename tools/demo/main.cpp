// krv-receipt-demo — prints a sample receipt on a virtual printer through the POSPrinter control
// object and leaves the printer's command listing and a PNG picture of the paper behind.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/demo/ReceiptDemo.h"

#ifndef KRV_DEMO_DATA_DIR
// Empty when the build does not define it; the --data option replaces it at run time.
#define KRV_DEMO_DATA_DIR ""
#endif
#ifndef KRV_DEMO_LIBRARY
#define KRV_DEMO_LIBRARY ""
#endif
#ifndef KRV_DEMO_INSTALL_TOOL
#define KRV_DEMO_INSTALL_TOOL ""
#endif

namespace {

// Printed to stdout for --help and appended after every usage error on stderr.
const char kUsage[] =
    "Usage: krv-receipt-demo --out DIR [options]\n"
    "\n"
    "Starts a virtual receipt printer on 127.0.0.1, installs the receipt services into a\n"
    "configuration root (INF files, ReceiptService registration), defines a logical POSPrinter\n"
    "device for the printer and prints a sample receipt through the POSPrinter control object:\n"
    "Open, ClaimDevice, DeviceEnabled, a synchronous PrintNormal, asynchronous PrintNormal calls\n"
    "(bold, double size, alignment, underline), PrintBarCode (a Code 128 and a QR code), a\n"
    "CutPaper, the OutputComplete events, then\n"
    "disable, release and close. Writes DIR/receipt-listing.txt (every command the printer\n"
    "received) and DIR/receipt.png (the paper) and prints both paths.\n"
    "\n"
    "Options:\n"
    "  --out DIR            output folder (created)\n"
    "  --root DIR           configuration root (created; default $OPOS_ROOT, else DIR/opos-root)\n"
    "  --device NAME        logical device name (default DemoPrinter)\n"
    "  --port N             TCP port of the virtual printer (default: a free one)\n"
    "  --printer CMD        run a scripting command of the virtual printer before opening,\n"
    "                       e.g. --printer 'cover open' (repeatable; see krv-vprinter --help)\n"
    "  --timeout-ms N       longest wait for the OutputComplete events (default 10000)\n"
    "  --data DIR           the shipped INF files (default: the source tree's data/)\n"
    "  --library PATH       the ReceiptService library (default: the one built beside this program)\n"
    "  --install-tool PATH  the receipt-install program (default: the one built beside this program)\n"
    "  --charset N          the receipt in the script of CharacterSet N: 1252, 932, 1256, 27 (Farsi),\n"
    "                       34 (Thai), 42 (Khmer) or 51 (VISCII); the printer in code-page mode\n"
    "  --thai3pass 0|1      with --charset 34: Thai composed into three print lines\n"
    "\n"
    "Exit status: 0 the receipt was printed and both files written, 1 a step failed (the message\n"
    "says which), 2 usage error.\n";

// Accepts only plain decimal digits, so signs, spaces and hex are refused before std::stoul sees
// them; the text is held to ten digits, and the result must not exceed max, e.g. --port 70000
// fails against 65535.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  out = std::stoul(text);
  return out <= max;
}

}  // namespace

// Options are read in pairs; defaults come from DemoOptions and the build's paths, and each
// recognised flag overwrites its field, so a repeated flag keeps its last value, except --printer,
// which collects its commands in order.
int main(int argc, char** argv) {
  krv::demo::DemoOptions o;
  o.dataDir = KRV_DEMO_DATA_DIR;
  o.library = KRV_DEMO_LIBRARY;
  o.installTool = KRV_DEMO_INSTALL_TOOL;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // --help is honoured only when reached before a bad argument, since parsing stops at the first
    // error.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return krv::demo::kDemoOk;
    }
    // Every other argument takes a value, so a flag in last position, or an unknown lone word
    // there, ends as a usage error.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "krv-receipt-demo: %s: unknown argument or missing value\n%s", a.c_str(), kUsage);
      return krv::demo::kDemoUsage;
    }
    // The value is consumed here, before the flag is matched, so an unknown flag also swallows the
    // word after it.
    const std::string v = argv[++i];
    unsigned long n = 0;
    if (a == "--out") {
      o.outDir = v;
    } else if (a == "--root") {
      o.root = v;
    } else if (a == "--device") {
      o.deviceName = v;
    } else if (a == "--port" && ParseNumber(v, 65535, n)) {
      o.port = static_cast<uint16_t>(n);
    } else if (a == "--printer") {
      o.printerCommands.push_back(v);
    } else if (a == "--timeout-ms" && ParseNumber(v, 600000, n)) {
      o.eventTimeoutMs = static_cast<uint32_t>(n);
    } else if (a == "--data") {
      o.dataDir = v;
    } else if (a == "--library") {
      o.library = v;
    } else if (a == "--charset" && ParseNumber(v, 99999, n) && krv::demo::IsDemoCharset(static_cast<int>(n))) {
      o.charset = static_cast<int>(n);
    } else if (a == "--thai3pass") {
      // Any value other than "1", including "yes", turns the Thai three-line mode off.
      o.thai3Pass = v == "1";
    } else if (a == "--install-tool") {
      o.installTool = v;
    } else {
      std::fprintf(stderr, "krv-receipt-demo: %s %s: unknown argument or bad value\n%s", a.c_str(), v.c_str(), kUsage);
      return krv::demo::kDemoUsage;
    }
  }
  if (o.outDir.empty()) {
    std::fprintf(stderr, "krv-receipt-demo: --out DIR is required\n%s", kUsage);
    return krv::demo::kDemoUsage;
  }
  // An empty or missing --root takes $OPOS_ROOT when set and non-empty, otherwise opos-root inside
  // the output folder, e.g. --out /tmp/r gives /tmp/r/opos-root.
  if (o.root.empty()) {
    const char* env = std::getenv("OPOS_ROOT");
    o.root = (env && *env) ? std::string(env) : o.outDir + "/opos-root";
  }
  krv::demo::CReceiptDemo demo(o, stdout, stderr);
  // Run's kDemoOk or kDemoFailed becomes the exit status.
  return demo.Run();
}
