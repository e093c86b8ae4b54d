#include "agent/http/server.h"

#include <pthread.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/http/connections.h"
#include "agent/http/routes.h"
#include "agent/http/stream.h"
#include "agent/os/log.h"
#include "agent/os/os.h"

namespace agent {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr const char* LOG = "agent.server";

// The I/O of one client connection: its own io_context, so that every single read and write can
// carry its own timer and a stalled peer never blocks longer than CONNECTION_TIMEOUT per operation.
struct ConnectionIo {
  asio::io_context ioc{1};
  tcp::socket socket{ioc};  // destroyed before ioc
};

// One accepted client connection, every read and write of it timed.
class Connection final : public ClientStream {
 public:
  tcp::socket& socket() { return io_.socket; }

  // Some bytes into `out`; 0 when the client has closed its side.
  std::size_t read_some(char* out, std::size_t size) override {
    return limited(
        [&](auto handler) { io_.socket.async_read_some(asio::buffer(out, size), std::move(handler)); },
        "leer de la conexión");
  }

  void write_all(std::string_view data) override {
    while (!data.empty()) {
      std::size_t n = limited(
          [&](auto handler) {
            io_.socket.async_write_some(asio::buffer(data.data(), data.size()), std::move(handler));
          },
          "escribir en la conexión");
      if (n == 0) throw ConnectionError("la conexión se cerró al escribir", false);
      data.remove_prefix(n);
    }
  }

  // Discards what the client still sends, until it closes or `limit` has passed.
  void drain(std::chrono::steady_clock::duration limit) override {
    error_code ignored;
    io_.socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 16384> sink;
    bool open = true;
    while (open) {
      bool done = false;
      asio::steady_timer timer(io_.ioc, deadline);
      timer.async_wait([&](const error_code& ec) {
        if (!ec && !done) {
          open = false;
          io_.socket.cancel(ignored);
        }
      });
      io_.socket.async_read_some(asio::buffer(sink), [&](const error_code& ec, std::size_t) {
        done = true;
        if (ec) open = false;
        timer.cancel();
      });
      io_.ioc.restart();
      io_.ioc.run();
    }
  }

  bool input_pending() override {
    error_code ec;
    return io_.socket.available(ec) > 0 && !ec;
  }

  std::string peer_address() const override {
    error_code ec;
    auto remote = io_.socket.remote_endpoint(ec);
    return ec ? "?" : remote.address().to_string();
  }

  // Only the system's shutdown of the descriptor, which is safe beside the connection's own
  // thread: its pending read or write then ends.
  void cut() override {
    error_code ignored;
    io_.socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  void close() override {
    error_code ignored;
    io_.socket.close(ignored);
  }

 private:
  template <class StartOp>
  std::size_t limited(StartOp start, const char* doing) {
    bool done = false;
    bool timed_out = false;
    error_code result;
    std::size_t transferred = 0;
    asio::steady_timer timer(io_.ioc, CONNECTION_TIMEOUT);
    timer.async_wait([&](const error_code& ec) {
      if (!ec && !done) {
        timed_out = true;
        error_code ignored;
        io_.socket.cancel(ignored);
      }
    });
    start([&](const error_code& ec, std::size_t n) {
      done = true;
      result = ec;
      transferred = n;
      timer.cancel();
    });
    io_.ioc.restart();
    io_.ioc.run();
    if (timed_out) {
      throw ConnectionError(std::string("tiempo de espera agotado (") +
                                std::to_string(CONNECTION_TIMEOUT.count()) + " s) al " + doing,
                            true);
    }
    if (result == asio::error::eof) return 0;
    if (result) throw ConnectionError(std::string("no se pudo ") + doing + ": " + result.message(), false);
    return transferred;
  }

  ConnectionIo io_;
};

void set_thread_name(const std::string& name) {
  // The kernel keeps at most 15 characters; "http-127.0.0.1" fits.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::system_error as_system_error(const error_code& ec, const std::string& what) {
  return std::system_error(std::error_code(ec.value(), std::system_category()), what);
}

// A loopback listener: bind and listen at construction, accept loop in serve().
class TcpListener final : public Listener {
 public:
  TcpListener(std::shared_ptr<AgentState> state, std::shared_ptr<Connections> connections,
              const asio::ip::address& address, int port)
      : state_(std::move(state)), connections_(std::move(connections)), acceptor_(ioc_) {
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) throw as_system_error(ec, "socket");
    // Lets a restart bind while old connections sit in TIME_WAIT; a port on which another
    // process listens still refuses the bind with EADDRINUSE.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (address.is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) throw as_system_error(ec, "bind " + address.to_string() + ":" + std::to_string(port));
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw as_system_error(ec, "listen " + address.to_string() + ":" + std::to_string(port));
    const tcp::endpoint bound = acceptor_.local_endpoint(ec);
    if (ec) throw as_system_error(ec, "getsockname");
    host_ = bound.address().to_string();
    port_ = bound.port();
  }

  std::string host() const override { return host_; }
  int port() const override { return port_; }

  void serve() override {
    {
      std::lock_guard lock(mutex_);
      if (stop_requested_ || running_) return;
      running_ = true;
    }
    start_accept();
    for (;;) {
      try {
        ioc_.run();
        break;
      } catch (const std::exception& e) {
        log_error(LOG, std::string("Error en el bucle de aceptación: ") + e.what());
      }
    }
    error_code ignored;
    acceptor_.close(ignored);
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    ended_.notify_all();
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
    }
    ioc_.stop();
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return !running_; });
  }

  void finish(std::chrono::steady_clock::time_point give_up) override { connections_->finish(give_up); }

 private:
  void start_accept() {
    auto connection = std::make_shared<Connection>();
    acceptor_.async_accept(connection->socket(), [this, connection](const error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, for instance: try again shortly rather than spin.
        log_debug(LOG, "No se pudo aceptar una conexión: " + ec.message());
        auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(100));
        timer->async_wait([this, timer](const error_code&) { start_accept(); });
        return;
      }
      spawn(connection);
      start_accept();
    });
  }

  void spawn(std::shared_ptr<Connection> connection) {
    try {
      connections_->start(std::move(connection), [state = state_, port = port_](ClientStream& c) {
        serve_connection(c, state, port);
      });
    } catch (const std::exception& e) {
      log_warning(LOG, std::string("No se pudo atender una conexión: ") + e.what());
    }
  }

  std::shared_ptr<AgentState> state_;
  std::shared_ptr<Connections> connections_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::string host_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool stop_requested_ = false;  // guarded by mutex_
  bool running_ = false;         // guarded by mutex_
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listeners

std::vector<std::shared_ptr<Listener>> create_servers(std::shared_ptr<AgentState> state, int port) {
  std::vector<std::shared_ptr<Listener>> servers;
  const auto connections = std::make_shared<Connections>(state->stopping());
  servers.push_back(std::make_shared<TcpListener>(state, connections, asio::ip::address_v4::loopback(), port));
  try {
    servers.push_back(std::make_shared<TcpListener>(state, connections, asio::ip::address_v6::loopback(), port));
  } catch (const std::system_error& e) {
    log_info(LOG, "IPv6 loopback no disponible (" + error_text(e.code().value()) +
                      "); se escucha solo en 127.0.0.1");
  }
  return servers;
}

std::vector<ServingThread> serve_in_background(const std::vector<std::shared_ptr<Listener>>& servers) {
  std::vector<ServingThread> threads;
  for (const auto& server : servers) {
    auto finished = std::make_shared<std::promise<void>>();
    ServingThread t;
    t.name = "http-" + server->host();
    t.done = finished->get_future().share();
    t.listener = server;
    t.thread = std::thread([server, finished, name = t.name] {
      set_thread_name(name);
      try {
        server->serve();
      } catch (const std::exception& e) {
        log_error(LOG, std::string("Error en el servidor ") + name + ": " + e.what());
      }
      finished->set_value();
    });
    threads.push_back(std::move(t));
  }
  return threads;
}

ServingThread::~ServingThread() {
  if (!thread.joinable()) return;
  listener->stop();
  thread.join();
}

}  // namespace agent
