// SelectDevice.cpp — the model selection.
#include "setup/gui/SelectDevice.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "setup/gui/DialogKit.h"
#include "setup/gui/QtPrompt.h"
#include "setup/gui/SetupContext.h"

namespace krv::setup {

// The category combo is filled from the catalogue and then set to index -1, so no category is
// chosen and the model list starts empty.
CSelectDevice::CSelectDevice(CSetupContext& context, QWidget* parent) : QDialog(parent), m_context(context) {
  setObjectName(DialogName(148));
  setWindowTitle(QStringLiteral("Select Device Model "));
  m_category = WithId(new QComboBox, 1061);
  m_models = WithId(new QListWidget, 1046);
  auto* next = MakeButton(1047, QStringLiteral("Next"));
  auto* cancel = MakeButton(2, QStringLiteral("Cancel"));
  next->setDefault(true);

  auto* layout = new QVBoxLayout(this);
  auto* categoryLabel = new QLabel(QStringLiteral("Device Category "));
  categoryLabel->setBuddy(m_category);
  layout->addWidget(categoryLabel);
  layout->addWidget(m_category);
  layout->addWidget(new QLabel(QStringLiteral("Device List")));
  layout->addWidget(m_models, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(next);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  for (DeviceCode code : context.Catalogue().Categories())
    m_category->addItem(ToQ(CategoryName(code)), static_cast<int>(code));
  m_category->setCurrentIndex(-1);
  // The signal is connected only after filling and clearing the combo, so those setup steps do not
  // call FillModels.
  connect(m_category, &QComboBox::currentIndexChanged, this, [this] { FillModels(); });
  connect(next, &QPushButton::clicked, this, &CSelectDevice::OnNext);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_models, &QListWidget::itemDoubleClicked, this, &CSelectDevice::OnNext);
  resize(320, 360);
}

// The list is always cleared first, so a deselected category leaves it empty.
void CSelectDevice::FillModels() {
  m_models->clear();
  if (m_category->currentIndex() < 0) return;
  // Each combo entry stores its DeviceCode as int item data, which is read back here.
  const auto code = static_cast<DeviceCode>(m_category->currentData().toInt());
  for (const std::string& model : m_context.Catalogue().Models(code)) m_models->addItem(ToQ(model));
}

// Changing the category refills the model list at once through the signal, so findItems searches
// the new list. If the model is not found, false is returned and the category stays changed.
bool CSelectDevice::Choose(DeviceCode code, const QString& model) {
  const int c = m_category->findData(static_cast<int>(code));
  if (c < 0) return false;
  m_category->setCurrentIndex(c);
  const auto found = m_models->findItems(model, Qt::MatchExactly);
  if (found.isEmpty()) return false;
  m_models->setCurrentItem(found.first());
  return true;
}

void CSelectDevice::OnNext() {
  QListWidgetItem* item = m_models->currentItem();
  // Next needs both a category and a model.
  if (m_category->currentIndex() < 0 || !item) {
    m_context.Prompt().Message("Select Device Model!");
    return;
  }
  m_code = static_cast<DeviceCode>(m_category->currentData().toInt());
  // This builds the new device's key and values for the chosen model, using the context's ports.
  // m_code is already set even if this fails, and on failure the dialog stays open after the
  // message.
  if (!m_context.Store().BuildNewDevice(m_code, FromQ(item->text()), m_context.Ports(), &m_key, &m_values)) {
    m_context.Prompt().Message("Failed to load Inf file.");
    return;
  }
  accept();
}

}  // namespace krv::setup
