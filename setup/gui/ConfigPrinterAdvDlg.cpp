// ConfigPrinterAdvDlg.cpp — the receipt printer's advanced settings.
#include "setup/gui/ConfigPrinterAdvDlg.h"

#include <algorithm>

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "setup/gui/DialogKit.h"
#include "setup/gui/QtPrompt.h"
#include "setup/gui/SetupContext.h"

namespace krv::setup {

// m_before is a copy of the model taken when the dialog opens; reject puts it back.
CConfigPrinterAdvDlg::CConfigPrinterAdvDlg(CPrinterAdvancedModel& model, CSetupContext& context, QWidget* parent)
    : QDialog(parent), m_model(model), m_before(model), m_context(context) {
  setObjectName(DialogName(149));
  setWindowTitle(QStringLiteral("Advanced Setting"));
  m_font = WithId(new QComboBox, 1062);
  m_charset = WithId(new QComboBox, 1069);
  m_thai = WithId(new QComboBox, 1084);
  m_international = WithId(new QComboBox, 1086);
  m_leftMargin = WithId(new QComboBox, 1088);
  m_charSpace = WithId(new QComboBox, 1090);
  m_image = WithId(new QComboBox, 1068);
  m_brightness = WithId(new QSpinBox, 1012);
  // These ranges are only starting values: ModelToWidgets widens them to fit whatever the model
  // holds.
  m_brightness->setRange(0, 100);
  m_threshold = WithId(new QSpinBox, 1013);
  m_threshold->setRange(0, 255);
  m_feedCut = WithId(new QLineEdit, 1031);
  m_feedCut->setMaximumWidth(50);

  auto* grid = new QGridLayout;
  int row = 0;
  // Each call puts a label in column 0 and its widget in column 1, then moves on a row, so the
  // order of the calls below is the order of the rows.
  auto add = [&](const char* label, QWidget* w) {
    grid->addWidget(new QLabel(QString::fromLatin1(label)), row, 0);
    grid->addWidget(w, row++, 1);
  };
  add("Default Font :", m_font);
  add("CharacterSet :", m_charset);
  add("Thai combination :", m_thai);
  add("International charset :", m_international);
  add("Left margine :", m_leftMargin);
  add("Character right-space :", m_charSpace);
  add("Image processing :", m_image);
  add("Image Brightness :", m_brightness);
  add("Threshold value : ", m_threshold);
  auto* feed = new QHBoxLayout;
  feed->addWidget(m_feedCut);
  feed->addWidget(new QLabel(QStringLiteral("lines ( 0 ~ 9 )")));
  feed->addStretch(1);
  grid->addWidget(new QLabel(QStringLiteral("Cut paper after feeding")), row, 0);
  // The feed-cut row follows the nine rows added above.
  grid->addLayout(feed, row++, 1);

  auto* save = MakeButton(1, QStringLiteral("&Save"));
  auto* cancel = MakeButton(2, QStringLiteral("&Cancel"));
  save->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(save);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);
  connect(save, &QPushButton::clicked, this, &CConfigPrinterAdvDlg::OnSave);
  connect(cancel, &QPushButton::clicked, this, &CConfigPrinterAdvDlg::reject);
  // A read-only user cannot save, but Cancel still restores the values held before.
  save->setEnabled(!context.ReadOnly());
  ModelToWidgets();
}

void CConfigPrinterAdvDlg::ModelToWidgets() {
  const CPrinterAdvancedModel& m = m_model;
  FillCombo(m_font, m.fonts, m.font);
  FillCombo(m_charset, m.characterSets, m.characterSet);
  FillCombo(m_thai, CPrinterAdvancedModel::ThaiModes(), m.thai);
  FillCombo(m_international, CPrinterAdvancedModel::InternationalCharsets(), m.internationalCharset);
  FillCombo(m_leftMargin, CPrinterAdvancedModel::LeftMargins(), m.leftMargin);
  FillCombo(m_charSpace, CPrinterAdvancedModel::CharSpaces(), m.charSpace);
  FillCombo(m_image, m.imageModes, m.imageMode);
  // Shown as they are, also outside the range the user may choose (the model's check names it).
  m_brightness->setRange(std::min(0, m.brightness), std::max(100, m.brightness));
  m_brightness->setValue(m.brightness);
  m_threshold->setRange(std::min(0, m.threshold), std::max(255, m.threshold));
  m_threshold->setValue(m.threshold);
  m_feedCut->setText(QString::number(m.feedCut));
}

void CConfigPrinterAdvDlg::WidgetsToModel() {
  CPrinterAdvancedModel& m = m_model;
  // An empty combo reports index -1, and then the model keeps its current value.
  auto index = [](QComboBox* c, int keep) { return c->currentIndex() < 0 ? keep : c->currentIndex(); };
  m.font = index(m_font, m.font);
  m.characterSet = index(m_charset, m.characterSet);
  m.thai = index(m_thai, m.thai);
  m.internationalCharset = index(m_international, m.internationalCharset);
  m.leftMargin = index(m_leftMargin, m.leftMargin);
  m.charSpace = index(m_charSpace, m.charSpace);
  m.imageMode = index(m_image, m.imageMode);
  m.brightness = m_brightness->value();
  m.threshold = m_threshold->value();
  bool ok = false;
  // Text that does not parse becomes -1: "3" gives 3, while "" or "abc" gives -1, which Check then
  // reports.
  const int feed = m_feedCut->text().trimmed().toInt(&ok);
  m.feedCut = ok ? feed : -1;  // not a number: the model's check names it
}

void CConfigPrinterAdvDlg::OnSave() {
  WidgetsToModel();
  std::string message;
  // On a failed check the message is shown and the dialog stays open, with the entered values
  // already written into the model.
  if (!m_model.Check(&message)) {
    m_context.Prompt().Message(message);
    return;
  }
  accept();
}

void CConfigPrinterAdvDlg::reject() {
  // Copying m_before back also undoes any values written by Save attempts whose check failed.
  m_model = m_before;
  QDialog::reject();
}

}  // namespace krv::setup
