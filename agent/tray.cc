#include "agent/tray.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "agent/gui.h"
#include "agent/jobs.h"
#include "agent/log.h"
#include "agent/version.h"
#include "agent/os.h"
#include "agent/server.h"
#include "agent/util/text.h"

namespace agent {
namespace {

constexpr const char* LOG = "agent.tray";

// ---------------------------------------------------------------------------------------------
// The icon: a printer drawn with solid fills, later shapes over earlier ones. Coordinates are for
// 64 x 64 and include both corners.

struct Rgba {
  std::uint8_t r, g, b, a;
};
constexpr Rgba DARK{15, 27, 61, 255};   // #0F1B3D
constexpr Rgba BLUE{31, 94, 255, 255};  // #1F5EFF
constexpr Rgba WHITE{255, 255, 255, 255};

enum class ShapeKind { rectangle, rounded_rectangle, line };
struct Shape {
  ShapeKind kind;
  int x0, y0, x1, y1;
  int radius;
  Rgba colour;
};

constexpr Shape ICON_SHAPES[] = {
    {ShapeKind::rounded_rectangle, 2, 2, 62, 62, 14, DARK},   // tile
    {ShapeKind::rectangle, 20, 10, 44, 26, 0, WHITE},         // sheet entering at the top
    {ShapeKind::rounded_rectangle, 10, 24, 54, 44, 5, BLUE},  // printer body
    {ShapeKind::rectangle, 20, 38, 44, 54, 0, WHITE},         // ticket leaving the body
    {ShapeKind::line, 24, 44, 40, 44, 0, DARK},               // first text line
    {ShapeKind::line, 24, 49, 36, 49, 0, DARK},               // second, shorter text line
};
constexpr int BASE_SIZE = 64;
constexpr int BASE_LINE_WIDTH = 2;

void put(IconImage& img, int x, int y, Rgba c) {
  if (x < 0 || y < 0 || x >= img.size || y >= img.size) return;
  std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(y) * img.size + x) * 4];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

void fill_rectangle(IconImage& img, int x0, int y0, int x1, int y1, Rgba c) {
  for (int y = std::min(y0, y1); y <= std::max(y0, y1); ++y) {
    for (int x = std::min(x0, x1); x <= std::max(x0, x1); ++x) put(img, x, y, c);
  }
}

// Each corner is a quarter circle of radius r whose centre lies r pixels inside both edges; a
// pixel belongs to the shape when its distance to the nearest centre is at most r.
void fill_rounded_rectangle(IconImage& img, int x0, int y0, int x1, int y1, int r, Rgba c) {
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  r = std::clamp(r, 0, std::min(x1 - x0, y1 - y0) / 2);
  const int left = x0 + r, right = x1 - r, top = y0 + r, bottom = y1 - r;
  for (int y = y0; y <= y1; ++y) {
    const int dy = std::max({top - y, 0, y - bottom});
    for (int x = x0; x <= x1; ++x) {
      const int dx = std::max({left - x, 0, x - right});
      if (dx * dx + dy * dy <= r * r) put(img, x, y, c);
    }
  }
}

// A line `width` pixels thick. Horizontal and vertical lines are exact bands of that many rows or
// columns around the given coordinate; any other direction covers the pixels whose centres lie
// within half the width of the segment.
void draw_line(IconImage& img, int x0, int y0, int x1, int y1, int width, Rgba c) {
  const int before = width / 2;
  if (y0 == y1) {
    fill_rectangle(img, x0, y0 - before, x1, y0 - before + width - 1, c);
    return;
  }
  if (x0 == x1) {
    fill_rectangle(img, x0 - before, y0, x0 - before + width - 1, y1, c);
    return;
  }
  const double dx = x1 - x0, dy = y1 - y0, length2 = dx * dx + dy * dy;
  const double half = width / 2.0;
  for (int y = std::min(y0, y1) - width; y <= std::max(y0, y1) + width; ++y) {
    for (int x = std::min(x0, x1) - width; x <= std::max(x0, x1) + width; ++x) {
      const double t = std::clamp(((x - x0) * dx + (y - y0) * dy) / length2, 0.0, 1.0);
      const double ex = x0 + t * dx - x, ey = y0 + t * dy - y;
      if (ex * ex + ey * ey <= half * half) put(img, x, y, c);
    }
  }
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// ---------------------------------------------------------------------------------------------
// The icon with its menu.

struct Tray {
  Tray(std::shared_ptr<AgentState> state, int port, std::function<void()> on_quit);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  std::shared_ptr<AgentState> state;
  std::function<void()> on_quit;
  QUrl address;
  std::function<void(const QUrl&)> open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  std::uint64_t serial;
  std::vector<std::string> notified;  // touched on the loop's thread only
  QMenu menu;
  QSystemTrayIcon icon;  // after the menu: destroyed before it
};

// The tray whose loop runs, for stop_tray and for the test-ticket threads. A worker thread
// reaches its icon only through here, so it never touches an icon that is gone.
struct Live {
  std::mutex mutex;
  QCoreApplication* app = nullptr;  // guarded by mutex
  bool starting = false;            // run_tray is loading the facility; guarded by mutex
  bool stop_pending = false;        // stop_tray came while starting; guarded by mutex
  Tray* tray = nullptr;             // guarded by mutex
  std::uint64_t next_serial = 1;    // guarded by mutex
};

Live& live() {
  static Live* l = new Live();  // never destroyed: worker threads may outlive everything
  return *l;
}

void post_quit(QCoreApplication* app) {
  QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

void register_app(QCoreApplication* app) {
  std::lock_guard lock(live().mutex);
  live().app = app;
  if (live().stop_pending) post_quit(app);
  live().stop_pending = false;
}

void unregister_app() {
  std::lock_guard lock(live().mutex);
  live().app = nullptr;
  live().starting = false;
  live().stop_pending = false;
}

// Runs on the loop's thread.
void _notify(Tray& tray, const std::string& text) {
  try {
    tray.notified.push_back(text);
    if (tray.icon.isVisible() && QSystemTrayIcon::supportsMessages()) {
      tray.icon.showMessage(qs(APP_TITLE), qs(text), QSystemTrayIcon::Information);
    }
  } catch (...) {
    // A notification that can't be shown is skipped.
  }
}

// From any thread: hands the text to the loop's thread of the tray `serial`, if it still exists.
void notify_from_worker(std::uint64_t serial, const std::string& text) {
  std::lock_guard lock(live().mutex);
  Tray* tray = live().tray;
  if (!tray || tray->serial != serial) return;
  QMetaObject::invokeMethod(
      &tray->icon, [tray, text] { _notify(*tray, text); }, Qt::QueuedConnection);
}

void _open_path(const std::string& path) {
  std::optional<std::string> failure;
  try {
    failure = open_with_default_app(path);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "error desconocido";
  }
  if (failure) log_warning(LOG, "No se pudo abrir " + path + ": " + *failure);
}

void test_ticket_failed(std::uint64_t serial, const std::string& error) {
  log_error(LOG, "Prueba desde bandeja falló: " + error);
  notify_from_worker(serial, "No se pudo imprimir: " + error);
}

// The body of one test-ticket thread: nothing escapes it.
void print_test_ticket(std::shared_ptr<AgentState> state, std::uint64_t serial) {
  try {
    JobResult result = prueba(state->cfg());
    notify_from_worker(serial, "Ticket de prueba enviado a " + result.impresora);
  } catch (const std::exception& e) {
    test_ticket_failed(serial, e.what());
  } catch (...) {
    test_ticket_failed(serial, "error desconocido");
  }
}

void abrir_config(Tray& tray) { tray.open_url(tray.address); }

void imprimir_prueba(Tray& tray) {
  try {
    std::thread(print_test_ticket, tray.state, tray.serial).detach();
  } catch (const std::exception& e) {
    test_ticket_failed(tray.serial, e.what());
  }
}

void abrir_log(Tray&) {
  std::string path;
  try {
    path = log_path();
  } catch (const std::exception& e) {
    log_warning(LOG, std::string("No se pudo abrir agent.log: ") + e.what());
    return;
  }
  _open_path(path);
}

// An exception must not cross Qt's event loop, so a failing on_quit is logged here, and the icon
// and its loop stop all the same.
void salir(Tray& tray) {
  log_info(LOG, "Cierre solicitado desde la bandeja");
  try {
    if (tray.on_quit) tray.on_quit();
  } catch (const std::exception& e) {
    log_error(LOG, std::string("Error al detener el agente desde la bandeja: ") + e.what());
  } catch (...) {
    log_error(LOG, "Error al detener el agente desde la bandeja: error desconocido");
  }
  tray.icon.hide();
  // Queued, so a stop asked for before the loop runs ends it as soon as it starts.
  post_quit(QCoreApplication::instance());
}

Tray::Tray(std::shared_ptr<AgentState> state_in, int port, std::function<void()> on_quit_in)
    : state(std::move(state_in)),
      on_quit(std::move(on_quit_in)),
      address(qs("http://localhost:" + std::to_string(port) + "/")) {
  {
    std::lock_guard lock(live().mutex);
    serial = live().next_serial++;
  }
  QAction* title = menu.addAction(
      qs(std::string(APP_TITLE) + " v" + APP_VERSION + " \u00B7 puerto " + std::to_string(port)));
  title->setEnabled(false);
  menu.addSeparator();
  QAction* config = menu.addAction(qs("Abrir configuración"));
  menu.setDefaultAction(config);
  QAction* test = menu.addAction(qs("Imprimir ticket de prueba"));
  QAction* log = menu.addAction(qs("Ver registro (log)"));
  menu.addSeparator();
  QAction* quit = menu.addAction(qs("Salir"));

  QObject::connect(config, &QAction::triggered, &menu, [this] { abrir_config(*this); });
  QObject::connect(test, &QAction::triggered, &menu, [this] { imprimir_prueba(*this); });
  QObject::connect(log, &QAction::triggered, &menu, [this] { abrir_log(*this); });
  QObject::connect(quit, &QAction::triggered, &menu, [this] { salir(*this); });
  // A click on the icon runs the default item.
  QObject::connect(&icon, &QSystemTrayIcon::activated, &menu,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) abrir_config(*this);
                   });

  // The icon's identity is the application's name; Qt hands it to the platform's tray.
  QCoreApplication::setApplicationName(qs(APP_TITLE));
  const IconImage pixels = make_icon_image();
  const QImage image =
      QImage(pixels.rgba.data(), pixels.size, pixels.size, pixels.size * 4, QImage::Format_RGBA8888).copy();
  const QIcon qicon(QPixmap::fromImage(image));
  QGuiApplication::setWindowIcon(qicon);
  icon.setIcon(qicon);
  icon.setToolTip(qs(APP_TITLE));
  icon.setContextMenu(&menu);

  std::lock_guard lock(live().mutex);
  live().tray = this;
}

Tray::~Tray() {
  std::lock_guard lock(live().mutex);
  if (live().tray == this) live().tray = nullptr;
}

}  // namespace

IconImage make_icon_image(int size) {
  if (size <= 0) throw std::invalid_argument("icon size must be positive: " + std::to_string(size));
  IconImage img;
  img.size = size;
  img.rgba.assign(static_cast<std::size_t>(size) * size * 4, 0);
  const double scale = static_cast<double>(size) / BASE_SIZE;
  auto at = [scale](int v) { return static_cast<int>(round_half_even(v * scale)); };
  const int line_width = std::max(1, static_cast<int>(std::floor(BASE_LINE_WIDTH * scale)));
  for (const Shape& s : ICON_SHAPES) {
    switch (s.kind) {
      case ShapeKind::rectangle:
        fill_rectangle(img, at(s.x0), at(s.y0), at(s.x1), at(s.y1), s.colour);
        break;
      case ShapeKind::rounded_rectangle:
        fill_rounded_rectangle(img, at(s.x0), at(s.y0), at(s.x1), at(s.y1), at(s.radius), s.colour);
        break;
      case ShapeKind::line:
        draw_line(img, at(s.x0), at(s.y0), at(s.x1), at(s.y1), line_width, s.colour);
        break;
    }
  }
  return img;
}

bool run_tray(std::shared_ptr<AgentState> state, int port, std::function<void()> on_quit) {
  {
    std::lock_guard lock(live().mutex);
    live().starting = true;
    live().stop_pending = false;
  }
  if (const std::optional<std::string> problem = current_tray_problem()) {
    unregister_app();
    log_warning(LOG, "Bandeja no disponible (" + *problem + "); el agente sigue en modo consola");
    return false;
  }
  register_app(QCoreApplication::instance());
  {
    Tray tray(std::move(state), port, std::move(on_quit));
    log_info(LOG, "Icono de bandeja activo");
    tray.icon.show();
    QApplication::exec();
    tray.icon.hide();
  }
  unregister_app();
  return true;
}

void stop_tray() {
  std::lock_guard lock(live().mutex);
  if (live().app) {
    post_quit(live().app);
  } else if (live().starting) {
    live().stop_pending = true;
  }
}

// ---------------------------------------------------------------------------------------------

struct TrayHarness::Impl {
  std::unique_ptr<Tray> tray;
  std::vector<std::string> opened;
};

TrayHarness::TrayHarness(std::shared_ptr<AgentState> state, int port, std::function<void()> on_quit)
    : impl_(std::make_unique<Impl>()) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    throw std::runtime_error("TrayHarness needs a QApplication");
  }
  register_app(QCoreApplication::instance());
  impl_->tray = std::make_unique<Tray>(std::move(state), port, std::move(on_quit));
  impl_->tray->open_url = [impl = impl_.get()](const QUrl& url) {
    impl->opened.push_back(url.toString().toStdString());
  };
  impl_->tray->icon.show();
}

TrayHarness::~TrayHarness() {
  impl_->tray.reset();
  unregister_app();
}

std::vector<TrayMenuEntry> TrayHarness::menu() const {
  std::vector<TrayMenuEntry> entries;
  const QMenu& menu = impl_->tray->menu;
  for (QAction* a : menu.actions()) {
    TrayMenuEntry e;
    e.separator = a->isSeparator();
    e.label = e.separator ? "" : a->text().toStdString();
    e.enabled = a->isEnabled();
    e.is_default = menu.defaultAction() == a;
    entries.push_back(e);
  }
  return entries;
}

void TrayHarness::trigger(const std::string& label) {
  for (QAction* a : impl_->tray->menu.actions()) {
    if (!a->isSeparator() && a->isEnabled() && a->text().toStdString() == label) {
      a->trigger();
      return;
    }
  }
  throw std::invalid_argument("no enabled menu item " + label);
}

void TrayHarness::click_icon() { Q_EMIT impl_->tray->icon.activated(QSystemTrayIcon::Trigger); }

bool TrayHarness::icon_visible() const { return impl_->tray->icon.isVisible(); }

std::string TrayHarness::tooltip() const { return impl_->tray->icon.toolTip().toStdString(); }

// The icon's identity is the application's name, set when the facility starts; Qt hands it to
// the platform's tray.
std::string TrayHarness::identity() const { return QCoreApplication::applicationName().toStdString(); }

IconImage TrayHarness::icon_pixels() const {
  const QImage image =
      impl_->tray->icon.icon().pixmap(64, 64).toImage().convertToFormat(QImage::Format_RGBA8888);
  IconImage out;
  out.size = image.width();
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = image.constScanLine(y);
    out.rgba.insert(out.rgba.end(), row, row + image.width() * 4);
  }
  return out;
}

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

std::vector<std::string> TrayHarness::notifications() const { return impl_->tray->notified; }

std::vector<std::string> TrayHarness::opened_urls() const { return impl_->opened; }

}  // namespace agent
