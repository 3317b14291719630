// LabelAdvancedDlg.cpp — the label printer's media settings.
#include "setup/gui/LabelAdvancedDlg.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "setup/gui/DialogKit.h"
#include "setup/gui/QtPrompt.h"
#include "setup/gui/SetupContext.h"

namespace krv::setup {

namespace {

QSpinBox* Spin(int id, int lo, int hi) {
  auto* s = WithId(new QSpinBox, id);
  s->setRange(lo, hi);
  return s;
}

// The range is widened to include the value: lo 1, hi 4, value 7 gives a range of 1 to 7 showing
// 7.
void SetSpin(QSpinBox* s, int lo, int hi, int value) {
  s->setRange(std::min(lo, value), std::max(hi, value));
  s->setValue(value);
}

QLineEdit* Dots(int id) {
  auto* e = WithId(new QLineEdit, id);
  // The validator accepts only whole numbers from 0 to 99999. WidgetsToModel still reads the text
  // with toInt, so empty text becomes 0.
  e->setValidator(new QIntValidator(0, 99999, e));
  e->setMaximumWidth(80);
  return e;
}

}  // namespace

CLabelAdvancedDlg::CLabelAdvancedDlg(CLabelAdvancedModel& model, CSetupContext& context, QWidget* parent)
    : QDialog(parent), m_model(model), m_before(model), m_context(context) {
  setObjectName(DialogName(152));
  setWindowTitle(QStringLiteral("Label Printer Setting"));
  m_printMode = WithId(new QComboBox, 1093);
  m_mediaType = WithId(new QComboBox, 1094);
  m_operationMode = WithId(new QComboBox, 1095);
  m_orientation = WithId(new QComboBox, 1112);
  m_language = WithId(new QComboBox, 1134);
  // The language combo has one fixed entry and stays hidden; WidgetsToModel never reads it.
  m_language->addItem(QStringLiteral("SLCS"));
  m_language->hide();
  // These starting ranges are replaced in ModelToWidgets by the model's speedMin/speedMax and
  // densityMax.
  m_speed = Spin(1097, 0, 6);
  m_density = Spin(1096, 1, 20);
  m_hri = Spin(1102, 1, 4);
  m_tearOff = Spin(1130, -100, 100);
  m_offset = Spin(1135, -100, 100);
  m_cutPeriod = Spin(1132, 1, 10);
  m_speedRange = new QLabel;
  m_densityRange = new QLabel;
  m_width = Dots(1104);
  m_length = Dots(1109);
  m_left = Dots(1110);
  m_top = Dots(1111);
  m_rightToLeft = WithId(new QCheckBox(QStringLiteral("RightToLeft")), 1117);

  auto* grid = new QGridLayout;
  int row = 0;
  // Puts the label in column 0, the widget in 1 and an optional hint in 2; row is captured by
  // reference and advances once per call.
  auto add = [&](const char* label, QWidget* w, QWidget* extra = nullptr) {
    grid->addWidget(new QLabel(QString::fromLatin1(label)), row, 0);
    grid->addWidget(w, row, 1);
    if (extra) grid->addWidget(extra, row, 2);
    ++row;
  };
  add("Print Mode :", m_printMode);
  add("Media Type :", m_mediaType);
  add("Operation Mode :", m_operationMode);
  add("Print Orientation :", m_orientation);
  add("Speed :", m_speed, m_speedRange);
  add("Density : ", m_density, m_densityRange);
  add("HRI Size : ", m_hri, new QLabel(QStringLiteral("(1 - 4)")));
  add("TearOff adjust : ", m_tearOff, new QLabel(QStringLiteral("(-100 - 100)")));
  add("Offset adjust : ", m_offset, new QLabel(QStringLiteral("(-100 - 100)")));
  add("Cutting Period :", m_cutPeriod, new QLabel(QStringLiteral("(1 - 10)")));
  add("Paper Width :", m_width, new QLabel(QStringLiteral("dots")));
  add("Paper Length :", m_length, new QLabel(QStringLiteral("dots")));
  add("Left margin :", m_left, new QLabel(QStringLiteral("dots")));
  add("Top Margin :", m_top, new QLabel(QStringLiteral("dots")));
  grid->addWidget(m_rightToLeft, row++, 1);

  auto* def = MakeButton(1101, QStringLiteral("&Default"));
  auto* ok = MakeButton(1, QStringLiteral("&OK"));
  auto* cancel = MakeButton(2, QStringLiteral("&Cancel"));
  ok->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(def);
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);

  connect(def, &QPushButton::clicked, this, &CLabelAdvancedDlg::OnDefault);
  connect(ok, &QPushButton::clicked, this, &CLabelAdvancedDlg::OnOk);
  connect(cancel, &QPushButton::clicked, this, &CLabelAdvancedDlg::reject);
  for (QComboBox* c : {m_mediaType, m_operationMode})
    connect(c, &QComboBox::currentIndexChanged, this, [this] {
      if (m_filling) return;
      WidgetsToModel();
      UpdateEnabled();
    });
  // Read-only users can view and change values but cannot confirm them; Cancel stays available.
  ok->setEnabled(!context.ReadOnly());
  ModelToWidgets();
}

void CLabelAdvancedDlg::ModelToWidgets() {
  // m_filling is set around the fill, and UpdateEnabled runs only after every widget shows the
  // model.
  m_filling = true;
  const CLabelAdvancedModel& m = m_model;
  FillCombo(m_printMode, m.printModes, m.printMode);
  FillCombo(m_mediaType, m.mediaTypes, m.mediaType);
  FillCombo(m_operationMode, m.operationModes, m.operationMode);
  FillCombo(m_orientation, CLabelAdvancedModel::Orientations(), m.orientation);
  m_speedRange->setText(ToQ(m.SpeedRangeText()));
  m_densityRange->setText(ToQ(m.DensityRangeText()));
  // A spin box shows the model's value as it is, even outside the range the user may choose
  // (the model's check names it): the window never changes a value the user did not touch.
  SetSpin(m_speed, m.speedMin, m.speedMax, m.speed);
  SetSpin(m_density, 1, m.densityMax, m.density);
  SetSpin(m_hri, 1, 4, m.hriSize);
  SetSpin(m_tearOff, -100, 100, m.tearOff);
  SetSpin(m_offset, -100, 100, m.offset);
  SetSpin(m_cutPeriod, 1, 10, m.cutPeriod);
  m_width->setText(QString::number(m.paperWidth));
  m_length->setText(QString::number(m.paperLength));
  m_left->setText(QString::number(m.leftMargin));
  m_top->setText(QString::number(m.topMargin));
  m_rightToLeft->setChecked(m.rightToLeft);
  m_filling = false;
  UpdateEnabled();
}

void CLabelAdvancedDlg::WidgetsToModel() {
  CLabelAdvancedModel& m = m_model;
  // When a combo shows nothing (-1), the model keeps its previous index, so an out-of-range value
  // survives a round trip.
  auto index = [](QComboBox* c, int keep) { return c->currentIndex() < 0 ? keep : c->currentIndex(); };
  m.printMode = index(m_printMode, m.printMode);
  m.mediaType = index(m_mediaType, m.mediaType);
  m.operationMode = index(m_operationMode, m.operationMode);
  m.orientation = index(m_orientation, m.orientation);
  m.speed = m_speed->value();
  m.density = m_density->value();
  m.hriSize = m_hri->value();
  m.tearOff = m_tearOff->value();
  m.offset = m_offset->value();
  m.cutPeriod = m_cutPeriod->value();
  // Empty text converts to 0.
  m.paperWidth = m_width->text().toInt();
  m.paperLength = m_length->text().toInt();
  m.leftMargin = m_left->text().toInt();
  m.topMargin = m_top->text().toInt();
  m.rightToLeft = m_rightToLeft->isChecked();
}

void CLabelAdvancedDlg::UpdateEnabled() {
  m_length->setEnabled(m_model.PaperLengthEnabled());
  m_cutPeriod->setEnabled(m_model.CutPeriodEnabled());
}

void CLabelAdvancedDlg::OnDefault() {
  // Defaults replace the model's values, but m_before is untouched, so Cancel still returns to the
  // values from opening.
  m_model.LoadDefaults();
  ModelToWidgets();
}

void CLabelAdvancedDlg::OnOk() {
  WidgetsToModel();
  std::string message;
  // On a failed check the message is shown and the dialog stays open. The model already holds the
  // widget values, and Cancel would restore m_before.
  if (!m_model.Check(&message)) {
    m_context.Prompt().Message(message);
    return;
  }
  accept();
}

void CLabelAdvancedDlg::reject() {
  // The whole model is copied back from the opening snapshot, undoing live combo edits and
  // Default.
  m_model = m_before;
  QDialog::reject();
}

}  // namespace krv::setup
