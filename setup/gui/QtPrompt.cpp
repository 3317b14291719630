// QtPrompt.cpp — message boxes and QProcess.
#include "setup/gui/QtPrompt.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QProcess>

namespace krv::setup {

QString ToQ(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// For example, "a\r\nb" becomes "a\nb"; a lone "\r" is left as it is.
QString ToQText(const std::string& text) {
  QString s = ToQ(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

std::string FromQ(const QString& text) { return text.toStdString(); }

namespace {

// The box is parented to the active window when there is one. exec runs a nested loop, and its
// result is read back as the button that was pressed.
QMessageBox::StandardButton Box(QMessageBox::Icon icon, const QString& caption, const std::string& text,
                                QMessageBox::StandardButtons buttons, QMessageBox::StandardButton def) {
  QMessageBox box(icon, caption, ToQText(text), buttons, QApplication::activeWindow());
  box.setObjectName(QStringLiteral("setupMessageBox"));
  box.setDefaultButton(def);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void CQtPrompt::Message(const std::string& text) {
  Box(QMessageBox::Information, QString::fromLatin1(kSetupCaption), text, QMessageBox::Ok, QMessageBox::Ok);
}

// No is the default, so pressing Enter answers no.
bool CQtPrompt::AskYesNo(const std::string& text) {
  return Box(QMessageBox::Question, QString::fromLatin1(kSetupCaption), text, QMessageBox::Yes | QMessageBox::No,
             QMessageBox::No) == QMessageBox::Yes;
}

// Cancel is the default, so pressing Enter declines.
bool CQtPrompt::AskOkCancel(const std::string& caption, const std::string& text) {
  return Box(QMessageBox::Question, ToQ(caption), text, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel) ==
         QMessageBox::Ok;
}

// The result is the exit code after a normal exit. It is -1 after a crash, after a failure to
// start, or when argv[0] is empty or not an absolute path.
int CQtProcessRunner::Run(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;  // absolute paths only
  QStringList args;
  for (size_t i = 1; i < argv.size(); ++i) args << ToQ(argv[i]);
  QProcess process;
  process.setProgram(ToQ(argv[0]));
  process.setArguments(args);
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  QEventLoop loop;
  int status = -1;
  bool ended = false;
  QObject::connect(&process, &QProcess::finished, &loop, [&](int code, QProcess::ExitStatus how) {
    status = how == QProcess::NormalExit ? code : -1;
    ended = true;
    loop.quit();
  });
  // Only FailedToStart ends the wait here; after other errors, such as a crash, Qt still emits
  // finished.
  QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) {
      ended = true;
      loop.quit();
    }
  });
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // NotOpen opens no channels for reading; the child's output is forwarded to this process's own
  // channels.
  process.start(QIODevice::NotOpen);
  // When start has already reported a failure to start, ended is set and exec is skipped, so the
  // call cannot wait forever.
  if (!ended) loop.exec();
  QApplication::restoreOverrideCursor();
  return status;
}

}  // namespace krv::setup
