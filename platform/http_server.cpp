#include "http_server.h"

#include <malloc.h>
#include <pthread.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One chunk of a chunked body.
std::string chunk(std::string_view data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  return out;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return "";
}

bool Request::has_header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.first, name)) return true;
  }
  return false;
}

std::optional<std::string> Request::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string sse_frame(std::string_view event, std::string_view data) {
  std::string out = "event: " + std::string(event) + "\n";
  size_t start = 0;
  while (true) {
    size_t nl = data.find('\n', start);
    out += "data: ";
    out.append(data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    out += "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out + "\n";
}

class Session;

struct Server::State {
  Limits limits;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  Handler handler;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};

  // Every open connection, oldest first.
  mutable std::mutex mu;
  std::condition_variable drained;
  std::list<std::weak_ptr<Session>> sessions;
  size_t peak = 0;  // the most sessions since memory was last handed back

  void accept(const std::shared_ptr<State>& self);
  // Pushes out the connection idle the longest; false when none is idle.
  bool make_room();
  std::vector<std::shared_ptr<Session>> open_sessions() const;
};

// One connection: reads a request, hands it to the handler, writes the
// answer, then waits for the next one or turns into an event stream. Every
// handler runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Phase { Idle, Reading, Handling, Writing, Stream, Closed };

  Session(tcp::socket&& socket, std::shared_ptr<Server::State> server)
      : stream_(std::move(socket)), ping_(stream_.get_executor()), server_(std::move(server)) {}

  ~Session() {
    bool trim = false;
    {
      std::lock_guard<std::mutex> g(server_->mu);
      server_->sessions.erase(where_);
      // After a crowd has gone, hand the memory it took back to the system
      // (freed small blocks would otherwise stay with the process).
      if (server_->peak >= 64 && server_->sessions.size() <= server_->peak / 4) {
        server_->peak = server_->sessions.size();
        trim = true;
      }
      server_->drained.notify_all();
    }
    if (trim && !server_->stopped) net::post(server_->ioc, [] { ::malloc_trim(0); });
  }

  void registered(std::list<std::weak_ptr<Session>>::iterator where) { where_ = where; }

  // Posts `fn` onto this connection's strand.
  template <typename Fn>
  void on_strand(Fn fn) {
    if (server_->stopped) return;
    net::post(stream_.get_executor(), std::move(fn));
  }

  void start() { wait_request(); }

  // The instant since which the connection waits idle for a request; none
  // while a request is under way.
  std::optional<SteadyTime> idle_since() const {
    int64_t ns = idle_since_.load();
    if (ns == 0) return std::nullopt;
    return SteadyTime(std::chrono::nanoseconds(ns));
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    idle_since_ = 0;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    ping_.cancel();
    if (auto done = std::move(on_close_)) done();
    on_close_ = nullptr;
  }

  // Stopping: connections that wait for a request or stream events close;
  // an answer under way is still written.
  void stop() {
    if (phase_ == Phase::Stream && !writing_) {
      outbox_.push_back("0\r\n\r\n");
      write_stream();
      return;
    }
    if (phase_ == Phase::Idle || phase_ == Phase::Reading) close();
  }

  void answer(uint64_t request, Response r) {
    if (request != request_no_ || phase_ != Phase::Handling) return;
    phase_ = Phase::Writing;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(r.status), 11);
    res->set(bhttp::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) res->insert(name, value);
    res->keep_alive(keep_alive_ && !server_->stopping);
    res->body() = std::move(r.body);
    res->prepare_payload();
    stream_.expires_after(server_->limits.write_deadline);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      self->stream_.expires_never();
      if (ec) return self->close();
      if (self->unread_body_) return self->linger();
      if (!res->keep_alive()) return self->close();
      self->wait_request();
    });
  }

  // A body left unread: closing now would reset the connection and the
  // client could lose the answer. Stop sending, then read and drop what
  // comes for a short while.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void abandon(uint64_t request) {
    if (request == request_no_ && phase_ == Phase::Handling) close();
  }

  void open_stream(uint64_t request, Response head, std::string first, std::function<void()> on_close) {
    if (request != request_no_ || phase_ != Phase::Handling) {
      if (on_close) on_close();
      return;
    }
    phase_ = Phase::Stream;
    on_close_ = std::move(on_close);
    std::string text = "HTTP/1.1 " + std::to_string(head.status) + " OK\r\nContent-Type: text/event-stream\r\n";
    for (const auto& [name, value] : head.headers) text += name + ": " + value + "\r\n";
    text += "Transfer-Encoding: chunked\r\n\r\n";
    text += chunk(first);
    outbox_.push_front(std::move(text));
    write_stream();
    watch_for_close();
    schedule_ping();
  }

  void send_frame(const std::shared_ptr<const std::string>& frame) {
    if (!streaming() || phase_ == Phase::Closed) return;
    if (outbox_.size() >= server_->limits.stream_backlog) return;  // a reader that does not read loses frames
    outbox_.push_back(chunk(*frame));
    write_stream();
  }

  bool streaming() const { return streaming_flag_.load(); }
  void mark_streaming() { streaming_flag_ = true; }

 private:
  void wait_request() {
    phase_ = Phase::Idle;
    idle_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (server_->stopping) return close();
    if (buffer_.size() > 0) return read_header();
    // Waiting costs no buffer: an idle connection holds only this object.
    buffer_.shrink_to_fit();
    ping_.expires_after(server_->limits.idle);
    ping_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->phase_ == Phase::Idle) self->close();
    });
    // The first byte of the next request may take up to the idle timeout;
    // from then on the header deadline runs.
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->ping_.cancel();
      if (ec || self->phase_ != Phase::Idle) return self->close();
      self->read_header();
    });
  }

  void read_header() {
    phase_ = Phase::Reading;
    idle_since_ = 0;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_->limits.max_header));
    // The length is judged after the header (the answer names it); a
    // chunked body is held to the limit while it is read.
    // (Beast 1.74 compares the length with an empty limit as over it: no
    // boost::none here.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    stream_.expires_after(server_->limits.header_deadline);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == bhttp::error::header_limit) {
        return self->refuse("431 Request Header Fields Too Large", "request header too large");
      }
      // The syntax errors (not the ends of the stream) get an answer.
      const bool gone = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
      if (ec && !gone && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        return self->refuse("400 Bad Request", "malformed request");
      }
      if (ec) return self->close();
      self->after_header();
    });
  }

  // A request that cannot be read as HTTP: a plain answer, then the
  // connection ends.
  void refuse(const char* status, std::string_view text) {
    phase_ = Phase::Writing;
    unread_body_ = true;
    stream_.expires_never();
    pending_write_ = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + std::string(text);
    stream_.expires_after(server_->limits.write_deadline);
    net::async_write(stream_, net::buffer(pending_write_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->stream_.expires_never();
      if (ec) return self->close();
      self->linger();
    });
  }

  void after_header() {
    auto length = parser_->content_length();
    if (length && *length > server_->limits.max_body) return dispatch(true);
    if (parser_->is_done()) return dispatch(false);
    parser_->body_limit(server_->limits.max_body);
    stream_.expires_after(server_->limits.body_deadline);
    auto read_body = [self = shared_from_this()] {
      bhttp::async_read(self->stream_, self->buffer_, *self->parser_, [self](beast::error_code ec, size_t) {
        if (ec == bhttp::error::body_limit) return self->dispatch(true);
        if (ec) return self->close();
        self->dispatch(false);
      });
    };
    if (same_name(std::string(parser_->get()[bhttp::field::expect]), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue), [read_body](beast::error_code ec, size_t) {
        if (!ec) read_body();
      });
      return;
    }
    read_body();
  }

  void dispatch(bool too_large) {
    stream_.expires_never();
    phase_ = Phase::Handling;
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    std::string_view target(msg.target().data(), msg.target().size());
    size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body_too_large = too_large;
    if (!too_large) req.body = std::move(msg.body());
    // A body left unread cannot be skipped safely: close after the answer.
    keep_alive_ = msg.keep_alive() && !too_large;
    unread_body_ = too_large;
    parser_.reset();
    ++request_no_;
    auto ticket = std::make_shared<Exchange::Ticket>(shared_from_this(), request_no_);
    server_->handler(std::move(req), Exchange(std::move(ticket)));
  }

  void write_stream() {
    if (writing_ || outbox_.empty() || phase_ != Phase::Stream) return;
    writing_ = true;
    pending_write_.clear();
    while (!outbox_.empty()) {
      pending_write_ += outbox_.front();
      outbox_.pop_front();
    }
    wrote_since_ping_ = true;
    stream_.expires_after(server_->limits.write_deadline);
    net::async_write(stream_, net::buffer(pending_write_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->stream_.expires_never();
      if (ec || self->server_->stopping) return self->close();
      self->write_stream();
    });
  }

  // An event stream reads nothing; a read ends when the page goes.
  void watch_for_close() {
    stream_.socket().async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->watch_for_close();
    });
  }

  void schedule_ping() {
    ping_.expires_after(server_->limits.stream_ping);
    ping_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->phase_ != Phase::Stream) return;
      if (!self->wrote_since_ping_) {
        self->outbox_.push_back(chunk(": keep-alive\n\n"));
        self->write_stream();
      }
      self->wrote_since_ping_ = false;
      self->schedule_ping();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  net::steady_timer ping_;
  std::shared_ptr<Server::State> server_;
  std::list<std::weak_ptr<Session>>::iterator where_;

  Phase phase_ = Phase::Idle;
  std::atomic<int64_t> idle_since_{0};
  std::atomic<bool> streaming_flag_{false};
  bool keep_alive_ = false;
  bool unread_body_ = false;
  uint64_t request_no_ = 0;

  std::deque<std::string> outbox_;
  std::string pending_write_;
  bool writing_ = false;
  bool wrote_since_ping_ = false;
  char discard_[4096];
  std::function<void()> on_close_;

  friend struct Server::State;
  friend class Server;
};

// ---- Exchange ----

struct Exchange::Ticket {
  Ticket(std::shared_ptr<Session> s, uint64_t n) : session(std::move(s)), request(n) {}
  ~Ticket() {
    if (!answered.exchange(true)) session->on_strand([s = session, n = request] { s->abandon(n); });
  }
  std::shared_ptr<Session> session;
  uint64_t request;
  std::atomic<bool> answered{false};
};

void Exchange::respond(Response response) const {
  if (ticket_->answered.exchange(true)) return;
  ticket_->session->on_strand(
      [s = ticket_->session, n = ticket_->request, r = std::move(response)]() mutable { s->answer(n, std::move(r)); });
}

void Exchange::open_stream(Response head, std::string first, std::function<void()> on_close) const {
  if (ticket_->answered.exchange(true)) return;
  // From now on broadcasts queue up behind the first frame.
  ticket_->session->mark_streaming();
  ticket_->session->on_strand([s = ticket_->session, n = ticket_->request, h = std::move(head), f = std::move(first),
                               c = std::move(on_close)]() mutable {
    s->open_stream(n, std::move(h), std::move(f), std::move(c));
  });
}

// ---- Server ----

std::vector<std::shared_ptr<Session>> Server::State::open_sessions() const {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard<std::mutex> g(mu);
  out.reserve(sessions.size());
  for (const auto& weak : sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

bool Server::State::make_room() {
  // Copies are released outside the lock: the last reference to a session
  // takes the lock in its destructor.
  auto open = open_sessions();
  Session* victim = nullptr;
  SteadyTime oldest = SteadyTime::max();
  for (const auto& s : open) {
    auto since = s->idle_since();
    if (since && *since < oldest) {
      oldest = *since;
      victim = s.get();
    }
  }
  if (!victim) return false;
  victim->idle_since_ = 0;  // not chosen twice
  victim->on_strand([v = victim->shared_from_this()] { v->close(); });
  return true;
}

void Server::State::accept(const std::shared_ptr<State>& self) {
  acceptor.async_accept(net::make_strand(ioc), [self](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (self->stopping || ec == net::error::operation_aborted) return;
      return self->accept(self);  // a failed accept (out of descriptors) does not end the server
    }
    size_t open = 0;
    {
      std::lock_guard<std::mutex> g(self->mu);
      open = self->sessions.size();
    }
    if (open >= self->limits.max_connections && !self->make_room()) {
      // Nothing idle to push out: the newcomer is refused.
      beast::error_code ignored;
      socket.close(ignored);
      return self->accept(self);
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), self);
    {
      std::lock_guard<std::mutex> g(self->mu);
      session->registered(self->sessions.insert(self->sessions.end(), session));
      self->peak = std::max(self->peak, self->sessions.size());
    }
    session->on_strand([session] { session->start(); });
    self->accept(self);
  });
}

std::expected<std::unique_ptr<Server>, std::string> Server::bind(uint16_t port, int attempts, Limits limits) {
  auto state = std::make_shared<State>();
  state->limits = limits;
  const auto loopback = net::ip::make_address_v4("127.0.0.1");
  auto try_port = [&](uint16_t p) {
    beast::error_code ec;
    tcp::acceptor& a = state->acceptor;
    a.open(tcp::v4(), ec);
    if (ec) return false;
    // Without SO_REUSEPORT: a second instance must find the port taken and
    // move on, not share it.
    a.set_option(net::socket_base::reuse_address(true), ec);
    a.bind(tcp::endpoint(loopback, p), ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      a.close(ignored);
      return false;
    }
    state->port = a.local_endpoint(ec).port();
    return !ec;
  };
  bool bound = false;
  if (port == 0) {
    bound = try_port(0);
  } else {
    for (int i = 0; i < attempts && !bound && port + i <= 65535; ++i) bound = try_port(static_cast<uint16_t>(port + i));
  }
  if (!bound) {
    return std::unexpected("no free port on 127.0.0.1 from " + std::to_string(port) + " to " +
                           std::to_string(port + attempts - 1));
  }
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() { stop(); }

void Server::start(Handler handler) {
  state_->handler = std::move(handler);
  state_->accept(state_);
  state_->thread = std::thread([state = state_.get()] {
    pthread_setname_np(pthread_self(), "http");
    state->ioc.run();
  });
}

uint16_t Server::port() const { return state_->port; }

void Server::broadcast(std::string text) {
  auto frame = std::make_shared<const std::string>(std::move(text));
  for (const auto& s : state_->open_sessions()) {
    if (s->streaming()) s->on_strand([s, frame] { s->send_frame(frame); });
  }
}

void Server::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (state_->stopped) return;
  auto timer = std::make_shared<net::steady_timer>(state_->ioc, delay);
  timer->async_wait([timer, fn = std::move(fn)](beast::error_code ec) {
    if (!ec) fn();
  });
}

size_t Server::connections() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->sessions.size();
}

void Server::stop(std::chrono::milliseconds grace) {
  if (state_->stopping.exchange(true)) return;
  if (!state_->thread.joinable()) {
    state_->stopped = true;
    return;
  }
  net::post(state_->ioc, [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    for (const auto& s : state->open_sessions()) s->on_strand([s] { s->stop(); });
  });
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->drained.wait_for(lock, grace, [&] { return state_->sessions.empty(); });
  }
  state_->ioc.stop();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->stopped = true;
    state_->thread.detach();
    return;
  }
  state_->thread.join();
  // The operations that ended with the stop still hold the state (the
  // accept among them): let them run out so that nothing keeps it alive.
  state_->ioc.restart();
  state_->ioc.poll();
  state_->stopped = true;
}

}  // namespace platform::http
