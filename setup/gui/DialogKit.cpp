// DialogKit.cpp — shared dialog helpers.
#include "setup/gui/DialogKit.h"

#include <QSignalBlocker>

#include "setup/gui/QtPrompt.h"

namespace krv::setup {

// The signal blocker keeps clear, addItem and setCurrentIndex from emitting currentIndexChanged,
// so filling never looks like a user choice. An index outside the list gives -1, an empty
// selection.
void FillCombo(QComboBox* combo, const std::vector<std::string>& items, int index) {
  QSignalBlocker block(combo);
  combo->clear();
  for (const std::string& s : items) combo->addItem(ToQ(s));
  combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
}

void FillComboText(QComboBox* combo, const std::vector<std::string>& items, const std::string& current) {
  int index = -1;
  // The loop does not stop at a match, so the last equal entry wins: {"A","B","A"} with "A"
  // selects index 2.
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == current) index = static_cast<int>(i);
  FillCombo(combo, items, index);
}

// An empty selection reads as "" rather than as the text of some item.
std::string ComboText(const QComboBox* combo) { return combo->currentIndex() < 0 ? std::string() : FromQ(combo->currentText()); }

}  // namespace krv::setup
