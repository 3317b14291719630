// The GUI thread as an apartment pumped by the Qt loop, and the services' dialogs shown by the
// Qt dialog host: work from other threads, timers, nested modal loops, no polling.
#include <atomic>
#include <thread>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "platform/ApartmentDialog.h"
#include "setup/gui/QtApartmentPump.h"
#include "setup/gui/QtDialogProvider.h"

using krv::Apartment;
using krv::setup::CQtApartmentPump;
using krv::setup::CQtDialogProvider;

namespace {

constexpr int kGenerousMs = 20000;

// Calls fn once, as soon as the dialog named dialog<id> is shown (from the event loop).
void WhenShown(int dialogId, std::function<void(QDialog*)> fn) {
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, dialogId, fn] {
    if (QDialog* dlg = CQtDialogProvider::FindShownDialog(dialogId)) {
      poll->stop();
      poll->deleteLater();
      fn(dlg);
    }
  });
  poll->start();
}

krv::DialogTemplate HealthDialog(uint32_t refreshMs) {
  krv::DialogTemplate t;
  t.id = 1007;
  t.caption = u"Printer : - Interactive -";
  t.refreshMs = refreshMs;
  using K = krv::DialogItemKind;
  t.items = {{1000, K::kButton, u"&Print"},
             {2, K::kButton, u"&Exit"},
             {1001, K::kText, u"-- Print Result --"},
             {1002, K::kGroup, u"Printer Status Property"},
             {1003, K::kCheckBox, u"Cover Open"},
             {1004, K::kText, u""}};
  return t;
}

struct ProviderScope {
  explicit ProviderScope(CQtApartmentPump* pump) { krv::SetDialogProvider(std::make_shared<CQtDialogProvider>(pump)); }
  ~ProviderScope() { krv::SetDialogProvider(nullptr); }
};

}  // namespace

class QtApartmentTest : public QObject {
  Q_OBJECT
 private slots:
  void postsFromAnotherThreadRunOnTheGuiThread();
  void timersFireThroughQtTimers();
  void nestedModalLoopKeepsPumpingTheApartment();
  void serviceDialogRunsWithoutPolling();
  void serviceDialogButtonsReachTheCallbacks();
};

void QtApartmentTest::postsFromAnotherThreadRunOnTheGuiThread() {
  CQtApartmentPump pump;
  QCOMPARE(Apartment::Current(), pump.GetApartment());
  std::vector<int> order;
  bool allOnGui = true;
  std::thread poster([&] {
    for (int i = 0; i < 20; ++i)
      pump.GetApartment()->Post([&, i] {
        order.push_back(i);
        allOnGui = allOnGui && QThread::currentThread() == qApp->thread();
      });
    // Invoke from another thread waits for the GUI loop to run it.
    int r = pump.GetApartment()->Invoke([] { return 7; });
    QCOMPARE(r, 7);
  });
  QTRY_COMPARE_WITH_TIMEOUT(order.size(), size_t(20), kGenerousMs);
  poster.join();
  QVERIFY(allOnGui);
  for (int i = 0; i < 20; ++i) QCOMPARE(order[i], i);
}

void QtApartmentTest::timersFireThroughQtTimers() {
  CQtApartmentPump pump;
  int pumps = 0;
  connect(&pump, &CQtApartmentPump::pumped, this, [&] { ++pumps; });
  int ticks = 0;
  krv::WindowHandle w = pump.GetApartment()->CreateWindow([&](uint32_t msg, uintptr_t, intptr_t) {
    if (msg == krv::kWmTimer) ++ticks;
  });
  QVERIFY(Apartment::SetTimer(w, 1, 40));
  QTRY_VERIFY_WITH_TIMEOUT(ticks >= 4, kGenerousMs);
  Apartment::KillTimer(w, 1);
  Apartment::DestroyWindow(w);
  // Polling every few milliseconds would pump dozens of times in 160 ms; the hook pumps once
  // per tick plus the set-up's wakes.
  QVERIFY2(pumps <= ticks + 4, qPrintable(QStringLiteral("pumps %1 ticks %2").arg(pumps).arg(ticks)));
}

void QtApartmentTest::nestedModalLoopKeepsPumpingTheApartment() {
  CQtApartmentPump pump;
  bool ranInside = false;
  int result = -1;
  QTimer::singleShot(0, this, [&] {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Setup"), QStringLiteral("modal"), QMessageBox::Ok);
    QTimer::singleShot(kGenerousMs, &box, [&box] { box.done(-2); });  // safety net only
    // While the box's own loop runs, another thread's work must still reach the apartment.
    std::thread other([&] {
      pump.GetApartment()->Post([&] {
        ranInside = box.isVisible();
        box.done(42);
      });
    });
    result = box.exec();
    other.join();
  });
  QTRY_VERIFY_WITH_TIMEOUT(result != -1, kGenerousMs + 5000);
  QCOMPARE(result, 42);
  QVERIFY(ranInside);
}

void QtApartmentTest::serviceDialogRunsWithoutPolling() {
  CQtApartmentPump pump;
  ProviderScope scope(&pump);
  int refreshes = 0;
  int pumpsWhileUp = 0;
  bool up = false;
  connect(&pump, &CQtApartmentPump::pumped, this, [&] {
    if (up) ++pumpsWhileUp;
  });
  krv::DialogCallbacks cb;
  cb.onInit = [](krv::CDialogSession& s) { s.SetText(1004, u"Power State : Online"); };
  cb.onRefresh = [&](krv::CDialogSession& s) {
    ++refreshes;
    s.SetChecked(1003, refreshes % 2 == 1);
  };
  bool sawInit = false, sawRefresh = false;
  WhenShown(1007, [&](QDialog* dlg) {
    up = true;
    auto* power = dlg->findChild<QLabel*>(QStringLiteral("id1004"));
    sawInit = power && power->text() == QStringLiteral("Power State : Online");
    QCOMPARE(dlg->windowTitle(), QStringLiteral("Printer : - Interactive -"));
    // Let the refresh timer run a few times, then close with the Exit button.
    auto* poll = new QTimer(dlg);
    connect(poll, &QTimer::timeout, dlg, [&, dlg, poll] {
      auto* cover = dlg->findChild<QCheckBox*>(QStringLiteral("id1003"));
      if (refreshes >= 3 && cover) {
        sawRefresh = cover->isChecked() == (refreshes % 2 == 1);
        poll->stop();
        up = false;
        QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("id2")), Qt::LeftButton);
      }
    });
    poll->start(20);
  });
  std::optional<int> result;
  // As a service's CheckHealth does: from a handler the apartment runs.
  pump.GetApartment()->Post([&] { result = krv::RunModalDialog(HealthDialog(100), cb); });
  QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), kGenerousMs);
  QCOMPARE(*result, krv::kIdCancel);
  QVERIFY(sawInit);
  QVERIFY(sawRefresh);
  QVERIFY(!CQtDialogProvider::FindShownDialog(1007));
  // About one pump per refresh tick (and one per change and press); polling would be ~60+.
  QVERIFY2(pumpsWhileUp <= 4 * refreshes + 6,
           qPrintable(QStringLiteral("pumps %1 refreshes %2").arg(pumpsWhileUp).arg(refreshes)));
}

void QtApartmentTest::serviceDialogButtonsReachTheCallbacks() {
  CQtApartmentPump pump;
  ProviderScope scope(&pump);
  krv::DialogCallbacks cb;
  std::atomic<int> presses{0};
  cb.onCommand = [&](krv::CDialogSession& s, int id) {
    if (id != 1000) return false;
    ++presses;
    s.SetText(1001, u"Print Success");
    return true;
  };
  QString resultText;
  WhenShown(1007, [&](QDialog* dlg) {
    QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("id1000")), Qt::LeftButton);
    auto* poll = new QTimer(dlg);
    connect(poll, &QTimer::timeout, dlg, [&, dlg, poll] {
      auto* label = dlg->findChild<QLabel*>(QStringLiteral("id1001"));
      if (label && label->text() == QStringLiteral("Print Success")) {
        resultText = label->text();
        poll->stop();
        dlg->close();  // the window's close presses Cancel
      }
    });
    poll->start(10);
  });
  std::optional<int> result = krv::RunModalDialog(HealthDialog(0), cb);
  QVERIFY(result.has_value());
  QCOMPARE(*result, krv::kIdCancel);
  QCOMPARE(presses.load(), 1);
  QCOMPARE(resultText, QStringLiteral("Print Success"));
}

QTEST_MAIN(QtApartmentTest)
#include "qt_apartment_test.moc"
