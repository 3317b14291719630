// ReceiptDemo.h — the receipt demo: a virtual printer on 127.0.0.1, a configuration root with
// the receipt services installed and a logical POSPrinter device for that printer, and a sample
// receipt printed through the POSPrinter control object (synchronous and asynchronous
// PrintNormal, escape sequences for bold, double size, alignment and underline, a cut), then
// the cash drawer on the printer opened through the CashDrawer control object and waited for
// until it is closed again, then the printer's command listing and a PNG picture of its paper
// written to an output folder.
//
// Every step prints one line with its result code; the first failing step ends the demo with
// a message saying what failed, after disabling, releasing and closing what was opened and
// writing what the printer received so far.
//
// Threading: Run is called on one thread. The control object lives in the process's default
// apartment, so its events (OutputComplete, Error, StatusUpdate) arrive on that apartment's
// thread; the handlers record them in a small shared record (its own mutex and condition
// variable, ReceiptDemo.cpp) on which Run waits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace krv::demo {

struct DemoOptions {
  std::string root;          // configuration root (made absolute; becomes OPOS_ROOT)
  std::string outDir;        // where the listing and the PNG go
  std::string dataDir;       // the shipped INF files
  std::string library;       // the ReceiptService server library
  std::string installTool;   // the receipt-install program
  std::string deviceName = "DemoPrinter";
  std::string model = "RCP-T1";
  uint32_t modelCode = 1020;
  uint16_t port = 0;         // TCP port of the virtual printer; 0 picks a free one
  uint32_t paperWidthDots = 512;
  uint32_t claimTimeoutMs = 3000;
  uint32_t eventTimeoutMs = 10000;  // longest wait for the OutputComplete events
  // Scripting commands run on the virtual printer before the device is opened
  // (for example "cover open"), to show how the demo reports a failing step.
  std::vector<std::string> printerCommands;
  // The cash drawer on the printer's drawer-kick connector (empty: no drawer step) and the
  // time after which the virtual printer closes a kicked drawer.
  std::string drawerName = "DemoDrawer";
  uint32_t drawerCloseMs = 1500;
  // --charset N: the receipt written in the script of CharacterSet N (1252, 932, 1256, 27,
  // 34, 42, 51), printed on the model with the printer pages, the virtual printer in
  // code-page mode. 0: the default receipt.
  int charset = 0;
  bool thai3Pass = false;  // --thai3pass: Thai printed as three composed lines
};

// The character sets --charset takes.
bool IsDemoCharset(int charset);

// Exit statuses of the demo program.
enum : int { kDemoOk = 0, kDemoFailed = 1, kDemoUsage = 2 };

// "OPOS_E_ILLEGAL" for 106, "" for a code without a name.
const char* ResultCodeName(long rc);
// Names of the POSPrinter extended result codes (201 OPOS_EPTR_COVER_OPEN, ...).
const char* ExtendedCodeName(long rcEx);
// The text of a result code for the step lines: "106 OPOS_E_ILLEGAL, extended 201 OPOS_EPTR_COVER_OPEN".
std::string ResultText(long rc, long rcEx);

class CReceiptDemo {
 public:
  CReceiptDemo(DemoOptions options, std::FILE* out, std::FILE* err);
  // Runs every step; returns kDemoOk or kDemoFailed.
  int Run();

  // Paths of the files written (valid after Run).
  const std::string& ListingPath() const { return m_listingPath; }
  const std::string& PicturePath() const { return m_picturePath; }

 private:
  bool PrepareFolders();
  bool InstallServices();
  bool DefineDevice(uint16_t tcpPort);
  // The drawer step (DemoDrawer.cpp): defines the drawer, opens it, waits for it to close.
  bool DefineDrawer();
  bool OpenDrawerAndWait();
  void Fail(const std::string& message);
  void Note(const std::string& message);

  DemoOptions m_options;
  std::FILE* m_out;
  std::FILE* m_err;
  std::string m_listingPath;
  std::string m_picturePath;
};

}  // namespace krv::demo
