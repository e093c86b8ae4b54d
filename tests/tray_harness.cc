#include "tests/tray_harness.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <thread>

namespace agent::test {

TrayHarness::TrayHarness(std::shared_ptr<AgentState> state, int port, std::function<void()> on_quit)
    : icon_(std::move(state), port, std::move(on_quit)) {
  icon_.set_url_opener([opened = opened_](const std::string& url) { opened->push_back(url); });
  attach_tray_loop();
  icon_.show();
}

TrayHarness::~TrayHarness() { detach_tray_loop(); }

bool TrayHarness::run_loop(std::chrono::milliseconds limit) {
  bool timed_out = false;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, [&timed_out] {
    timed_out = true;
    QCoreApplication::exit(1);
  });
  timer.start(limit);
  QApplication::exec();
  return !timed_out;
}

bool TrayHarness::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace agent::test
