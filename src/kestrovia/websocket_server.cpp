/*
 * Streams camera frames to WebSocket clients from one event-loop thread. send_frame encodes on the
 * caller's thread and puts the frame in a bounded queue; a pool thread waits on that queue and
 * posts what it gets to the loop, which packs it once and offers the same packet to the registered
 * clients. A client has its own outgoing queue, so a slow one misses frames instead of holding up
 * the others. start and stop take control_mutex_ and steer the thread through state_ and two
 * futures, one for the listen result and one for the end. One Run serves one start.
 */
#include "kestrovia/websocket_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "kestrovia/frame_link.h"
#include "kestrovia/line_rate_limit.h"

namespace kestrovia {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Also bounds how long the pool thread needs to come back after a shutdown, since a take in
// progress is not interrupted.
constexpr std::chrono::milliseconds TAKE_TIMEOUT{100};
constexpr std::chrono::milliseconds BROADCAST_ERROR_PAUSE{100};
constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};
// How long the clean-up waits for closing handshakes before it drops the connections.
constexpr std::chrono::seconds CLOSE_DEADLINE{2};
constexpr std::size_t REQUEST_HEADER_LIMIT = 8 * 1024;
constexpr const char* SERVER_NAME = "Kestrovia WebSocket Server";

void print_line(std::string line) {
  // The line break joins the text before the write, so the whole line goes out in one call and
  // lines from different threads do not mix.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sockets must not leak into programs the application starts: a child holding the listening
// socket would keep the port open after the server stopped.
void close_on_exec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  // Adds the flag to those already set; when they cannot be read, nothing is changed.
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void open_close_on_exec(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  // SOCK_CLOEXEC sets the flag as the socket is created. Setting it afterwards would leave a
  // moment in which another thread could start a program that inherits the socket. The acceptor
  // owns the descriptor once assign succeeds.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw boost::system::system_error(error_code(errno, boost::system::system_category()), "socket");
  }
  acceptor.assign(endpoint.protocol(), fd);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void NamedLogger::set_sink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

// The sink runs with mutex_ held, so calls from several threads reach it one at a time and
// set_sink cannot replace it midway. Without a sink, lines below WARNING are dropped.
void NamedLogger::log(LogLevel level, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (sink_) {
    sink_(level, text);
  } else if (level >= LogLevel::WARNING) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// Does not wait for room: a full queue gives up its front. With a capacity of 2 and frames 5 and 6
// queued, putting 7 leaves 6 and 7, a size of 2 and displaced_oldest set. The capacity must be at
// least 1, or this would pop from an empty queue.
FrameQueue::PutResult FrameQueue::put_replacing_oldest(std::shared_ptr<const FrameMessage> frame) {
  PutResult result;
  {
    std::lock_guard lock(mutex_);
    if (frames_.size() >= capacity_) {
      frames_.pop_front();
      result.displaced_oldest = true;
    }
    frames_.push_back(std::move(frame));
    result.size = frames_.size();
  }
  // Notifies after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  not_empty_.notify_one();
  return result;
}

std::shared_ptr<const FrameMessage> FrameQueue::take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers a frame queued before the wait and wake-ups without a frame. Null means
  // that the time ran out.
  if (!not_empty_.wait_for(lock, timeout, [this] { return !frames_.empty(); })) return nullptr;
  auto frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

void OutgoingQueue::push_text(std::shared_ptr<const std::string> data) {
  messages_.push_back({std::move(data), true});
}

// False means the frame is dropped for this client. The limit counts frames including the one
// being written, which stays in the queue until pop; texts are not counted and are not refused.
bool OutgoingQueue::push_frame(std::shared_ptr<const std::string> data) {
  if (pending_frames_ >= frame_limit_) return false;
  messages_.push_back({std::move(data), false});
  ++pending_frames_;
  return true;
}

// Call it on a non-empty queue and only after the front message has been written, since the write
// uses that message's bytes.
void OutgoingQueue::pop() {
  if (!messages_.front().text) --pending_frames_;
  messages_.pop_front();
}

std::string_view to_string(ServerState state) {
  switch (state) {
    case ServerState::STOPPED: return "stopped";
    case ServerState::STARTING: return "starting";
    case ServerState::RUNNING: return "running";
    case ServerState::STOPPING: return "stopping";
  }
  // Reached only by a value outside the enumeration.
  return "stopped";
}

// ---------------------------------------------------------------------------------------------
// One run of the server thread: its event loop, listening socket, clients and broadcast task.
// Everything but request_shutdown and the futures is used on the server thread only.

class WebSocketFrameServer::Run : public std::enable_shared_from_this<Run> {
 public:
  explicit Run(WebSocketFrameServer& owner) : owner_(owner) {}

  void thread_body();
  void request_shutdown();  // any thread, also before the thread runs its loop

  std::shared_future<bool> listen_outcome() const { return listen_outcome_; }
  std::shared_future<void> finished() const { return finished_; }
  // A wait of zero only polls. The future becomes ready as the last step of thread_body, so a join
  // after that is short.
  bool done() const {
    return finished_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  class Client;

  void start_server();
  void settle_listen(bool listening);
  void abandon();
  void do_accept();
  void on_shutdown();
  void request_take();
  void on_taken(std::shared_ptr<const FrameMessage> frame);
  bool broadcast_may_go_on();
  void end_broadcast();
  void broadcast(const FrameMessage& frame);
  void client_registered(const std::shared_ptr<Client>& client);
  void client_finished(const std::shared_ptr<Client>& client, bool registered);
  // A line about one connection, at most one of each kind per 10 s: a peer can open
  // connections at any rate. `printed`, when given, is also printed after "[WebSocket] ".
  void connection_line(const std::string& kind, LogLevel level, const std::string& text,
                       const std::string& printed = {});
  // At the end of the run: how many lines of each kind were held back since the last one.
  void report_held_back();

  WebSocketFrameServer& owner_;
  // Initialised from owner_, so it must stay declared after it.
  NamedLogger& log_ = owner_.logger_;
  LineRateLimiter connection_lines_;
  struct HeldBackLine {
    LogLevel level;
    std::string text;
    std::string printed;
  };
  std::map<std::string, HeldBackLine> newest_held_back_;  // by kind

  // Each promise must be declared before the future taken from it, because members are initialised
  // in this order.
  std::promise<bool> listen_promise_;
  std::shared_future<bool> listen_outcome_ = listen_promise_.get_future().share();
  bool listen_settled_ = false;
  std::promise<void> finished_promise_;
  std::shared_future<void> finished_ = finished_promise_.get_future().share();

  // The loop is declared before the acceptor and timers that refer to it, so it is built before
  // them and destroyed after them. The hint 1 tells Asio that one thread runs it.
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  net::steady_timer accept_retry_timer_{ioc_};
  net::steady_timer broadcast_pause_timer_{ioc_};
  net::steady_timer close_deadline_{ioc_};
  net::thread_pool take_pool_{1};

  std::set<std::shared_ptr<Client>> clients_;          // registered for the stream
  // Weak, so that the list does not keep a connection alive; the pending handlers do that. It
  // includes connections still in their handshake, which clients_ lacks, so that a shutdown
  // reaches them too.
  std::vector<std::weak_ptr<Client>> connections_;     // every accepted connection
  // Raised on accept and lowered in client_finished. At zero during a shutdown, the close deadline
  // is no longer needed.
  std::size_t open_connections_ = 0;
  bool shutting_down_ = false;
  bool broadcast_running_ = false;
  bool broadcast_cancelled_ = false;
  // Keeps ioc_.run() from returning while the only pending step is a take in the pool, which the
  // loop does not count as work. end_broadcast releases it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> broadcast_work_;
};

// One accepted connection: HTTP upgrade request, WebSocket handshake, then the greeting,
// the frames, keep-alive pings and the discarding read loop.
class WebSocketFrameServer::Run::Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Run& run, tcp::socket socket, std::string address)
      : run_(run),
        address_(std::move(address)),
        ws_(std::move(socket)),
        ping_timer_(ws_.get_executor()),
        pong_deadline_(ws_.get_executor()) {}

  const std::string& address() const { return address_; }

  void start();
  void send_frame(const std::shared_ptr<const std::string>& packet);
  void close_normal();
  void drop();

 private:
  void on_request(const error_code& ec);
  void refuse(http::status status, std::string reason);
  void on_accept(const error_code& ec);
  void write_next();
  void read_next();
  void schedule_ping();
  void on_control(websocket::frame_type kind);
  void finish(const error_code& ec);

  // A plain reference is enough: the thread's function object holds the Run while the loop runs
  // the client's handlers.
  Run& run_;
  NamedLogger& log_ = run_.log_;
  const std::string address_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  // A member because async_write reads the response after refuse has returned.
  std::shared_ptr<http::response<http::string_body>> refusal_;
  OutgoingQueue outgoing_{CLIENT_FRAME_LIMIT};
  net::steady_timer ping_timer_;
  net::steady_timer pong_deadline_;
  // registered_ turns true after the handshake, closing_ when this side starts the closing
  // handshake, and finished_ once the end has been counted. writing_ keeps a second async_write
  // from starting before the first ends, which Beast does not allow.
  bool registered_ = false;
  bool writing_ = false;
  bool awaiting_pong_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

void WebSocketFrameServer::Run::Client::start() {
  parser_.emplace();
  parser_->header_limit(REQUEST_HEADER_LIMIT);
  // The limit covers reading the whole request and is not renewed by arriving bytes, so a peer
  // that sends one byte at a time is still cut off after ten seconds.
  ws_.next_layer().expires_after(HANDSHAKE_TIMEOUT);
  http::async_read(ws_.next_layer(), buffer_, *parser_,
                   [self = shared_from_this()](const error_code& ec, std::size_t) {
                     self->on_request(ec);
                   });
}

void WebSocketFrameServer::Run::Client::on_request(const error_code& ec) {
  if (ec) return finish(ec);
  const auto& request = parser_->get();
  // Browsers always name the page that opens a connection; the camera extension never does.
  // Refusing every such request keeps web pages away from the face stream.
  if (request.find(http::field::origin) != request.end()) {
    return refuse(http::status::forbidden, "Cross-origin WebSocket connections are refused.\n");
  }
  // From here the WebSocket stream's own timeouts apply, and Beast wants the lower stream's timer
  // off before that. Idle timeout and automatic pings stay off because schedule_ping does that
  // work.
  ws_.next_layer().expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = HANDSHAKE_TIMEOUT;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::server, SERVER_NAME);
  }));
  ws_.read_message_max(CLIENT_MESSAGE_LIMIT);
  // A packet then goes out as one WebSocket frame instead of several pieces.
  ws_.auto_fragment(false);
  // Captures a bare pointer on purpose of ownership: the callback is stored in ws_, a member of
  // this client, so a shared pointer here would keep the client alive through itself.
  ws_.control_callback(
      [this](websocket::frame_type kind, beast::string_view) { on_control(kind); });
  ws_.async_accept(request, [self = shared_from_this()](const error_code& accept_ec) {
    self->on_accept(accept_ec);
  });
}

void WebSocketFrameServer::Run::Client::refuse(http::status status, std::string reason) {
  run_.connection_line("refused", LogLevel::INFO,
                       "Refused connection from " + address_ + ": " + std::string(http::obsolete_reason(status)));
  refusal_ = std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
  refusal_->set(http::field::server, SERVER_NAME);
  refusal_->set(http::field::content_type, "text/plain");
  refusal_->keep_alive(false);
  refusal_->body() = std::move(reason);
  refusal_->prepare_payload();
  http::async_write(ws_.next_layer(), *refusal_,
                    [self = shared_from_this()](const error_code& write_ec, std::size_t) {
                      error_code ignored;
                      self->ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
                      // A refusal that was sent well still ends as an error, so finish takes the
                      // path of a connection that did not get through the handshake.
                      self->finish(write_ec ? write_ec : net::error::connection_refused);
                    });
}

void WebSocketFrameServer::Run::Client::on_accept(const error_code& ec) {
  if (ec) return finish(ec);
  // A shutdown can begin after the handshake has completed but before this handler runs; the
  // client must not register then.
  if (run_.shutting_down_) return finish(net::error::operation_aborted);
  registered_ = true;
  run_.client_registered(shared_from_this());
  // The greeting goes first: it is queued before this connection can be handed any frame.
  outgoing_.push_text(std::make_shared<const std::string>(frame_link::ConnectedNotice));
  write_next();
  read_next();
  schedule_ping();
}

void WebSocketFrameServer::Run::Client::send_frame(const std::shared_ptr<const std::string>& packet) {
  if (!registered_ || closing_ || finished_) return;
  // A packet over the client's frame limit is skipped for this client alone, and the connection
  // goes on.
  if (outgoing_.push_frame(packet)) write_next();
}

void WebSocketFrameServer::Run::Client::write_next() {
  if (writing_ || closing_ || finished_ || outgoing_.empty()) return;
  writing_ = true;
  // The message stays at the front until the handler pops it, because net::buffer only points to
  // its bytes and does not copy them.
  const auto& message = outgoing_.front();
  ws_.text(message.text);
  ws_.async_write(net::buffer(*message.data),
                  [self = shared_from_this()](const error_code& ec, std::size_t) {
                    self->writing_ = false;
                    self->outgoing_.pop();
                    if (ec) return self->drop();  // the read loop reports the end
                    self->write_next();
                  });
}

void WebSocketFrameServer::Run::Client::read_next() {
  // A read is kept outstanding because Beast handles pongs and close frames while reading. For a
  // registered client this handler is also what calls finish, so it is enough for drop to make the
  // read fail.
  ws_.async_read(buffer_, [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec) return self->finish(ec);
    self->buffer_.consume(self->buffer_.size());  // whatever a client sends is discarded
    self->read_next();
  });
}

void WebSocketFrameServer::Run::Client::schedule_ping() {
  ping_timer_.expires_after(PING_INTERVAL);
  ping_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    // Cancelling the timer also calls this handler, with an error set, and then no ping is due.
    if (ec || self->closing_ || self->finished_) return;
    self->awaiting_pong_ = true;
    // The deadline runs from the moment the ping is due, so a client that stopped reading
    // (the ping then waits behind a stalled frame) is dropped as well.
    self->pong_deadline_.expires_after(PING_TIMEOUT);
    self->pong_deadline_.async_wait([self](const error_code& deadline_ec) {
      if (deadline_ec || !self->awaiting_pong_ || self->finished_) return;
      self->run_.connection_line("keep-alive", LogLevel::INFO, "Keep-alive timed out for client " + self->address_);
      self->drop();
    });
    self->ws_.async_ping({}, [](const error_code&) {});
  });
}

void WebSocketFrameServer::Run::Client::on_control(websocket::frame_type kind) {
  // A pong that nobody asked for is ignored; it would otherwise push back the next ping.
  if (kind != websocket::frame_type::pong || !awaiting_pong_) return;
  // Clearing the flag is needed besides the cancel: a deadline that has just expired may already
  // have its handler queued with no error, and that handler checks the flag. The next ping is due
  // one interval after this pong.
  awaiting_pong_ = false;
  pong_deadline_.cancel();
  if (!closing_ && !finished_) schedule_ping();
}

void WebSocketFrameServer::Run::Client::close_normal() {
  if (closing_ || finished_) return;
  // Before the handshake is complete there is no WebSocket session to close, so the socket is
  // simply closed.
  if (!registered_) return drop();
  // Set before the close starts, so that send_frame and write_next begin nothing new behind the
  // close frame.
  closing_ = true;
  ping_timer_.cancel();
  pong_deadline_.cancel();
  ws_.async_close(websocket::close_code::normal,
                  [self = shared_from_this()](const error_code&) { self->drop(); });
}

// Only closes the socket and leaves the flags alone. Pending operations then complete with an
// error, and that is how finish gets called. A repeated call does no harm, since errors are
// ignored.
void WebSocketFrameServer::Run::Client::drop() {
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void WebSocketFrameServer::Run::Client::finish(const error_code& ec) {
  // Guards the count of open connections, which must drop once per connection.
  if (finished_) return;
  finished_ = true;
  ping_timer_.cancel();
  pong_deadline_.cancel();
  if (registered_) {
    // A close with code normal, going away or none passes without a line; another code or a broken
    // connection is logged.
    const bool orderly_close =
        ec == websocket::error::closed &&
        (ws_.reason().code == websocket::close_code::normal ||
         ws_.reason().code == websocket::close_code::going_away ||
         ws_.reason().code == websocket::close_code::none);
    if (!orderly_close) run_.connection_line("disconnected", LogLevel::INFO, "Client disconnected: " + address_);
  } else {
    run_.connection_line("no handshake", LogLevel::DEBUG,
                         "Connection from " + address_ + " ended before the handshake: " + ec.message());
  }
  // While closing_ is set, the handler of async_close drops the connection itself.
  if (!closing_) drop();
  run_.client_finished(shared_from_this(), registered_);
}

// ---------------------------------------------------------------------------------------------

void WebSocketFrameServer::Run::thread_body() {
  // The name has 15 characters, the most that Linux accepts for a thread besides the terminating
  // zero.
  pthread_setname_np(pthread_self(), "WebSocketServer");
  log_.info("Server thread started");
  try {
    start_server();
    // Returns once the loop has no work left: the acceptor closed, the connections ended and the
    // broadcast guard released.
    ioc_.run();
    log_.info("Server coroutine completed");
  } catch (const std::exception& error) {
    log_.error(std::string("Server thread error: ") + error.what());
    abandon();
  } catch (...) {
    log_.error("Server thread error: unknown error");
    abandon();
  }
  // Does nothing when the result is already known. Otherwise it releases start(), and after
  // abandon, so state_ has left STARTING by the time start() returns false.
  settle_listen(false);
  clients_.clear();
  // Waits for a take still in progress, at most about TAKE_TIMEOUT.
  take_pool_.join();
  report_held_back();
  log_.info("Server thread ended");
  // Comes last because stop and reap_finished_threads join the thread once this is ready.
  finished_promise_.set_value();
}

// After a failed listen or a failure inside the loop: nothing may stay listening or connected,
// and the server counts as stopped, so that the caller sees the failure and a later start can
// try again.
void WebSocketFrameServer::Run::abandon() {
  error_code ignored;
  acceptor_.close(ignored);
  for (const auto& weak : connections_) {
    if (auto client = weak.lock()) client->drop();
  }
  owner_.listening_port_ = 0;
  owner_.connected_clients_ = 0;
  // Changes only STARTING or RUNNING. When stop has already set STOPPING, that stays, and stop
  // sets the final state itself.
  for (ServerState expected : {ServerState::STARTING, ServerState::RUNNING}) {
    if (owner_.state_.compare_exchange_strong(expected, ServerState::STOPPED)) break;
  }
}

void WebSocketFrameServer::Run::settle_listen(bool listening) {
  // A promise accepts one value; a second set_value would throw.
  if (listen_settled_) return;
  listen_settled_ = true;
  listen_promise_.set_value(listening);
}

void WebSocketFrameServer::Run::request_shutdown() {
  // Posting moves the work to the server thread. If the loop is not running yet, the handler waits
  // in it until it does.
  net::post(ioc_, [self = shared_from_this()] { self->on_shutdown(); });
}

void WebSocketFrameServer::Run::start_server() {
  log_.info("Starting WebSocket server coroutine...");
  const std::string where = owner_.host_ + ":" + std::to_string(owner_.port_);
  log_.info("Creating WebSocket server on " + where + "...");
  // A stop that came before this thread got here must not be followed by a listen.
  if (owner_.state_.load() != ServerState::STARTING) return settle_listen(false);
  try {
    tcp::resolver resolver(ioc_);
    const auto results = resolver.resolve(owner_.host_, std::to_string(owner_.port_),
                                          tcp::resolver::passive | tcp::resolver::numeric_service);
    // Only the first resolved address is used, so a name with several addresses listens on one of
    // them.
    const tcp::endpoint endpoint = results.begin()->endpoint();
    open_close_on_exec(acceptor_, endpoint);
    // Must precede bind. Otherwise a restart could fail with the address in use while connections
    // of the earlier run linger in the system.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
  } catch (const std::exception& error) {
    log_.error(std::string("Error in _start_server: ") + error.what());
    error_code ignored;
    acceptor_.close(ignored);
    log_.info("Server cleanup complete");
    // thread_body catches this and calls abandon, which sets the state back to STOPPED.
    throw;
  }
  ServerState expected = ServerState::STARTING;
  // A stop may have set STOPPING while the socket was being opened. The exchange then fails, and
  // RUNNING does not overwrite the request.
  if (!owner_.state_.compare_exchange_strong(expected, ServerState::RUNNING)) {
    error_code ignored;
    acceptor_.close(ignored);
    return settle_listen(false);
  }
  // Asks the socket for its port, since with port_ 0 the system picks one. It is stored before
  // settle_listen, so it is in place when start() returns true.
  owner_.listening_port_ = acceptor_.local_endpoint().port();
  log_.info("WebSocket server ready at ws://" + where);
  settle_listen(true);

  log_.info("Starting broadcast task...");
  // The guard must exist before the first take is posted.
  broadcast_work_.emplace(net::make_work_guard(ioc_));
  broadcast_running_ = true;
  log_.info("Broadcast task started");
  print_line("[WebSocket] Broadcast task started");
  request_take();

  log_.info("Server running, waiting for shutdown event...");
  do_accept();
}

void WebSocketFrameServer::Run::do_accept() {
  acceptor_.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    // Closing the acceptor also completes this handler; returning without a new accept ends the
    // chain.
    if (self->shutting_down_ || !self->acceptor_.is_open()) return;
    if (ec) {
      self->connection_line("accept", LogLevel::WARNING, "Accepting a connection failed: " + ec.message());
      // A lasting error, such as no free file descriptors, would fail again at once and keep the
      // loop spinning without this pause.
      self->accept_retry_timer_.expires_after(std::chrono::milliseconds(100));
      self->accept_retry_timer_.async_wait([self](const error_code& wait_ec) {
        if (!wait_ec) self->do_accept();
      });
      return;
    }
    close_on_exec(socket.native_handle());
    // The peer may already be gone, and then its address cannot be read; the error code form
    // avoids an exception.
    error_code endpoint_ec;
    const auto remote = socket.remote_endpoint(endpoint_ec);
    const std::string address = endpoint_ec ? std::string("unknown") : endpoint_text(remote);
    auto client = std::make_shared<Client>(*self, std::move(socket), address);
    // Removes ended connections on each accept, so the list does not grow with the number of past
    // connections.
    std::erase_if(self->connections_, [](const auto& weak) { return weak.expired(); });
    self->connections_.push_back(client);
    ++self->open_connections_;
    client->start();
    self->do_accept();
  });
}

void WebSocketFrameServer::Run::client_registered(const std::shared_ptr<Client>& client) {
  connection_line("connected", LogLevel::INFO, "Client connected: " + client->address(),
                  "Client connected: " + client->address() +
                      ", total clients: " + std::to_string(clients_.size() + 1));
  clients_.insert(client);
  owner_.connected_clients_ = clients_.size();
}

void WebSocketFrameServer::Run::connection_line(const std::string& kind, LogLevel level,
                                                const std::string& text, const std::string& printed) {
  // No value means that the line is held back; its newest text is kept for report_held_back. A
  // value is the number of lines suppressed before this one and goes into the text.
  const std::optional<long long> suppressed = connection_lines_.admit(kind);
  if (!suppressed) {
    newest_held_back_.insert_or_assign(kind, HeldBackLine{level, text, printed});
    return;
  }
  log_.log(level, LineRateLimiter::counted(text, *suppressed));
  if (!printed.empty()) print_line("[WebSocket] " + LineRateLimiter::counted(printed, *suppressed));
}

void WebSocketFrameServer::Run::report_held_back() {
  for (const auto& [kind, count] : connection_lines_.take_held_back()) {
    // Relies on connection_line having stored a text for each kind it held back. at() would throw
    // here, outside the try block of thread_body.
    const HeldBackLine& newest = newest_held_back_.at(kind);
    log_.log(newest.level, LineRateLimiter::held_back(count, newest.text));
    if (!newest.printed.empty()) {
      print_line("[WebSocket] " + LineRateLimiter::held_back(count, newest.printed));
    }
  }
  newest_held_back_.clear();
}

void WebSocketFrameServer::Run::client_finished(const std::shared_ptr<Client>& client,
                                                bool registered) {
  if (registered) {
    clients_.erase(client);
    owner_.connected_clients_ = clients_.size();
  }
  --open_connections_;
  // A waiting timer counts as work, so without the cancel the loop would run on to the two-second
  // deadline.
  if (shutting_down_ && open_connections_ == 0) close_deadline_.cancel();
}

void WebSocketFrameServer::Run::on_shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  log_.info("Shutdown event received, cleaning up...");
  if (broadcast_running_) {
    log_.info("Cancelling broadcast task...");
    // The pending take is not interrupted; on_taken sees the flag when it comes back. A broadcast
    // in its error pause is woken by the cancel below and sees it then.
    broadcast_cancelled_ = true;
    broadcast_pause_timer_.cancel();
  }
  if (!clients_.empty()) {
    log_.info("Closing " + std::to_string(clients_.size()) + " client connections...");
  }
  for (const auto& weak : connections_) {
    if (auto client = weak.lock()) client->close_normal();
  }
  if (open_connections_ > 0) {
    close_deadline_.expires_after(CLOSE_DEADLINE);
    close_deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
      // An error here is the cancel from client_finished: the connections have ended and nothing
      // is left to drop.
      if (ec) return;
      for (const auto& weak : self->connections_) {
        if (auto client = weak.lock()) client->drop();
      }
    });
  }
  accept_retry_timer_.cancel();
  if (acceptor_.is_open()) {
    log_.info("Closing WebSocket server...");
    error_code ignored;
    acceptor_.close(ignored);
  }
  owner_.listening_port_ = 0;
  log_.info("Server cleanup complete");
}

// The broadcast task: a pool thread waits for the next frame, then the loop hands it out and
// asks for the next one, so one take is outstanding at a time and the loop never blocks.
void WebSocketFrameServer::Run::request_take() {
  net::post(take_pool_, [self = shared_from_this()] {
    std::shared_ptr<const FrameMessage> frame;
    try {
      frame = self->owner_.frame_queue_.take(TAKE_TIMEOUT);
    } catch (...) {
      // Treated like a take that timed out, so on_taken still runs and the chain of takes goes on.
      frame = nullptr;
    }
    net::post(self->ioc_, [self, frame] { self->on_taken(frame); });
  });
}

// Asking also ends the task when the answer is no, so a caller just returns. The state test
// catches a stop whose shutdown handler has not run yet.
bool WebSocketFrameServer::Run::broadcast_may_go_on() {
  if (broadcast_cancelled_) {
    log_.info("Broadcast task cancelled");
    end_broadcast();
    return false;
  }
  if (owner_.state_.load() != ServerState::RUNNING) {
    end_broadcast();
    return false;
  }
  return true;
}

void WebSocketFrameServer::Run::on_taken(std::shared_ptr<const FrameMessage> frame) {
  if (!broadcast_may_go_on()) return;
  // A frame taken while nobody is connected is discarded, so a new client does not start with old
  // pictures.
  if (frame && !clients_.empty()) {
    try {
      broadcast(*frame);
    } catch (const std::exception& error) {
      log_.error(std::string("Error broadcasting frame: ") + error.what());
      broadcast_pause_timer_.expires_after(BROADCAST_ERROR_PAUSE);
      // The error code is ignored because a cancelled pause must also reach broadcast_may_go_on,
      // which then ends the task.
      broadcast_pause_timer_.async_wait([self = shared_from_this()](const error_code&) {
        if (self->broadcast_may_go_on()) self->request_take();
      });
      return;
    }
  }
  request_take();
}

void WebSocketFrameServer::Run::end_broadcast() {
  if (!broadcast_running_) return;
  broadcast_running_ = false;
  log_.info("Broadcast task ended");
  broadcast_work_.reset();
}

void WebSocketFrameServer::Run::broadcast(const FrameMessage& frame) {
  // The header field has 32 bits, so the cast below would turn 4294967296 into 0. The exception
  // goes to on_taken, which logs it and pauses.
  if (frame.frame_number > std::numeric_limits<std::uint32_t>::max()) {
    throw std::out_of_range("'I' format requires 0 <= number <= 4294967295");
  }
  const frame_link::FrameHeader header{static_cast<std::uint32_t>(frame.frame_number),
                                       frame.timestamp, static_cast<std::uint32_t>(frame.width),
                                       static_cast<std::uint32_t>(frame.height)};
  // Packed once and shared; each client's queue holds a reference until its own write is done.
  auto packet = std::make_shared<const std::string>(frame_link::pack_packet(header, frame.jpeg_data));
  const auto receivers = clients_;
  for (const auto& client : receivers) client->send_frame(packet);
  if (frame.frame_number % 100 == 0) {
    const std::string text = "Broadcast frame #" + std::to_string(frame.frame_number) + " (" +
                             std::to_string(frame.jpeg_data.size()) + " bytes) to " +
                             std::to_string(receivers.size()) + " clients";
    print_line("[WebSocket] " + text);
    log_.debug(text);
  }
}

// ---------------------------------------------------------------------------------------------

WebSocketFrameServer::WebSocketFrameServer(std::string host, int port, int jpeg_quality)
    : host_(std::move(host)), port_(port), jpeg_quality_(jpeg_quality) {}

WebSocketFrameServer::~WebSocketFrameServer() {
  // stop releases control_mutex_ before the lock below is taken. It returns early when a run has
  // failed by itself, so the thread may still need joining here. Lingering threads use this
  // object, so the destructor waits for them without a time limit.
  stop();
  std::lock_guard lock(control_mutex_);
  if (server_thread_.joinable()) server_thread_.join();
  for (auto& [run, thread] : lingering_) thread.join();
}

// Joins only threads whose run is done, so start is not held up by an old one. server_thread_ must
// end up empty, because assigning to a joinable std::thread terminates the program.
void WebSocketFrameServer::reap_finished_threads() {
  std::erase_if(lingering_, [](auto& entry) {
    if (!entry.first->done()) return false;
    entry.second.join();
    return true;
  });
  if (server_thread_.joinable()) {
    if (run_->done()) {
      server_thread_.join();
    } else {
      lingering_.emplace_back(run_, std::move(server_thread_));
    }
  }
}

bool WebSocketFrameServer::start() {
  std::lock_guard lock(control_mutex_);
  if (state_.load() != ServerState::STOPPED) {
    logger_.warning("Server already running or starting");
    return state_.load() == ServerState::RUNNING;
  }
  // Set before the thread exists, because start_server gives up unless it finds this state.
  state_ = ServerState::STARTING;
  reap_finished_threads();
  run_ = std::make_shared<Run>(*this);
  try {
    // The lambda holds its own pointer, so the Run survives when a later start replaces run_.
    server_thread_ = std::thread([run = run_] { run->thread_body(); });
  } catch (const std::exception& error) {
    logger_.error(std::string("Server thread error: ") + error.what());
    state_ = ServerState::STOPPED;
    return false;
  }
  logger_.info("WebSocket server starting on ws://" + host_ + ":" + std::to_string(port_));
  const auto outcome = run_->listen_outcome();
  // After a timeout the thread goes on and state_ is left as it is, so stop() still has a run to
  // end.
  if (outcome.wait_for(STOP_WAIT) != std::future_status::ready) return false;
  return outcome.get();
}

void WebSocketFrameServer::stop() {
  std::lock_guard lock(control_mutex_);
  if (state_.load() == ServerState::STOPPED) return;
  logger_.info("Stopping WebSocket server...");
  // Set before the request is posted, so a thread still on its way to listening also sees it.
  state_ = ServerState::STOPPING;
  if (run_) run_->request_shutdown();
  if (server_thread_.joinable()) {
    logger_.info("Waiting for server thread to finish...");
    // std::thread::join has no time limit, so the wait is on the future. A thread that is late is
    // kept together with its Run and joined by a later start or the destructor.
    if (run_->finished().wait_for(STOP_WAIT) == std::future_status::ready) {
      server_thread_.join();
    } else {
      logger_.warning("Server thread did not stop in time");
      lingering_.emplace_back(run_, std::move(server_thread_));
    }
  }
  state_ = ServerState::STOPPED;
  logger_.info("WebSocket server stopped");
}

bool WebSocketFrameServer::send_frame(const cv::Mat& frame) {
  try {
    std::vector<std::uint8_t> jpeg;
    bool encoded = false;
    {
      // The encoder is shared between callers, so encoding takes turns; the rest of the work uses
      // local data.
      std::lock_guard lock(encoder_mutex_);
      encoded = encoder_.encode(frame, jpeg_quality_, jpeg);
    }
    if (!encoded) {
      logger_.error("Failed to encode frame as JPEG");
      return false;
    }
    auto message = std::make_shared<FrameMessage>();
    message->jpeg_data = std::move(jpeg);
    // Counted only after encoding succeeded, so a failed frame uses up no number. The first frame
    // is 1.
    const std::uint64_t number = ++frame_count_;
    message->frame_number = number;
    message->timestamp = wall_seconds();
    message->width = frame.cols;
    message->height = frame.rows;
    const auto put = frame_queue_.put_replacing_oldest(std::move(message));
    // The line is left out when an old frame was displaced, as happens when no server thread
    // empties the queue.
    if (!put.displaced_oldest && number % 100 == 0) {
      print_line("[WebSocket] Queued frame #" + std::to_string(number) +
                 ", queue size: " + std::to_string(put.size));
    }
    return true;
  } catch (const std::exception& error) {
    logger_.error(std::string("Error queueing frame: ") + error.what());
    return false;
  }
}

}  // namespace kestrovia
