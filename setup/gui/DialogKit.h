// DialogKit.h — small helpers the setup dialogs share: control ids as object names, buttons,
// labelled rows and combo boxes filled from model lists.
//
// Every control with an id is named "id<id>" (the OK button "id1", Cancel "id2"); a dialog is
// named "dialog<id>". Tests and the screenshot tool find controls by these names.
#pragma once

#include <string>
#include <vector>

#include <QComboBox>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace krv::setup {

inline QString IdName(int id) { return QStringLiteral("id%1").arg(id); }
inline QString DialogName(int id) { return QStringLiteral("dialog%1").arg(id); }

template <class W>
W* WithId(W* w, int id) {
  w->setObjectName(IdName(id));
  return w;
}

inline QPushButton* MakeButton(int id, const QString& text, QWidget* parent = nullptr) {
  auto* b = WithId(new QPushButton(text, parent), id);
  b->setAutoDefault(false);
  return b;
}

// Fills a combo with the list and selects index (nothing when out of range).
void FillCombo(QComboBox* combo, const std::vector<std::string>& items, int index);
// Fills a combo and selects the entry equal to current (nothing when it is not there).
void FillComboText(QComboBox* combo, const std::vector<std::string>& items, const std::string& current);
std::string ComboText(const QComboBox* combo);

}  // namespace krv::setup
