// SetupGuiFixture.cpp — see SetupGuiFixture.h.
#include "SetupGuiFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include "platform/Bstr.h"
#include "tests/common/RemoveAtExit.h"

namespace krvtest {

namespace fs = std::filesystem;

namespace {

// Opens in append and binary mode, so repeated calls add to the end of the same file and a missing
// file is created; an empty text just creates an empty file. Write failures are not reported.
void Append(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << text;
}

// Models the shipped data lack: a card reader, a label printer (with its service library) and
// USB displays searched for by their virtual serial port.
void AddFixtureModels(const std::string& inst) {
  // The leading newline keeps the new section header on its own line even when the installed
  // catalogue does not end in one.
  Append(inst + "/posmsr.inf",
         "\n[MSR-K1]\nDeviceDesc=KORVANE MSR-K1 card reader\nSOName=KORVANE.MSR.ServiceObject.1.14\n"
         "Description=KORVANE MSR Service Object\nVid=F1A0\nPid=8301\nTYPE=0\nPORT=1\nMODELCODE=3001\n"
         "PORT_N=1\nMODELCODE_N=3001\n");
  // Each model also gets its own INF named after the section, holding the buffer sizes the setup
  // reads for it.
  Append(inst + "/MSR-K1.inf", "[OUTPUTBUFFER]\nSERIALOUTBUF=512\n[INPUTBUFFER]\nSERIALINBUF=512\n");
  Append(inst + "/lbprn.inf",
         "[LBP-K1]\nDeviceDesc=KORVANE LBP-K1 label printer\nSOName=KORVANE.LabelPrinter.ServiceObject.1.14\n"
         "Description=KORVANE LabelPrinter Service Object\nVid=F1A0\nPid=8401\nTYPE=0\nPORT=8\nMODELCODE=4001\n"
         "PORT_N=24\nMODELCODE_N=4001\n");
  Append(inst + "/LBP-K1.inf",
         "[OUTPUTBUFFER]\nETHOUTBUF=8192\nUSBOUTBUF=8192\n[POSPRINTER]\nCapRecPapercut=1\n"
         "[LABEL]\nSpeedMin=2\nSpeedMax=8\nDensityMax=15\nCapRibbon=1\nCapMediaSensing=1\nPrintType=D\n"
         "PaperType=G\nOperationMode=T\nPaperWidth=832\nPaperLength=1200\nPrintSpeed=4\nDensity=10\nHRISize=1\n");
  // An empty file is enough here: only the library's presence in the install directory is needed.
  Append(inst + "/LabelService.so", "");
  Append(inst + "/posdisp.inf",
         "\n[DSP-K1]\nDeviceDesc=KORVANE DSP-K1 USB customer display\nSOName=KORVANE.LineDisplay.ServiceObject.1.14\n"
         "Description=KORVANE LineDisplay Service Object\nVid=F1A0\nPid=8102\nTYPE=0\nPORT=1\nMODELCODE=5002\n"
         "PORT_N=1\nMODELCODE_N=5002\n");
  // The shipped display catalogue names DSP-P1; its model INF comes with the display service.
  if (!fs::exists(inst + "/DSP-P1.inf")) Append(inst + "/DSP-P1.inf", "[OUTPUTBUFFER]\nSERIALOUTBUF=256\n");
  // A second section is appended to the same display catalogue, after the DSP-K1 section written
  // above.
  Append(inst + "/posdisp.inf",
         "\n[DSP-K3]\nDeviceDesc=KORVANE DSP-K3 tower display\nSOName=KORVANE.LineDisplay.ServiceObject.1.14\n"
         "Description=KORVANE LineDisplay Service Object\nVid=F1A0\nPid=8104\nTYPE=0\nPORT=1\nMODELCODE=5004\n"
         "PORT_N=1\nMODELCODE_N=5004\n");
  Append(inst + "/DSP-K3.inf", "[OUTPUTBUFFER]\nSERIALOUTBUF=256\n");
  Append(inst + "/DSP-K1.inf", "[OUTPUTBUFFER]\nSERIALOUTBUF=256\n[INPUTBUFFER]\nSERIALINBUF=256\n");
}

}  // namespace

// Every fixture path is built from this, so the installer's layout and the helpers' lookups stay
// in step.
std::string InstallDirOf(const std::string& root) { return root + "/install"; }

// The lambda runs once, on the first call; its result, including an empty string on failure, is
// cached for the whole process, so a failed setup is never retried and callers must test for
// empty.
const std::string& SetupRoot() {
  static const std::string root = [] {
    // mkdtemp rewrites the trailing six X characters in place, which is why it gets the string's
    // own writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "krv-setupgui-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    if (!made) return std::string();
    // Registered before the installer runs, so a half-built tree is removed too.
    krvtest::RemoveAtExit(made);
    // Set before std::system so the installer child process inherits OPOS_ROOT; the 1 overwrites
    // any value already in the environment.
    setenv("OPOS_ROOT", made, 1);
    // The KRV_ names are build-time definitions; each path is quoted so spaces survive the shell,
    // and the installer's output is discarded.
    const std::string cmd = std::string("\"") + KRV_RECEIPT_INSTALL + "\" --data \"" + KRV_DATA_DIR +
                            "\" --library \"" + KRV_RECEIPT_SERVICE + "\" >/dev/null";
    // Any non-zero installer status leaves the root empty, and initTestCase fails on that.
    if (std::system(cmd.c_str()) != 0) return std::string();
    // Runs only after a successful install, so the sections are appended to the installed
    // catalogues rather than to fresh files.
    AddFixtureModels(InstallDirOf(made));
    return std::string(made);
  }();
  return root;
}

std::u16string ClassKey(const std::string& cls) {
  return u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\" + krv::Utf8ToU16(cls);
}

std::u16string DeviceKey(const std::string& cls, const std::string& key) {
  return ClassKey(cls) + u"\\" + krv::Utf8ToU16(key);
}

// Names are lower-cased so tests compare regardless of the registry's spelling, and each datum
// gets a type prefix. For example an INF value "<root>/install/RCP-T1.inf" becomes
// "sz:<inst>/RCP-T1.inf": the prefix test matches "sz:" plus the install directory, and substr
// skips those 3 + inst.size() characters.
std::map<std::string, std::string> Snapshot(const krv::Registry& reg, const std::string& cls, const std::string& key) {
  std::map<std::string, std::string> out;
  auto values = reg.GetKeyValues(DeviceKey(cls, key));
  if (!values) return out;
  const std::string inst = InstallDirOf(SetupRoot()) + "/";
  for (const auto& [name, v] : *values) {
    std::string n = krv::U16ToUtf8(name);
    // The unsigned char cast keeps std::tolower defined for bytes above 127.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string data;
    switch (v.type) {
      case krv::RegType::Dword: data = "dword:" + std::to_string(v.dword); break;
      case krv::RegType::Sz: data = "sz:" + krv::U16ToUtf8(v.sz); break;
      default: data = "other:" + std::to_string(static_cast<int>(v.type)); break;
    }
    // rfind with position 0 only matches at the start, so this is a prefix test; INF paths outside
    // the install directory are kept as they are.
    if (n == "inf" && data.rfind("sz:" + inst, 0) == 0) data = "sz:<inst>/" + data.substr(3 + inst.size());
    out[n] = data;
  }
  return out;
}

// A missing or disabled control returns false without clicking, so a chain of && steps stops at
// the first control the user could not have used.
bool Press(QWidget* dlg, int id) {
  auto* b = Control<QAbstractButton>(dlg, id);
  if (!b || !b->isEnabled()) return false;
  b->click();
  return true;
}

// Selecting all and sending Backspace clears the edit through key events, so the edit signals fire
// as for a user. The result is false when the final text differs, for example when a validator or
// length limit rejects keys.
bool Type(QWidget* dlg, int id, const QString& text) {
  auto* e = Control<QLineEdit>(dlg, id);
  if (!e || !e->isEnabled()) return false;
  e->selectAll();
  QTest::keyClick(e, Qt::Key_Backspace);
  QTest::keyClicks(e, text);
  return e->text() == text;
}

// findText uses exact, case-sensitive matching by default; setCurrentIndex emits
// currentIndexChanged but not the user-only activated signal.
bool Choose(QWidget* dlg, int id, const QString& text) {
  auto* c = Control<QComboBox>(dlg, id);
  if (!c || !c->isEnabled()) return false;
  const int i = c->findText(text);
  if (i < 0) return false;
  c->setCurrentIndex(i);
  return true;
}

// Nothing runs until an event loop spins, typically the modal loop of the dialog that a later call
// opens, so the watcher must be registered before that call. The timer has no parent; it stops and
// schedules its own deletion before calling fn, so fn runs once even if it opens its own nested
// loop. If no such dialog appears, polling continues.
void WhenShown(const QString& objectName, std::function<void(QDialog*)> fn) {
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, objectName, fn] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dlg = qobject_cast<QDialog*>(w);
      // Hidden dialogs are skipped, so a dialog that is constructed but not yet shown is not
      // handed over.
      if (!dlg || dlg->objectName() != objectName || !dlg->isVisible()) continue;
      poll->stop();
      poll->deleteLater();
      fn(dlg);
      return;
    }
  });
  poll->start();
}

}  // namespace krvtest
