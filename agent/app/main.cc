#include "agent/app/main.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>

#include "agent/settings/config.h"
#include "agent/os/gui.h"
#include "agent/os/log.h"
#include "agent/os/os.h"
#include "agent/render/pool.h"
#include "agent/os/subprocess.h"
#include "agent/http/server.h"
#include "agent/base/text.h"
#include "agent/app/tray.h"
#include "agent/render/worker.h"
#include "agent/base/version.h"

namespace agent {
namespace {

namespace po = boost::program_options;

constexpr const char* LOG = "agent";
constexpr auto JOIN_LIMIT = std::chrono::seconds(3);
// After a stop, answers that are being written get this long to go out before their connections
// are cut, and a further stop signal in that time is still logged.
constexpr auto STOP_GRACE = std::chrono::milliseconds(500);

std::string description() { return std::string(APP_TITLE) + " v" + APP_VERSION; }

po::options_description option_table() {
  po::options_description table("options");
  table.add_options()
      ("help,h", "mostrar esta ayuda y salir")
      ("puerto", po::value<std::string>()->value_name("PUERTO"),
       "puerto a escuchar (por defecto el de config.json, 9876)")
      ("sin-bandeja", "no mostrar icono en la bandeja del sistema")
      ("dir", po::value<std::string>()->value_name("DIR"), "carpeta de datos (config.json y log)")
      ("verbose,v", "log detallado")
      ("version", "mostrar la versión y salir");
  return table;
}

const char* USAGE = "usage: MirtavenPrintAgent [-h] [--puerto PUERTO] [--sin-bandeja] [--dir DIR] [-v] [--version]\n";

[[noreturn]] void usage_error(const std::string& message) {
  std::fputs(USAGE, stderr);
  std::fprintf(stderr, "MirtavenPrintAgent: error: %s\n", message.c_str());
  std::exit(2);
}

// "--dir=" gives the option an empty value. The parser refuses an empty value after "=" but takes
// one as the next argument, so the token is split in two. Nothing after "--" is touched.
std::vector<std::string> split_empty_values(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool options_ended = false;
  for (const std::string& a : args) {
    if (!options_ended && a.size() > 3 && a.starts_with("--") && a.find('=') == a.size() - 1) {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
      continue;
    }
    if (a == "--") options_ended = true;
    out.push_back(a);
  }
  return out;
}

// "-5" and "-0.5": negative numbers, which are values, not options.
bool is_negative_number(std::string_view t) {
  if (t.size() < 2 || t[0] != '-') return false;
  const std::string_view rest = t.substr(1);
  const std::size_t dot = rest.find('.');
  const auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dot == std::string_view::npos) return digits(rest);
  return digits(rest.substr(0, dot)) && rest.size() > dot + 1 && digits(rest.substr(dot + 1));
}

// Whether an argument that follows an option needing a value is itself an option, so that the
// value is missing ("--dir --sin-bandeja"). "-" alone and negative numbers are values; so is an
// argument with a space in it, unless it names one of our options ("--dir=a b", "-v x").
bool looks_like_option(std::string_view t, const po::options_description& table) {
  if (t.size() < 2 || t[0] != '-' || is_negative_number(t)) return false;
  if (t.find(' ') == std::string_view::npos) return true;
  if (t.starts_with("--")) {
    const std::size_t eq = t.find('=');
    const std::string_view name = t.substr(2, eq == std::string_view::npos ? eq : eq - 2);
    if (name.empty()) return false;
    for (const auto& option : table.options()) {
      if (option->long_name().starts_with(name)) return true;
    }
    return false;
  }
  for (const auto& option : table.options()) {
    if (option->canonical_display_name(po::command_line_style::allow_dash_for_short) == t.substr(0, 2)) {
      return true;
    }
  }
  return false;
}

// The stop event: set once, never cleared, waited on by run(). Reached by shutdown() from the stop
// signal's thread, the tray's quit item and run() itself; every one of them ends before run()
// returns.
struct StopEvent {
  std::mutex mutex;
  std::condition_variable set_cv;
  bool set = false;                                 // guarded by mutex
  std::chrono::steady_clock::time_point set_at;     // when it was set; guarded by mutex
};

StopEvent& stop_event() {
  static StopEvent event;
  return event;
}

bool stop_requested() {
  std::lock_guard lock(stop_event().mutex);
  return stop_event().set;
}

void on_stop_signal() {
  log_info(LOG, "Señal de cierre recibida");
  shutdown();
  // In tray mode the signal also ends the tray loop, so the agent stops as from "Salir".
  stop_tray();
}

PoolSettings pool_settings() {
  PoolSettings s;
  s.max_workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  return s;
}

std::string runtime_note() {
  return std::string("(C++20, g++ ") + __VERSION__ + ")";
}

}  // namespace

Options parse_args(const std::vector<std::string>& args) {
  po::options_description table = option_table();
  po::parsed_options parsed(&table);
  try {
    parsed = po::command_line_parser(split_empty_values(args))
                 .options(table)
                 .positional(po::positional_options_description())
                 .style(po::command_line_style::default_style)
                 .run();
  } catch (const po::error& e) {
    usage_error(e.what());
  }
  // Walking the options in order makes the last of a repeated option count.
  Options opts;
  for (const po::option& o : parsed.options) {
    const std::string value = o.value.empty() ? "" : o.value.back();
    // The value came as the next argument (not after "=") but is an option of its own.
    if (o.original_tokens.size() == 2 && looks_like_option(o.original_tokens[1], table)) {
      usage_error("argument --" + o.string_key + ": expected one argument");
    }
    if (o.string_key == "help") {
      std::cout << USAGE << "\n" << description() << "\n\n" << table;
      std::cout.flush();
      std::exit(0);
    } else if (o.string_key == "version") {
      std::cout << APP_TITLE << " " << APP_VERSION << "\n";
      std::cout.flush();
      std::exit(0);
    } else if (o.string_key == "puerto") {
      auto n = parse_whole_number(value);
      if (!n) usage_error("argument --puerto: invalid int value: " + quote_literal(value));
      opts.puerto = *n;
    } else if (o.string_key == "sin-bandeja") {
      opts.sin_bandeja = true;
    } else if (o.string_key == "dir") {
      opts.dir = value;
    } else if (o.string_key == "verbose") {
      opts.verbose = true;
    }
  }
  return opts;
}

void alert(const std::string& text) {
  log_error("agent.main", text);
  show_error_box(text, APP_TITLE);
}

void shutdown() {
  {
    std::lock_guard lock(stop_event().mutex);
    if (stop_event().set) return;
    stop_event().set = true;
    stop_event().set_at = std::chrono::steady_clock::now();
  }
  // run() wakes and stops the listeners, on its own thread.
  stop_event().set_cv.notify_all();
}

int run(int argc, char** argv) {
  // The same program renders untrusted content in its worker processes.
  if (argc >= 2 && std::string_view(argv[1]) == WORKER_ARGUMENT) return run_render_worker(argc, argv);
  attach_to_console();
  const std::vector<std::string> args = command_line_arguments(argc, argv);
  Options opts = parse_args(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));

  // Before any thread exists, so that every thread inherits the blocked signals (see os.h).
  const std::unique_ptr<Installed> signals = install_stop_signals(on_stop_signal);

  raise_open_file_limit();
  return_large_blocks_at_once();
  if (opts.dir && !opts.dir->empty()) set_env(DIR_VARIABLE, *opts.dir);
  setup_logging(opts.verbose, log_path());
  log_info(LOG, std::string(APP_TITLE) + " v" + APP_VERSION + " iniciando en " + os_name() + " " +
                    os_release() + " " + runtime_note());
  // Qt's application object for the whole run, on this thread, before anything else uses Qt: the
  // tray's GUI application, or a core one without the tray.
  const QtApplication qt(opts.sin_bandeja ? QtMode::core : QtMode::tray);

  LoadedConfig loaded = load();
  Config& cfg = loaded.cfg;
  if (opts.puerto && *opts.puerto != 0) cfg.puerto = *opts.puerto;
  const long long port = cfg.puerto;
  auto state = std::make_shared<AgentState>(cfg, loaded.damaged);

  std::vector<std::shared_ptr<Listener>> listeners;
  try {
    if (port < 1 || port > 65535) {
      throw std::system_error(std::make_error_code(std::errc::invalid_argument), "puerto fuera de rango");
    }
    listeners = create_servers(state, static_cast<int>(port));
  } catch (const std::system_error& e) {
    const std::string error = e.code().category() == std::generic_category() ||
                                      e.code().category() == std::system_category()
                                  ? error_text(e.code().value())
                                  : e.what();
    alert("No se pudo abrir el puerto " + std::to_string(port) + " (" + error + ").\n\n" + "Probablemente " +
          APP_TITLE + " ya está en ejecución (revisa el icono en la bandeja).");
    flush_log();
    return 1;
  }
  // Before the first request is served: whoever reaches the agent can also ask it to stop.
  std::string no_stop_requests;
  const std::unique_ptr<Installed> stop_requests =
      listen_for_stop_requests(std::string(APP_TITLE) + " " + std::to_string(port), no_stop_requests);
  // The console's stop events and the signals still work; the installer's stop does not.
  if (!no_stop_requests.empty()) log_warning(LOG, "No se pudo crear la ventana de cierre (" + no_stop_requests + ")");
  // The render workers take every job's PDFs and images from the first request on: a request
  // served before them would be drawn in this process. Their first one starts after the
  // listening line, so start-up does not wait for it.
  const auto pool = std::make_shared<WorkerPool>(
      [program = executable_path()] { return start_process_worker(program); }, pool_settings());
  state->use_renderer(pool);
  std::vector<ServingThread> threads = serve_in_background(listeners);
  log_info(LOG, "Escuchando en http://localhost:" + std::to_string(port) + "  (config: " + config_path() + ")");
  pool->start();
  if (!signals) log_debug(LOG, "No se pudieron instalar las señales de cierre");

  bool tray_ran = false;
  if (!opts.sin_bandeja && !stop_requested()) {
    tray_ran = run_tray(state, static_cast<int>(port), shutdown);
    if (tray_ran) shutdown();
  }
  std::chrono::steady_clock::time_point stopped_at;
  {
    std::unique_lock lock(stop_event().mutex);
    // Woken by the stop alone (a signal's reaction, a stop request or the tray calls shutdown()).
    if (!tray_ran) stop_event().set_cv.wait(lock, [] { return stop_event().set; });
    stopped_at = stop_event().set_at;
  }

  // No new connection from here on; the accept loops end.
  for (const auto& listener : listeners) listener->stop();
  for (auto& t : threads) {
    if (t.done.valid()) t.done.wait_for(JOIN_LIMIT);
  }
  threads.clear();
  // No worker outlives the agent: the busy ones are ended too, and their jobs fail.
  pool->stop();
  // Answers that are being written get a moment to go out (a further stop signal in that time is
  // still logged); then the connections left are cut and every connection's thread has ended.
  for (const auto& listener : listeners) listener->finish(stopped_at + STOP_GRACE);
  // A further stop signal within the grace is still logged: the signals' thread ends with run().
  std::this_thread::sleep_until(stopped_at + STOP_GRACE);
  log_info(LOG, std::string(APP_TITLE) + " detenido");
  flush_log();
  return 0;
}

}  // namespace agent
