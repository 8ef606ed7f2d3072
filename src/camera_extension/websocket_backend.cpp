/*
 * Runs a WebSocket client on a thread of its own and feeds the binary messages it receives to the
 * frame store. The backend works out the URL, starts the thread and posts the first call to the
 * link. From there each completed step starts the next: resolve, connect, handshake, then an
 * endless chain of reads. An error in the current attempt ends in one failure path, which clears
 * the stored frame and sets a timer for a fresh attempt. Readers on other threads see only copies
 * of the state, guarded by a mutex.
 */
#include "camera_extension/websocket_backend.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

// The sanitizer build of GCC 12 reports a false maybe-uninitialized inside Beast's HTTP parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop

namespace kestrovia::camera_extension {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using vantrelkit::VantrelLevel;

std::string WebSocketConnectionState::text() const {
  switch (kind) {
    case ConnectionStateKind::disconnected: return "disconnected";
    case ConnectionStateKind::connecting: return "connecting";
    case ConnectionStateKind::connected: return "connected";
    case ConnectionStateKind::error: return "error(" + errorDescription + ")";
  }
  return "disconnected";
}

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives nullopt, while one set to an empty text gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// "+80" gives 80 and "-5" gives -5, while "+-5", "80 " and a number too large for 64 bits give
// nullopt.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  // One optional sign, then ASCII digits only; from_chars accepts a minus but no plus.
  if (text.starts_with('+') && text.substr(1).starts_with('-')) return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);
  // The minus is skipped only for the digit check; from_chars below still reads it as part of the
  // number.
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kind of a refusal's log line: each kind is rate-limited on its own.
std::string verdictKind(FrameVerdict verdict) {
  switch (verdict) {
    case FrameVerdict::accepted: return "accepted";
    case FrameVerdict::tooShort: return "too short";
    case FrameVerdict::staleNumber: return "stale number";
    case FrameVerdict::emptySize: return "empty size";
    case FrameVerdict::oversized: return "oversized";
    case FrameVerdict::notJPEG: return "not JPEG";
    case FrameVerdict::jpegSizeOutOfRange: return "JPEG size";
    case FrameVerdict::undecodable: return "undecodable";
  }
  return "refused";
}

// Registered names and IPv4 literals (unreserved, sub-delims, percent escapes) or a bracketed
// IPv6 literal.
bool valid_url_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    for (char c : host.substr(1, host.size() - 2)) {
      // The cast matters because isxdigit is undefined for negative values, which a plain char can
      // hold for bytes above 127.
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    return true;
  }
  // A colon is not in this set, so an IPv6 address without brackets is refused. The last colon of
  // a finished URL is therefore the one before the port, which split_url relies on.
  constexpr std::string_view allowed = "-._~!$&'()*+,;=%";
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || allowed.find(c) != allowed.npos)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string resolveServerURL(const std::string& host, std::int64_t port,
                             const EnvironmentLookup& environment) {
  const std::string chosen_host = environment("KESTROVIA_WS_HOST").value_or(host);
  std::int64_t chosen_port = port;
  if (const auto text = environment("KESTROVIA_WS_PORT")) {
    // Text that does not parse leaves the port argument in force, but a number out of range, such
    // as 70000, replaces it and makes the check below throw.
    if (const auto value = parse_decimal(*text)) chosen_port = *value;
  }
  if (!valid_url_host(chosen_host) || chosen_port < 0 || chosen_port > 65535) {
    throw InvalidWebSocketURL();
  }
  return "ws://" + chosen_host + ":" + std::to_string(chosen_port);
}

// The connection machinery. Every member is used only on the link's thread.
class WebSocketBackend::Link {
 public:
  // `host` as the URL writes it (an IPv6 address in brackets), for the Host header; the
  // resolver gets it without brackets.
  Link(WebSocketBackend& owner, std::string host, std::string port)
      : owner_(owner), url_host_(std::move(host)), host_(unbracketed(url_host_)),
        port_(std::move(port)) {}

  // Declared ahead of the work guard, the timers and the current attempt, which are built on it
  // and must be destroyed before it.
  net::io_context ioc;

  void start() {
    flushLogLater();
    connect();
  }

  void connect() {
    if (stopping_) return;
    // Keeps a second attempt from starting beside one that is under way or connected.
    if (state_ == ConnectionStateKind::connecting || state_ == ConnectionStateKind::connected) {
      return;
    }
    set_state({ConnectionStateKind::connecting, {}});
    log("connecting", VantrelLevel::info, "Frame link: connecting to " + owner_.serverURL_);
    // Each attempt gets a new resolver, stream and buffer. The handlers share ownership of it, so
    // these stay alive until the last pending operation has completed, even after current_ points
    // to a newer attempt.
    auto attempt = std::make_shared<Attempt>(ioc);
    current_ = attempt;
    attempt->resolver.async_resolve(
        host_, port_, [this, attempt](beast::error_code ec, tcp::resolver::results_type found) {
          if (ec) return fail(attempt, ec);
          beast::get_lowest_layer(attempt->ws).expires_after(REQUEST_TIMEOUT);
          beast::get_lowest_layer(attempt->ws).async_connect(
              found, [this, attempt](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return fail(attempt, ec);
                handshake(attempt);
              });
        });
  }

  // Closes the connection with "going away" and lets the loop run dry.
  void disconnect() {
    // Set first, so that the handlers completed by the cancellations below neither report a
    // failure nor start a new attempt.
    stopping_ = true;
    // Without the guard, run() returns once the last pending operation is done, and that lets the
    // destructor's join finish.
    work_.reset();
    reconnect_timer_.cancel();
    log_timer_.cancel();
    if (current_) {
      auto attempt = current_;
      // A close frame can be sent only after the handshake. Before that, the lookup is cancelled
      // and the socket closed, which ends a pending connect or handshake.
      if (attempt->ws.is_open()) {
        attempt->ws.async_close(websocket::close_code::going_away,
                                [attempt](beast::error_code) {});
      } else {
        attempt->resolver.cancel();
        beast::get_lowest_layer(attempt->ws).close();
      }
    }
    set_state({ConnectionStateKind::disconnected, {}});
    // Must come before the last line: that line is a change, which would discard the lines still
    // held back.
    owner_.log_.flushAll();
    log("disconnected", VantrelLevel::info, "Frame link: disconnected");
  }

 private:
  struct Attempt {
    explicit Attempt(net::io_context& ioc) : resolver(ioc), ws(ioc) {}
    tcp::resolver resolver;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    bool open = false;  // the handshake has completed
    // Set by the first failure, so that a read and a ping that both fail count once.
    bool failed = false;
  };

  static std::string unbracketed(const std::string& host) {
    // "[::1]" becomes "::1", the form the resolver takes.
    if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
    return host;
  }

  void handshake(const std::shared_ptr<Attempt>& attempt) {
    // The deadline set for the TCP connect would otherwise still be running. From here on the
    // WebSocket stream applies its own time limits.
    beast::get_lowest_layer(attempt->ws).expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = REQUEST_TIMEOUT;
    timeouts.idle_timeout = IDLE_TIMEOUT;
    // The client sends no pings to keep an idle link alive, so it is traffic from the server that
    // keeps it open.
    timeouts.keep_alive_pings = false;
    attempt->ws.set_option(timeouts);
    attempt->ws.read_message_max(MAX_MESSAGE_BYTES);
    // The stream keeps the callback, so it refers to its attempt without owning it.
    Attempt* self = attempt.get();
    // The link counts as connected only when a pong arrives, not when the handshake completes.
    // Pongs for an attempt that was replaced or has failed are ignored, and the test for
    // connecting lets only the first one change the state and reset the counter.
    attempt->ws.control_callback([this, self](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && self == current_.get() && !self->failed &&
          state_ == ConnectionStateKind::connecting) {
        set_state({ConnectionStateKind::connected, {}});
        set_reconnect_attempts(0);
        log("connected", VantrelLevel::notice, "Frame link: connected to " + owner_.serverURL_);
      }
    });
    const std::string host_header = url_host_ + ":" + port_;
    attempt->ws.async_handshake(host_header, "/", [this, attempt](beast::error_code ec) {
      if (ec) return fail(attempt, ec);
      attempt->open = true;
      // Reading has to be under way for the pong to be noticed, because Beast calls the control
      // callback from within read operations.
      receive(attempt);
      attempt->ws.async_ping({}, [this, attempt](beast::error_code ec) {
        if (ec) fail(attempt, ec);
      });
    });
  }

  void receive(const std::shared_ptr<Attempt>& attempt) {
    attempt->ws.async_read(attempt->buffer, [this, attempt](beast::error_code ec, std::size_t) {
      if (ec) return fail(attempt, ec);
      if (attempt->ws.got_binary() && !stopping_) {
        // flat_buffer keeps the message in one contiguous piece, so a single pointer and size
        // cover all of it.
        const auto data = attempt->buffer.cdata();
        const FrameOutcome outcome =
            owner_.frames_.offer({static_cast<const std::uint8_t*>(data.data()), data.size()});
        if (outcome.verdict != FrameVerdict::accepted) owner_.logRefusal(outcome);
      }
      // Text (the server's greeting or anything else) has no effect.
      attempt->buffer.consume(attempt->buffer.size());
      // The next read starts only after the last has been handled, so no two reads overlap on one
      // stream.
      receive(attempt);
    });
  }

  // The first failure of the current attempt: drop the stored frame and try again later.
  void fail(const std::shared_ptr<Attempt>& attempt, const beast::error_code& ec) {
    // Closing the socket makes the attempt's other pending operations complete with errors of
    // their own, and those calls end here. A failure while stopping must not schedule another
    // attempt.
    if (attempt->failed || attempt != current_ || stopping_) return;
    attempt->failed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(attempt->ws).socket().close(ignored);
    set_state({ConnectionStateKind::error, ec.message()});
    // Logged before the reconnect is scheduled, so the cause comes ahead of the reconnect line.
    logFailure(*attempt, ec);
    owner_.frames_.clear();
    scheduleReconnect();
  }

  void logFailure(Attempt& attempt, const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto& reason = attempt.ws.reason();
      std::string line = "Frame link: closed by the server with code " +
                         std::to_string(static_cast<unsigned>(reason.code));
      if (!reason.reason.empty()) {
        line += ", reason \"" + std::string(reason.reason.data(), reason.reason.size()) + "\"";
      }
      return log("closed", VantrelLevel::warning, line);
    }
    if (ec == beast::error::timeout) {
      // The same error code covers both time limits; whether the handshake had completed tells
      // which one ran out.
      if (attempt.open) {
        return log("idle", VantrelLevel::warning,
                   "Frame link: idle time-out, nothing received for " +
                       std::to_string(IDLE_TIMEOUT.count() / 1000) + " s");
      }
      return log("timeout", VantrelLevel::warning,
                 "Frame link: connection attempt timed out after " +
                     std::to_string(REQUEST_TIMEOUT.count() / 1000) + " s");
    }
    if (ec == websocket::error::message_too_big) {
      return log("too big", VantrelLevel::warning,
                 "Frame link: a message exceeded the limit of " +
                     std::to_string(MAX_MESSAGE_BYTES) + " bytes, dropping the connection");
    }
    if (ec == websocket::condition::protocol_violation ||
        ec == websocket::condition::handshake_failed) {
      return log("protocol", VantrelLevel::warning, "Frame link: protocol error: " + ec.message());
    }
    if (ec == net::error::eof) {
      return log("dropped", VantrelLevel::warning,
                 "Frame link: the server dropped the connection without closing it");
    }
    log("failed", VantrelLevel::warning, "Frame link: connection failed: " + ec.message());
  }

  void log(const std::string& kind, VantrelLevel level, std::string line) {
    owner_.log_.change(kind, level, std::move(line));
  }

  // Writes held-back log lines once their window has passed, while the link runs.
  void flushLogLater() {
    // The check runs once per WINDOW, not once per line, so a line can wait longer than its own
    // window. If that window ends at second 11 and the checks fall at 10 and 20, it is written at
    // 20 at the earliest.
    log_timer_.expires_after(RateLimitedLog::WINDOW);
    log_timer_.async_wait([this](beast::error_code ec) {
      // Cancelling gives an error code, but a timer that had already expired still arrives without
      // one, which stopping_ catches.
      if (ec || stopping_) return;
      owner_.log_.flushDue();
      flushLogLater();
    });
  }

  void scheduleReconnect() {
    // Counted up before the line is built, so the first retry is logged as attempt 1.
    set_reconnect_attempts(reconnect_attempts_ + 1);
    log("reconnect", VantrelLevel::info,
        "Frame link: reconnecting in 1.0 s (attempt " + std::to_string(reconnect_attempts_) + ")");
    reconnect_timer_.expires_after(RECONNECT_DELAY);
    reconnect_timer_.async_wait([this](beast::error_code ec) {
      if (!ec) connect();
    });
  }

  // state_ is the link thread's own copy and is read there without a lock. The copy in the owner
  // is for other threads, so it changes only under status_mutex_.
  void set_state(WebSocketConnectionState state) {
    state_ = state.kind;
    std::lock_guard lock(owner_.status_mutex_);
    owner_.status_ = std::move(state);
  }

  void set_reconnect_attempts(std::int64_t attempts) {
    reconnect_attempts_ = attempts;
    std::lock_guard lock(owner_.status_mutex_);
    owner_.reconnect_attempts_ = attempts;
  }

  WebSocketBackend& owner_;
  const std::string url_host_;
  const std::string host_;
  const std::string port_;
  // Keeps run() from returning while no operation is pending; disconnect releases it.
  net::executor_work_guard<net::io_context::executor_type> work_{ioc.get_executor()};
  net::steady_timer reconnect_timer_{ioc};
  net::steady_timer log_timer_{ioc};
  std::shared_ptr<Attempt> current_;
  ConnectionStateKind state_ = ConnectionStateKind::disconnected;
  std::int64_t reconnect_attempts_ = 0;
  bool stopping_ = false;
};

namespace {

// Host (as written in the URL) and port back out of a URL made by resolveServerURL.
std::pair<std::string, std::string> split_url(const std::string& url) {
  const std::string rest = url.substr(std::string_view("ws://").size());
  const auto colon = rest.rfind(':');
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

}  // namespace

// An invalid address throws from the first initializer, before the link or its thread exists.
WebSocketBackend::WebSocketBackend(const std::string& host, std::int64_t port,
                                   const EnvironmentLookup& environment, LogSink log)
    : serverURL_(resolveServerURL(host, port, environment)),
      log_(std::move(log)),
      frames_([this](const FrameOutcome& outcome) { logRefusal(outcome); }) {
  auto [url_host, url_port] = split_url(serverURL_);
  link_ = std::make_unique<Link>(*this, std::move(url_host), std::move(url_port));
  // Queued before the thread starts, so that start() is the first handler to run, and runs on the
  // link's thread.
  net::post(link_->ioc, [link = link_.get()] { link->start(); });
  thread_ = std::thread([link = link_.get()] {
    for (;;) {
      try {
        // Asio allows run() to be called again after a handler has thrown, without a restart. A
        // normal return means that no work is left, so the thread ends.
        link->ioc.run();
        return;
      } catch (...) {
        // A handler that throws must not end the connection thread; go on with the loop.
      }
    }
  });
}

WebSocketBackend::~WebSocketBackend() {
  // Posted, not called, because the link's members belong to its thread. The join then keeps the
  // link alive until its loop has finished.
  net::post(link_->ioc, [link = link_.get()] { link->disconnect(); });
  thread_.join();
}

void WebSocketBackend::logRefusal(const FrameOutcome& outcome) {
  // Logged as an event, so a refused frame does not discard held-back lines of other kinds, such
  // as those about the connection.
  log_.event(verdictKind(outcome.verdict), vantrelkit::VantrelLevel::warning,
             describeRefusal(outcome));
}

WebSocketConnectionState WebSocketBackend::connectionState() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::int64_t WebSocketBackend::reconnectAttempts() const {
  std::lock_guard lock(status_mutex_);
  return reconnect_attempts_;
}

}  // namespace kestrovia::camera_extension
