#include "agent/app/tray.h"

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

#include "agent/settings/config.h"
#include "agent/os/gui.h"
#include "agent/jobs/drawer.h"
#include "agent/jobs/jobs.h"
#include "agent/jobs/reprint.h"
#include "agent/os/log.h"
#include "agent/base/version.h"
#include "agent/os/os.h"
#include "agent/http/server.h"
#include "agent/base/text.h"

namespace agent {
namespace {

constexpr const char* LOG = "agent.tray";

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
  std::vector<std::string> notified;  // touched on the loop's thread only
  QMenu menu;
  QSystemTrayIcon icon;  // after the menu: destroyed before it

  // What the menu asked of a printer (a test ticket, the drawer), each on a thread of its own (a
  // slow printer must not freeze the menu); the tray waits for them before it goes.
  struct MenuJob {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<MenuJob> jobs;  // touched on the loop's thread only
};

// The loop that runs, for stop_tray (called from the stop signal's thread).
struct Live {
  std::mutex mutex;
  QCoreApplication* app = nullptr;  // guarded by mutex
  bool starting = false;            // run_tray is loading the facility; guarded by mutex
  bool stop_pending = false;        // stop_tray came while starting; guarded by mutex
};

Live& live() {
  static Live l;
  return l;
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
void notify(Tray& tray, const std::string& text) {
  try {
    tray.notified.push_back(text);
    if (tray.icon.isVisible() && QSystemTrayIcon::supportsMessages()) {
      tray.icon.showMessage(qs(APP_TITLE), qs(text), QSystemTrayIcon::Information);
    }
  } catch (...) {
    // A notification that can't be shown is skipped.
  }
}

// From a test-ticket thread: hands the text to the loop's thread. The tray outlives the thread
// (it waits for it), and a text still queued when the icon goes is dropped with it.
void notify_from_worker(Tray& tray, const std::string& text) {
  QMetaObject::invokeMethod(
      &tray.icon, [&tray, text] { notify(tray, text); }, Qt::QueuedConnection);
}

void test_ticket_failed(Tray& tray, const std::string& error) {
  log_error(LOG, "Prueba desde bandeja falló: " + error);
  notify_from_worker(tray, "No se pudo imprimir: " + error);
}

// The body of one test-ticket thread: nothing escapes it.
void print_test_ticket(Tray& tray) {
  try {
    JobResult result = prueba(*tray.state, tray.state->cfg());
    notify_from_worker(tray, "Ticket de prueba enviado a " + result.impresora);
  } catch (const std::exception& e) {
    test_ticket_failed(tray, e.what());
  } catch (...) {
    test_ticket_failed(tray, "error desconocido");
  }
}

void reprint_failed(Tray& tray, const std::string& error) {
  log_error(LOG, "Reimpresión desde bandeja falló: " + error);
  notify_from_worker(tray, "No se pudo reimprimir: " + error);
}

// The body of one reprint thread, as a test ticket's: nothing escapes it.
void reprint_last_ticket(Tray& tray) {
  try {
    JobResult result = reimprimir_ultimo(*tray.state);
    notify_from_worker(tray, "Último ticket reimpreso en " + result.impresora);
  } catch (const std::exception& e) {
    reprint_failed(tray, e.what());
  } catch (...) {
    reprint_failed(tray, "error desconocido");
  }
}

void drawer_failed(Tray& tray, const std::string& error) {
  log_error(LOG, "Gaveta desde bandeja falló: " + error);
  notify_from_worker(tray, "No se pudo abrir la gaveta: " + error);
}

// The body of one drawer thread, as a test ticket's: the settings' printer, nothing escapes it.
void open_drawer_now(Tray& tray) {
  try {
    JobResult result = gaveta(*tray.state, Json::object(), tray.state->cfg());
    notify_from_worker(tray, "Gaveta abierta en " + result.impresora);
  } catch (const std::exception& e) {
    drawer_failed(tray, e.what());
  } catch (...) {
    drawer_failed(tray, "error desconocido");
  }
}

void abrir_config(Tray& tray) { tray.open_url(tray.address); }

void join_finished_jobs(Tray& tray) {
  std::erase_if(tray.jobs, [](Tray::MenuJob& t) {
    if (!*t.done) return false;
    t.thread.join();
    return true;
  });
}

// Runs `job` on a thread of its own, so that the menu never waits for the printer; the tray
// waits for it before it goes. Throws what starting a thread throws.
void in_background(Tray& tray, void (*job)(Tray&)) {
  join_finished_jobs(tray);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&tray, job, done] {
    job(tray);
    *done = true;
  });
  tray.jobs.push_back({std::move(thread), std::move(done)});
}

void imprimir_prueba(Tray& tray) {
  try {
    in_background(tray, print_test_ticket);
  } catch (const std::exception& e) {
    test_ticket_failed(tray, e.what());
  }
}

void reimprimir_ultimo_ticket(Tray& tray) {
  try {
    in_background(tray, reprint_last_ticket);
  } catch (const std::exception& e) {
    reprint_failed(tray, e.what());
  }
}

void abrir_gaveta(Tray& tray) {
  try {
    in_background(tray, open_drawer_now);
  } catch (const std::exception& e) {
    drawer_failed(tray, e.what());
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
  QAction* title = menu.addAction(
      qs(std::string(APP_TITLE) + " v" + APP_VERSION + " \u00B7 puerto " + std::to_string(port)));
  title->setEnabled(false);
  menu.addSeparator();
  QAction* config = menu.addAction(qs("Abrir configuración"));
  menu.setDefaultAction(config);
  QAction* test = menu.addAction(qs("Imprimir ticket de prueba"));
  QAction* reprint = menu.addAction(qs("Reimprimir último ticket"));
  QAction* drawer = menu.addAction(qs("Abrir gaveta"));
  QAction* log = menu.addAction(qs("Ver registro (log)"));
  menu.addSeparator();
  QAction* quit = menu.addAction(qs("Salir"));

  QObject::connect(config, &QAction::triggered, &menu, [this] { abrir_config(*this); });
  QObject::connect(test, &QAction::triggered, &menu, [this] { imprimir_prueba(*this); });
  QObject::connect(reprint, &QAction::triggered, &menu, [this] { reimprimir_ultimo_ticket(*this); });
  QObject::connect(drawer, &QAction::triggered, &menu, [this] { abrir_gaveta(*this); });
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

  // A web site refused for the first time in this run: the owner learns why its page prints nothing.
  // The notice comes on a connection's thread and reaches the icon through the loop, as the test
  // ticket's do.
  if (state) state->refusals().set_listener([this](const std::string& text) { notify_from_worker(*this, text); });
}

Tray::~Tray() {
  if (state) state->refusals().set_listener(nullptr);
  for (MenuJob& t : jobs) t.thread.join();
}

}  // namespace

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
    TrayIcon icon(std::move(state), port, std::move(on_quit));
    log_info(LOG, "Icono de bandeja activo");
    icon.show();
    QApplication::exec();
    icon.hide();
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

struct TrayIcon::Impl {
  std::unique_ptr<Tray> tray;
};

void _notify(TrayIcon& icon, const std::string& text) { notify(*icon.impl_->tray, text); }

TrayIcon::TrayIcon(std::shared_ptr<AgentState> state, int port, std::function<void()> on_quit)
    : impl_(std::make_unique<Impl>()) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    throw std::runtime_error("the tray icon needs a GUI application");
  }
  impl_->tray = std::make_unique<Tray>(std::move(state), port, std::move(on_quit));
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::show() { impl_->tray->icon.show(); }

void TrayIcon::hide() { impl_->tray->icon.hide(); }

bool TrayIcon::visible() const { return impl_->tray->icon.isVisible(); }

void TrayIcon::set_url_opener(std::function<void(const std::string&)> open) {
  impl_->tray->open_url = [open = std::move(open)](const QUrl& url) { open(url.toString().toStdString()); };
}

std::vector<TrayMenuEntry> TrayIcon::menu() const {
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

void TrayIcon::trigger(const std::string& label) {
  for (QAction* a : impl_->tray->menu.actions()) {
    if (!a->isSeparator() && a->isEnabled() && a->text().toStdString() == label) {
      a->trigger();
      return;
    }
  }
  throw std::invalid_argument("no enabled menu item " + label);
}

void TrayIcon::click() { Q_EMIT impl_->tray->icon.activated(QSystemTrayIcon::Trigger); }

std::string TrayIcon::tooltip() const { return impl_->tray->icon.toolTip().toStdString(); }

// The icon's identity is the application's name, which Qt hands to the platform's tray.
std::string TrayIcon::identity() const { return QCoreApplication::applicationName().toStdString(); }

IconImage TrayIcon::pixels() const {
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

std::vector<std::string> TrayIcon::notifications() const { return impl_->tray->notified; }

void attach_tray_loop() { register_app(QCoreApplication::instance()); }

void detach_tray_loop() { unregister_app(); }

}  // namespace agent
