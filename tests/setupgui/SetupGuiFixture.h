// SetupGuiFixture.h — a temporary configuration root for the setup window's tests: the
// shipped INF files installed by receipt-install, plus fixture models the shipped data lack
// (a card reader, a label printer with its service library, USB displays), and helpers that
// drive the dialogs through their controls.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>

#include "platform/Registry.h"

namespace krvtest {

// Makes the root once per process ($OPOS_ROOT points at it) and removes it at exit.
const std::string& SetupRoot();
std::string InstallDirOf(const std::string& root);

// "HKEY_LOCAL_MACHINE\Software\OLEforRetail\ServiceOPOS\<cls>\<key>".
std::u16string DeviceKey(const std::string& cls, const std::string& key);
std::u16string ClassKey(const std::string& cls);

// Every value of a key, as "name=type:data" lines keyed by the lower-cased name; empty when
// the key is missing. The "inf" path is given relative to the install directory.
std::map<std::string, std::string> Snapshot(const krv::Registry& reg, const std::string& cls, const std::string& key);

// The child control of a dialog by id.
template <class W>
W* Control(QWidget* dlg, int id) {
  return dlg->findChild<W*>(QStringLiteral("id%1").arg(id));
}
// Presses a button as the user does (also for radio buttons and check boxes).
bool Press(QWidget* dlg, int id);
// Types into an edit (clears it first); emits the user-edit signals.
bool Type(QWidget* dlg, int id, const QString& text);
bool Choose(QWidget* dlg, int id, const QString& text);

// Calls fn once, as soon as a top-level dialog of that object name is visible.
void WhenShown(const QString& objectName, std::function<void(QDialog*)> fn);

}  // namespace krvtest
