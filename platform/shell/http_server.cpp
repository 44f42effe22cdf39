#include "platform/shell/http_server.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/base/subprocess.h"
#include "platform/shell/cookie_filter.h"

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstdint>
#include <condition_variable>
#include <cstring>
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

using Bytes = std::shared_ptr<const std::string>;

// Never destroyed: the I/O thread may still use them at exit.
const Bytes& keep_alive_chunk() {
  static const Bytes* bytes = new Bytes(std::make_shared<const std::string>(chunk(": keep-alive\n\n")));
  return *bytes;
}
const Bytes& last_chunk() {
  static const Bytes* bytes = new Bytes(std::make_shared<const std::string>("0\r\n\r\n"));
  return *bytes;
}

// The answer to a chunked body Beast could not read; none when the client
// went away. `rest` is what the read buffer held unparsed: a chunk-size line
// (after the CRLF ending the chunk before) while it has not ended, the last
// chunk's line and the trailers after it.
std::optional<std::string> framing_refusal(const beast::error_code& ec, std::string_view rest) {
  if (ec == bhttp::error::buffer_overflow) {
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);
    if (rest.find("\r\n") != std::string_view::npos) return "malformed request: trailer too long";
    return "malformed request: chunk size line too long";
  }
  if (ec == bhttp::error::bad_chunk) return "malformed request: bad chunk size";
  if (ec == bhttp::error::bad_chunk_extension) return "malformed request: bad chunk extension";
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec.category() != bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
    return std::nullopt;
  }
  return "malformed request";
}

// The read buffer as a request's head is read into it (a dynamic buffer for
// Beast's reads), through a CookieFilter: the head's Cookie fields never
// reach the buffer, so they count only toward their own bound.
class HeadBuffer {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

  HeadBuffer(beast::flat_buffer& buffer, size_t max_cookies) : buffer_(buffer), filter_(max_cookies) {}

  // Once the last head is over, the next request begins with what the
  // buffer holds (read along with the last request, never filtered): it is
  // taken out and put back through the filter.
  void restart() {
    if (!filter_.head_over()) return;
    filter_.restart();
    if (buffer_.size() == 0) return;
    const auto held = buffer_.data();
    std::string again(static_cast<const char*>(held.data()), held.size());
    buffer_.consume(buffer_.size());
    auto space = prepare(again.size());
    std::memcpy(space.data(), again.data(), again.size());
    commit(again.size());
  }
  // The head's Cookie fields passed their bound.
  bool over() const { return filter_.over(); }

  size_t size() const { return buffer_.size(); }
  // Less the bytes held back, which go in front of the next ones read.
  size_t max_size() const { return buffer_.max_size() - std::min(buffer_.max_size(), filter_.held().size()); }
  size_t capacity() const { return buffer_.capacity(); }
  const_buffers_type data() const { return buffer_.data(); }
  void consume(size_t n) { buffer_.consume(n); }
  mutable_buffers_type prepare(size_t n) {
    const std::string_view held = filter_.held();
    auto space = buffer_.prepare(n + held.size());
    space_ = static_cast<char*>(space.data());
    if (!held.empty()) std::memcpy(space_, held.data(), held.size());
    return {space_ + held.size(), n};
  }
  // `n` bytes were read into what prepare() gave: what passes is committed.
  void commit(size_t n) {
    if (filter_.head_over()) return buffer_.commit(n);
    buffer_.commit(filter_.pass(space_, filter_.held().size() + n));
  }

 private:
  beast::flat_buffer& buffer_;
  CookieFilter filter_;
  char* space_ = nullptr;  // where the last prepare() began
};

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

// How readily a connection makes way for a newcomer: the smallest first (see
// the header and Session::push_rank).
struct PushRank {
  enum class Tier : uint8_t {
    Untrusted,  // its last request was not trusted, or its grace for a first header is over
    Trusted,    // its last request was trusted
    New,        // opened within its grace and not judged yet: it has sent no whole header
  };
  Tier tier;
  int64_t since;  // steady-clock ns: when it began to wait on its client
  auto operator<=>(const PushRank&) const = default;
};

struct Server::State {
  Limits limits;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  Handler handler;
  Judge judge;
  std::thread thread;
  std::atomic<bool> stop_asked{false};  // stop() was called
  // Set on the I/O thread as the stop begins there: the answers from then
  // on close their connections, and the connections that wait close.
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};

  // Every open connection, oldest first.
  mutable std::mutex mu;
  // The connections that hold a place: not closed yet (a closed one stays in
  // `sessions` until its last operation has ended). I/O thread.
  size_t places = 0;
  std::condition_variable drained;
  std::list<std::weak_ptr<Session>> sessions;
  size_t peak = 0;  // the most sessions since memory was last handed back

  // Counted on the I/O thread, read by any.
  std::atomic<size_t> streams{0};
  std::atomic<size_t> body_bytes{0};  // reserved by the bodies being read

  // One timer watches every connection's deadline (I/O thread only): a
  // request costs no timer call, only a store of its deadline.
  net::steady_timer sweep{ioc};
  int64_t sweep_at = 0;  // when the sweep runs; 0 when it is not armed

  // A newcomer waiting for a place (I/O thread); none is accepted meanwhile.
  std::shared_ptr<Session> held;
  std::atomic<bool> holding{false};  // there is one: a connection that ends or is judged tries it again
  net::steady_timer hold_timer{ioc};
  int64_t hold_until = 0;  // when the grace of the connection it waits for ends

  // Broadcast frames in the order broadcast() was called. A post from the
  // I/O thread runs after the posts other threads make meanwhile, so
  // frames are queued here and sent by one drain in order: a thread that
  // broadcasts and then hands work to another is never overtaken by it.
  struct Frame {
    Bytes bytes;  // the chunk, framing included: written as it is to every stream
    bool snapshot = false;
  };
  std::mutex frames_mu;
  std::deque<Frame> frames;
  bool drain_posted = false;
  std::atomic<size_t> backlog_bytes{0};  // what the event streams hold unsent (I/O thread)

  bool on_io_thread() { return ioc.get_executor().running_in_this_thread(); }
  // Sends the queued frames to every open event stream (I/O thread).
  void drain_frames();
  // Accepts the connections waiting, once there are.
  void accept(const std::shared_ptr<State>& self);
  // Takes the connections waiting now (up to 1 + `burst`); false when it
  // should not wait for more (one was held, or accepting paused).
  bool take_waiting(const std::shared_ptr<State>& self, int burst = kAcceptBurst);
  // Out of descriptors: waits `accept_pause` before accepting again.
  net::steady_timer accept_timer{ioc};
  std::atomic<size_t> accept_pauses{0};
  // Lets in, holds or refuses a connection just accepted; false when it is
  // held (no more are accepted meanwhile).
  bool take(const std::shared_ptr<State>& self, tcp::socket socket);
  static constexpr int kAcceptBurst = 32;  // connections accepted at once beyond the first
  // The connection that makes way first (see the header) among those of
  // tier `from` to `up_to`, only those reading a body when `body_readers`;
  // none when no one can. The one place that chooses.
  std::shared_ptr<Session> first_to_make_way(PushRank::Tier from, PushRank::Tier up_to, bool body_readers) const;
  // The connection that makes way first among those of tier `up_to` or
  // below: each candidate whose next header has arrived is judged on it
  // first (Session::judge_arrived), and the choice made again. None when
  // no one can.
  std::shared_ptr<Session> choose_to_make_way(PushRank::Tier up_to);
  // Whether `newcomer` may come in (someone was pushed out for it, or
  // there is room), must wait for a new connection's grace to end, or is
  // refused (see the header).
  enum class Admission { In, Held, Refused };
  Admission admit(Session& newcomer);
  // Holds `newcomer` (accepting no more) until it can be let in or must
  // be refused: tried again when the grace of the new connection that
  // would make way ends, or when the newcomer sends something.
  void hold(const std::shared_ptr<Session>& newcomer);
  void retry_held();
  // Has the held newcomer tried again soon, from any thread.
  void nudge_held(const std::shared_ptr<State>& self) {
    if (holding && !stopped) net::post(ioc, [self] { self->retry_held(); });
  }
  // Ends the event stream opened first.
  void end_oldest_stream();
  // Makes `need` bytes free under max_body_total by closing the connections
  // reading a body that make way first (only untrusted ones for an
  // untrusted body); false when they cannot.
  bool free_body_bytes(size_t need, bool trusted);
  std::vector<std::shared_ptr<Session>> open_sessions() const;
  // Makes the sweep run by `deadline` (steady-clock nanoseconds).
  void watch(int64_t deadline);
  // Closes the connections past their deadline; arms the next sweep.
  void run_sweep();
};

int64_t now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
int64_t ns(std::chrono::milliseconds d) { return std::chrono::nanoseconds(d).count(); }

// The wire form of an answer: status line, headers and body in one piece,
// so that it goes out in a single send.
std::string wire(const Response& r, bool keep_alive) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  std::string length = std::to_string(r.body.size());
  size_t size = 64 + reason.size() + r.content_type.size() + length.size() + r.body.size();
  for (const auto& [name, value] : r.headers) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\nContent-Type: ";
  out += r.content_type;
  out += "\r\n";
  for (const auto& [name, value] : r.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += length;
  out += keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  out += r.body;
  return out;
}

// One connection: reads a request, hands it to the handler, writes the
// answer, then waits for the next one or turns into an event stream. Its
// reads, writes and state changes run on the I/O thread; only an answer may
// come from another thread, and that thread writes it itself (see answer()).
class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Phase { Idle, Reading, Handling, Writing, Lingering, Stream, Closed };

  Session(tcp::socket&& socket, std::shared_ptr<Server::State> server)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        buffer_(server_->limits.max_header),
        head_(buffer_, server_->limits.max_cookie_header),
        ping_(socket_.get_executor()) {
    trusted_ = !server_->judge;  // without rules every connection is trusted
    waiting_since_ = now_ns();
    if (server_->judge) new_until_ = waiting_since_ + ns(server_->limits.first_header_grace);
  }

  ~Session() {
    if (server_->on_io_thread()) give_up_place();
    server_->backlog_bytes -= queued_bytes_ + sending_bytes_;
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
    server_->nudge_held(server_);  // a place is free
  }

  void registered(std::list<std::weak_ptr<Session>>::iterator where) {
    where_ = where;
    holds_place_ = true;
    ++server_->places;
  }
  // Closed: its place is free at once, whatever it still has to finish.
  void give_up_place() {
    if (!holds_place_) return;
    holds_place_ = false;
    --server_->places;
  }

  // Posts `fn` onto the I/O thread.
  template <typename Fn>
  void on_io(Fn fn) {
    if (server_->stopped) return;
    net::post(server_->ioc, std::move(fn));
  }

  // Lets the connection in: it carries on with the header judged at accept,
  // if any, else waits for its request. Until then it is nobody's to push out.
  void start() {
    admitted_ = true;
    if (verdict_) return proceed();
    wait_request();
  }

  // Reads what the client has sent and not been read yet, without waiting,
  // and judges the next request's header when it is all there: true then
  // (trusted_ and the verdict are set; proceed() carries on). Only while
  // nothing of that request has been read by other means (Idle). (I/O
  // thread.)
  bool judge_arrived() {
    if (phase_ != Phase::Idle || verdict_) return false;
    read_arrived();
    if (buffer_.size() == 0) return false;
    new_parser();
    beast::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    if (ec == bhttp::error::need_more) {
      parser_.reset();  // read on when the rest comes
      return false;
    }
    buffer_.consume(used);
    phase_ = Phase::Reading;
    idle_since_ = 0;
    judge_header(ec);
    return true;
  }

  // Carries on with a header judged by judge_arrived(). (I/O thread.)
  void proceed() {
    if (!verdict_ || phase_ == Phase::Closed) return;  // pushed out meanwhile
    Verdict verdict = std::move(*verdict_);
    verdict_.reset();
    after_verdict(std::move(verdict));
  }
  bool in_io_thread() const { return server_->on_io_thread(); }

  // How readily the connection makes way for a newcomer at `now`; none
  // when it may not be pushed out. A client that trickles its header or
  // body, or reads its answer slowly, weighs no more than one that sends
  // nothing. (I/O thread.)
  std::optional<PushRank> push_rank(int64_t now) const {
    using Tier = PushRank::Tier;
    if (!admitted_ || phase_ == Phase::Stream || phase_ == Phase::Closed) return std::nullopt;
    int64_t at = waiting_since_.load();
    if (new_until_ != 0) return PushRank{now < new_until_ ? Tier::New : Tier::Untrusted, at};
    if (phase_ == Phase::Handling && at == 0) {
      // The handler has the request (an answer written by another thread
      // set waiting_since_): an untrusted one may be dropped.
      if (trusted_) return std::nullopt;
      at = handled_since_;
    }
    return PushRank{trusted_ ? Tier::Trusted : Tier::Untrusted, at};
  }

  // When the connection is to be closed: its deadline, else the end of its
  // idle time; 0 for never.
  int64_t due() const {
    if (int64_t d = deadline_.load(std::memory_order_relaxed)) return d;
    int64_t since = idle_since_.load();
    return since ? since + ns(server_->limits.idle) : 0;
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::Stream) --server_->streams;
    give_up_place();
    phase_ = Phase::Closed;
    idle_since_ = 0;
    deadline_ = 0;
    release_body();
    // What a stream has queued goes now; what it is writing when the write
    // ends (at once, the socket being closed).
    server_->backlog_bytes -= queued_bytes_;
    queued_bytes_ = 0;
    outbox_.clear();
    snapshot_at_ = kNone;
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;  // from now on no thread writes an answer on the socket
    }
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    ping_.cancel();
    if (auto done = std::move(on_close_)) done();
    on_close_ = nullptr;
  }

  // Stopping: an event stream ends (end_stream: the frames it holds are
  // sent first) and a connection waiting for its next request closes,
  // unless that request has begun to arrive. A request
  // being read is read on, one with the handler is answered, an answer
  // under way is still written (each closing the connection after it).
  void stop() {
    switch (phase_) {
      case Phase::Stream:
        return end_stream();
      case Phase::Handling: {
        std::lock_guard<std::mutex> g(mu_);
        if (!answered_elsewhere_) return;  // its answer is awaited
        // Answered from another thread: idle in fact, and this thread's
        // to carry on from now (what was to carry on sees it so).
        answered_elsewhere_ = false;
        readable_ = false;
        break;
      }
      case Phase::Idle:
        break;
      case Phase::Lingering:
        return close();
      case Phase::Reading:
      case Phase::Writing:
      case Phase::Closed:
        return;
    }
    serve_arrived();
  }

  // The grace is over: a request the handler still has is answered
  // `unanswered`; the connection closes after it.
  void give_up(const Response& unanswered) {
    if (phase_ == Phase::Handling) answer(request_no_, unanswered);
  }

  // The answer to request `request`, from any thread. The answering thread
  // writes it on the socket at once (a non-blocking send, under `mu_` so the
  // I/O thread cannot close the socket meanwhile): a command answered on the
  // main thread costs no wake-up of the I/O thread. What the send could not
  // take, and what follows the answer, is left to the I/O thread.
  void answer(uint64_t request, const Response& r) {
    const bool on_io = server_->on_io_thread();
    // Set before the request went to the handler, unchanged until answered.
    const bool keep = keep_alive_ && !server_->stopping;
    std::string bytes = wire(r, keep);
    size_t sent = 0;
    bool failed = false;
    bool follow_up = true;  // the I/O thread must carry on
    bool elsewhere = false;  // left idle here, for the I/O thread to carry on
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_ || request != pending_) return;
      pending_ = 0;
      failed = !send_from_answering_thread_locked(bytes, sent);
      if (!on_io && !failed && sent == bytes.size() && keep && !unread_body_) {
        // The next request is the I/O thread's: it waits for its first
        // byte already (or will look here once the handler returned).
        answered_elsewhere_ = true;
        elsewhere = true;
        idle_since_ = now_ns();
        waiting_since_ = idle_since_.load();
        follow_up = readable_;
        readable_ = false;
      }
    }
    std::string rest = !failed && sent < bytes.size() ? bytes.substr(sent) : std::string();
    auto go_on = [self = shared_from_this(), failed, rest = std::move(rest), keep, elsewhere]() mutable {
      if (failed) return self->close();
      if (!rest.empty()) return self->write_rest(std::move(rest), keep);
      {
        std::lock_guard<std::mutex> g(self->mu_);
        // Taken on already by the server stopping (Session::stop).
        if (elsewhere && !self->answered_elsewhere_) return;
        self->answered_elsewhere_ = false;
      }
      self->after_answer(keep);
    };
    if (!follow_up) return;
    if (on_io) return go_on();
    this->on_io(std::move(go_on));
  }

  // Writes what the socket takes of `bytes` now, from whichever thread
  // answers; `sent` counts what went out. False when the connection failed
  // (a full socket buffer is no failure: the rest is left to the I/O thread).
  //
  // This is the one place that leaves Beast's usual model, in which only the
  // I/O thread touches the socket (an answer from another thread would be
  // posted to it and written by async_write). A command is answered on the
  // main thread; posting the answer would cost a hop through the I/O thread
  // (a wake-up and a context switch) on every call. Instead the answering
  // thread makes one non-blocking ::send on the descriptor itself. That is
  // safe because, while a request is being handled, the I/O thread has no
  // write pending on this socket, and `mu_` (held by the caller) keeps it
  // from closing the socket during the send.
  bool send_from_answering_thread_locked(const std::string& bytes, size_t& sent) {
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n != 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    return true;
  }

  void abandon(uint64_t request) {
    if (request == request_no_ && phase_ == Phase::Handling) close();
  }

  void open_stream(uint64_t request, Response head, std::string first, std::function<void()> on_close) {
    if (request != request_no_ || phase_ != Phase::Handling) {
      if (on_close) on_close();
      return;
    }
    if (server_->streams >= server_->limits.max_streams) server_->end_oldest_stream();
    phase_ = Phase::Stream;
    ++server_->streams;
    stream_since_ = now_ns();
    on_close_ = std::move(on_close);
    std::string text = "HTTP/1.1 " + std::to_string(head.status) + " OK\r\nContent-Type: text/event-stream\r\n";
    for (const auto& [name, value] : head.headers) text += name + ": " + value + "\r\n";
    text += "Transfer-Encoding: chunked\r\n\r\n";
    text += chunk(first);
    queue(std::make_shared<const std::string>(std::move(text)), /*front=*/true);  // before any broadcast
    write_stream();
    watch_for_close();
    schedule_ping();
  }

  void send_frame(const Server::State::Frame& frame) {
    if (!streaming() || phase_ == Phase::Closed || ending_) return;
    if (frame.snapshot && snapshot_at_ != kNone) {
      // Not begun yet: the newer state says all it says. The erase moves
      // the shorter side, at most the frames made since that snapshot.
      const auto at = outbox_.begin() + static_cast<std::ptrdiff_t>(snapshot_at_);
      queued_bytes_ -= (*at)->size();
      server_->backlog_bytes -= (*at)->size();
      outbox_.erase(at);
      snapshot_at_ = kNone;
    }
    const size_t held = queued_bytes_ + sending_bytes_;
    if (held > 0 && held + frame.bytes->size() > server_->limits.stream_backlog) return close();  // not reading
    queue(frame.bytes);
    if (frame.snapshot) snapshot_at_ = outbox_.size() - 1;
    write_stream();
  }

  bool streaming() const { return streaming_flag_.load(); }
  void mark_streaming() { streaming_flag_ = true; }

 private:
  // Sets the connection's deadline `d` from now (none for zero).
  void expires_after(std::chrono::milliseconds d) {
    if (d.count() == 0) {
      deadline_ = 0;
      return;
    }
    int64_t at = now_ns() + ns(d);
    deadline_ = at;
    server_->watch(at);
  }

  void wait_request() {
    phase_ = Phase::Idle;
    deadline_ = 0;
    idle_since_ = now_ns();
    waiting_since_ = idle_since_.load();
    head_.restart();  // what the buffer holds is the next request's start
    if (server_->stopping) return serve_arrived();
    if (buffer_.size() > 0) return read_header();
    server_->watch(idle_since_ + ns(server_->limits.idle));
    // Waiting costs no buffer: an idle connection holds only this object.
    buffer_.shrink_to_fit();
    // The first byte of the next request may take up to the idle timeout;
    // from then on the header deadline runs.
    // A header judge_arrived() reads meanwhile leaves this wait behind.
    const uint64_t wait = ++idle_waits_;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), wait](beast::error_code ec) {
      if (ec) return self->close();
      if (wait != self->idle_waits_ || self->phase_ != Phase::Idle) return;
      self->read_header();
    });
  }

  // Takes what the client has sent and not been read yet into the buffer,
  // without waiting; notes a client that has gone.
  void read_arrived() {
    const size_t room = head_.max_size() - std::min(head_.size(), head_.max_size());
    if (room == 0) return;
    auto space = head_.prepare(room);
    const ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    head_.commit(n > 0 ? static_cast<size_t>(n) : 0);
    // The client has gone (it sends nothing more).
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone_ = true;
  }

  // Stopping, with no request under way: one that has begun to arrive is
  // read and answered (a client may send its next call on a kept-alive
  // connection at any moment before it learns the server is going);
  // without one the connection closes. (Idle.)
  void serve_arrived() {
    if (buffer_.size() == 0) read_arrived();
    if (buffer_.size() == 0) return close();
    read_header();
  }

  void new_parser() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_->limits.max_header));
    // The length is judged after the header (the answer names it); a
    // chunked body is held to the limit while it is read.
    // (Beast 1.74 compares the length with an empty limit as over it: no
    // boost::none here.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
  }

  void read_header() {
    phase_ = Phase::Reading;
    idle_since_ = 0;  // waiting_since_ runs on: it counts from the end of the last answer
    new_parser();
    expires_after(server_->limits.header_deadline);
    bhttp::async_read_header(socket_, head_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // The syntax errors (not the ends of the stream) get an answer.
      const bool gone = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
      if (ec && (gone || ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category())) {
        return self->close();
      }
      self->judge_header(ec);
      self->proceed();
    });
  }

  // A request that cannot be read as HTTP, or that the judge refused: the
  // answer, then the connection ends (after a linger).
  void refuse(int status, std::string text) { refuse(Response{.status = status, .body = std::move(text)}); }
  void refuse(const Response& r) {
    phase_ = Phase::Writing;
    if (waiting_since_ == 0) waiting_since_ = now_ns();  // it has waited on its client since it began
    trusted_ = false;
    new_until_ = 0;
    unread_body_ = true;
    // Nothing more of it is read: what came with the header goes now.
    parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    release_body();
    pending_write_ = wire(r, false);
    expires_after(server_->limits.write_deadline);
    net::async_write(socket_, net::buffer(pending_write_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->deadline_ = 0;
      if (ec) return self->close();
      self->linger();
    });
  }

  // Judges the header in parser_, or the HTTP error that ended it (a
  // refusal): sets request_, trusted_ and the verdict; the connection is
  // new no more.
  void judge_header(beast::error_code ec) {
    Verdict verdict;
    if (head_.over() || ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      verdict.refusal = Response{.status = 431, .body = "request header too large"};
    } else if (ec) {
      verdict.refusal = Response{.status = 400, .body = "malformed request"};
    } else {
      verdict = judge_request();
    }
    trusted_ = verdict.trusted && !verdict.refusal;
    new_until_ = 0;
    verdict_ = std::move(verdict);
    server_->nudge_held(server_);  // new no more: it may make way otherwise
  }

  Verdict judge_request() {
    auto& msg = parser_->get();
    // A body whose end is not marked by a final "chunked" cannot be framed
    // safely (RFC 9112, 6.3): what follows could be read as a request.
    if (msg.find(bhttp::field::transfer_encoding) != msg.end() && !parser_->chunked()) {
      return Verdict{.refusal = Response{.status = 400, .body = "malformed request: Transfer-Encoding must end with chunked"}};
    }
    request_ = Request{};
    request_.method = std::string(msg.method_string());
    std::string_view target(msg.target().data(), msg.target().size());
    size_t q = target.find('?');
    request_.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request_.query = std::string(target.substr(q + 1));
    for (const auto& field : msg) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (server_->judge) return server_->judge(request_);
    return Verdict{.trusted = true, .takes_body = true};
  }

  // The request as its header was judged: refused, handed on, or its body
  // read first.
  void after_verdict(Verdict verdict) {
    if (verdict.refusal) return refuse(*verdict.refusal);
    auto& msg = parser_->get();
    if (parser_->is_done()) return dispatch(false);
    const size_t max_body = server_->limits.max_body;
    auto length = parser_->content_length();
    if (!verdict.takes_body || (length && *length > max_body)) return dispatch(true);
    // A body reserves its whole length up front (the parser does too).
    const size_t need = length ? static_cast<size_t>(*length) : max_body;
    if (!server_->free_body_bytes(need, trusted_)) return refuse(503, "too many request bodies at once");
    reserved_ = need;
    server_->body_bytes += need;
    parser_->body_limit(max_body);
    expires_after(server_->limits.body_deadline);
    auto read_body = [self = shared_from_this()] {
      bhttp::async_read(self->socket_, self->buffer_, *self->parser_, [self](beast::error_code ec, size_t) {
        if (ec == bhttp::error::body_limit) return self->dispatch(true);
        if (!ec) return self->dispatch(false);
        const auto unparsed = self->buffer_.data();
        auto refusal =
            framing_refusal(ec, std::string_view(static_cast<const char*>(unparsed.data()), unparsed.size()));
        if (refusal) return self->refuse(400, std::move(*refusal));
        self->close();
      });
    };
    if (same_name(std::string(msg[bhttp::field::expect]), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(socket_, net::buffer(kContinue), [read_body](beast::error_code ec, size_t) {
        if (!ec) read_body();
      });
      return;
    }
    read_body();
  }

  void release_body() {
    server_->body_bytes -= reserved_;
    reserved_ = 0;
  }

  void dispatch(bool too_large) {
    deadline_ = 0;
    phase_ = Phase::Handling;
    waiting_since_ = 0;
    handled_since_ = now_ns();
    release_body();
    auto& msg = parser_->get();
    Request req = std::move(request_);
    req.body_too_large = too_large;
    if (!too_large) req.body = std::move(msg.body());
    // A body left unread cannot be skipped safely: close after the answer.
    keep_alive_ = msg.keep_alive() && !too_large;
    unread_body_ = too_large;
    parser_.reset();
    const uint64_t n = ++request_no_;
    {
      std::lock_guard<std::mutex> g(mu_);
      pending_ = n;
      answered_elsewhere_ = false;
      readable_ = false;
    }
    server_->handler(std::move(req), Exchange(std::make_shared<Exchange::Ticket>(shared_from_this(), n)));
    if (phase_ != Phase::Handling || request_no_ != n) return;  // answered here, or a stream
    {
      std::lock_guard<std::mutex> g(mu_);
      if (pending_ == n && buffer_.size() > 0) {
        readable_ = true;  // the next request is read already: the answering thread hands on
        return;
      }
      if (pending_ == n) {
        // The answer comes later, from some thread: wait for the next
        // request's first byte meanwhile, so that an answer written
        // elsewhere needs nothing more from this thread. The sweep looks
        // again within the idle time that answer starts.
        server_->watch(now_ns() + ns(server_->limits.idle));
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this(), n](beast::error_code ec) { self->readable(ec, n); });
        return;
      }
      if (!answered_elsewhere_) return;  // the answering thread posted what follows
      answered_elsewhere_ = false;
    }
    after_answer(keep_alive_ && !server_->stopping);
  }

  // The next request's first byte came (or the peer left) while request `n`
  // was with the handler.
  void readable(beast::error_code ec, uint64_t n) {
    if (ec || phase_ != Phase::Handling || request_no_ != n) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!answered_elsewhere_) {
        readable_ = true;  // the answering thread hands on
        return;
      }
      answered_elsewhere_ = false;
    }
    after_answer(true);
  }

  // The answer is out: the next request, or the end of the connection.
  void after_answer(bool keep) {
    if (phase_ == Phase::Closed) return;
    if (unread_body_) return linger();
    if (!keep) return close();
    wait_request();
  }

  // What a send from another thread could not take.
  void write_rest(std::string rest, bool keep) {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Writing;
    waiting_since_ = now_ns();  // on a client that does not read
    pending_write_ = std::move(rest);
    expires_after(server_->limits.write_deadline);
    net::async_write(socket_, net::buffer(pending_write_), [self = shared_from_this(), keep](beast::error_code ec, size_t) {
      self->deadline_ = 0;
      if (ec) return self->close();
      self->after_answer(keep);
    });
  }

  // A body left unread: closing now would reset the connection and the
  // client could lose the answer. Stop sending, then read and drop what
  // comes for a short while (or until pushed out).
  void linger() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Lingering;
    if (waiting_since_ == 0) waiting_since_ = now_ns();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    expires_after(server_->limits.linger);
    drain();
  }

  void drain() {
    socket_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  // Queues `bytes` on the stream (at the front: its head, ahead of the
  // broadcasts that came before it opened).
  void queue(Bytes bytes, bool front = false) {
    if (ending_) return;  // nothing follows the last chunk
    queued_bytes_ += bytes->size();
    server_->backlog_bytes += bytes->size();
    if (front) {
      outbox_.push_front(std::move(bytes));
      if (snapshot_at_ != kNone) ++snapshot_at_;
    } else {
      outbox_.push_back(std::move(bytes));
    }
  }

  // Writes everything queued in one gathered write: the frames themselves,
  // shared with the other streams, not copies.
  void write_stream() {
    if (writing_ || outbox_.empty() || phase_ != Phase::Stream) return;
    std::vector<net::const_buffer> gather;
    gather.reserve(outbox_.size());
    for (Bytes& bytes : outbox_) {
      gather.emplace_back(net::buffer(*bytes));
      sending_.push_back(std::move(bytes));
    }
    sending_bytes_ = queued_bytes_;
    queued_bytes_ = 0;
    outbox_.clear();
    snapshot_at_ = kNone;
    writing_ = true;
    wrote_since_ping_ = true;
    expires_after(server_->limits.write_deadline);
    net::async_write(socket_, gather, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->deadline_ = 0;
      self->server_->backlog_bytes -= self->sending_bytes_;
      self->sending_bytes_ = 0;
      self->sending_.clear();
      if (ec) return self->close();
      if (self->server_->stopping && !self->ending_) return self->end_stream();
      if (self->ending_ && self->outbox_.empty()) return self->close();  // the last chunk is out
      self->write_stream();
    });
  }

  // The server stops: the frames the stream holds are still sent (the last
  // state a page sees is the one the program ended with), then the last
  // chunk; nothing is queued after it, and the stream closes once it is out.
  void end_stream() {
    if (ending_) return;
    queue(last_chunk());
    ending_ = true;
    write_stream();
  }

  // An event stream reads nothing; a read ends when the page goes.
  void watch_for_close() {
    socket_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->watch_for_close();
    });
  }

  void schedule_ping() {
    ping_.expires_after(server_->limits.stream_ping);
    ping_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->phase_ != Phase::Stream) return;
      if (!self->wrote_since_ping_) {
        self->queue(keep_alive_chunk());
        self->write_stream();
      }
      self->wrote_since_ping_ = false;
      self->schedule_ping();
    });
  }

  // First, so that it is destroyed last: the socket and the timer belong to
  // the server's I/O context, which must outlive them whichever thread lets
  // the last hold on a connection go.
  std::shared_ptr<Server::State> server_;
  tcp::socket socket_;
  const int fd_;  // the socket's descriptor, for answers written from other threads
  beast::flat_buffer buffer_;
  HeadBuffer head_;  // buffer_ as a request's head is read into it
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  net::steady_timer ping_;  // an event stream's keep-alive comment
  std::list<std::weak_ptr<Session>>::iterator where_;

  Phase phase_ = Phase::Idle;
  bool admitted_ = false;                  // start() let it in: it counts for pushing out
  bool holds_place_ = false;               // counted in State::places (I/O thread)
  bool gone_ = false;                      // judge_arrived() found the client gone
  bool held_wait_ = false;                 // held: a wait for what it sends is under way
  std::optional<Verdict> verdict_;         // a header judged by judge_arrived(), for proceed()
  uint64_t idle_waits_ = 0;                // the waits for a next request begun; the last one counts
  std::atomic<int64_t> idle_since_{0};     // steady-clock ns; 0 while not idle
  std::atomic<int64_t> waiting_since_{0};  // steady-clock ns; 0 unless it waits on its client (see push_rank)
  int64_t handled_since_ = 0;              // when the handler got the request (I/O thread)
  bool trusted_ = false;                   // the judge trusted the last request (I/O thread)
  int64_t new_until_ = 0;                  // until its first header is judged: when its grace ends (I/O thread)
  std::atomic<int64_t> deadline_{0};       // steady-clock ns; 0 for none
  int64_t stream_since_ = 0;               // when it became an event stream (I/O thread)
  size_t reserved_ = 0;                    // of State::body_bytes, while the body is read
  Request request_;                        // the header read, until the body is in
  std::atomic<bool> streaming_flag_{false};
  bool keep_alive_ = false;
  bool unread_body_ = false;
  uint64_t request_no_ = 0;

  // Shared with the thread that answers.
  std::mutex mu_;
  bool closed_ = false;
  uint64_t pending_ = 0;             // the request whose answer is awaited; 0 for none
  bool answered_elsewhere_ = false;  // written by another thread; the I/O thread has not carried on yet
  bool readable_ = false;            // the next request's first byte came before that answer

  // An event stream's frames (I/O thread): queued in `outbox_`, then held
  // in `sending_` while they are written.
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::deque<Bytes> outbox_;
  size_t snapshot_at_ = kNone;  // where the snapshot in outbox_ is, if any
  size_t queued_bytes_ = 0;
  std::vector<Bytes> sending_;
  size_t sending_bytes_ = 0;
  std::string pending_write_;  // an answer being written
  bool writing_ = false;
  bool ending_ = false;  // the last chunk is queued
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
    if (!answered.exchange(true)) session->on_io([s = session, n = request] { s->abandon(n); });
  }
  std::shared_ptr<Session> session;
  uint64_t request;
  std::atomic<bool> answered{false};
};

void Exchange::respond(Response response) const {
  if (ticket_->answered.exchange(true)) return;
  ticket_->session->answer(ticket_->request, response);
}

void Exchange::open_stream(Response head, const std::function<std::string()>& first,
                           std::function<void()> on_close) const {
  if (ticket_->answered.exchange(true)) return;
  // From now on broadcasts queue up behind the first frame, which is made
  // only now: a change made meanwhile is in it or follows it.
  ticket_->session->mark_streaming();
  auto go = [s = ticket_->session, n = ticket_->request, h = std::move(head), f = first(),
             c = std::move(on_close)]() mutable { s->open_stream(n, std::move(h), std::move(f), std::move(c)); };
  if (ticket_->session->in_io_thread()) return go();
  ticket_->session->on_io(std::move(go));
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

std::shared_ptr<Session> Server::State::first_to_make_way(PushRank::Tier from, PushRank::Tier up_to,
                                                          bool body_readers) const {
  // Copies are released outside the lock: the last reference to a session
  // takes the lock in its destructor.
  const int64_t now = now_ns();
  std::shared_ptr<Session> victim;
  std::optional<PushRank> first;
  for (auto& s : open_sessions()) {
    if (body_readers && s->reserved_ == 0) continue;
    const auto rank = s->push_rank(now);
    if (!rank || rank->tier < from || rank->tier > up_to || (first && !(*rank < *first))) continue;
    first = rank;
    victim = std::move(s);
  }
  return victim;
}

std::shared_ptr<Session> Server::State::choose_to_make_way(PushRank::Tier up_to) {
  while (auto victim = first_to_make_way(PushRank::Tier::Untrusted, up_to, false)) {
    if (!victim->judge_arrived()) return victim;
    // Judged now, it may rank otherwise: carry on with it, choose again.
    victim->on_io([victim] { victim->proceed(); });
  }
  return nullptr;
}

Server::State::Admission Server::State::admit(Session& newcomer) {
  using Tier = PushRank::Tier;
  if (places <= limits.max_connections) return Admission::In;  // the newcomer counted
  newcomer.judge_arrived();  // what it sent while it waited
  auto push_out = [](const std::shared_ptr<Session>& victim) {
    // At once: what it holds (a body's share among them) is free for the newcomer.
    victim->close();
    return Admission::In;
  };
  if (newcomer.trusted_) {
    auto victim = choose_to_make_way(Tier::New);
    return victim ? push_out(victim) : Admission::Refused;
  }
  if (newcomer.gone_ && newcomer.new_until_ != 0) return Admission::Refused;  // nothing more comes
  if (auto victim = choose_to_make_way(Tier::Untrusted)) return push_out(victim);
  // A new connection may be a call whose header is on its way: only a
  // trusted newcomer pushes it out within its grace.
  if (auto first_new = first_to_make_way(Tier::New, Tier::New, false)) {
    hold_until = first_new->new_until_;
    return Admission::Held;
  }
  // Only trusted ones left: one that sent no whole header yet may be a call
  // too, and takes the place of the one waiting longest.
  if (newcomer.new_until_ != 0) {
    if (auto victim = choose_to_make_way(Tier::Trusted)) return push_out(victim);
  }
  return Admission::Refused;
}

void Server::State::hold(const std::shared_ptr<Session>& newcomer) {
  held = newcomer;
  holding = true;
  hold_timer.expires_at(SteadyTime(std::chrono::nanoseconds(hold_until)));
  hold_timer.async_wait([this](beast::error_code ec) {
    if (!ec) retry_held();
  });
  if (!newcomer->held_wait_) {
    newcomer->held_wait_ = true;
    newcomer->socket_.async_wait(tcp::socket::wait_read, [newcomer](beast::error_code) {
      newcomer->held_wait_ = false;
      if (newcomer->server_->held == newcomer) newcomer->server_->retry_held();
    });
  }
}

void Server::State::retry_held() {
  if (!held || stopping) return;
  auto newcomer = held;
  const Admission admission = newcomer->phase_ == Session::Phase::Closed ? Admission::Refused : admit(*newcomer);
  if (admission == Admission::Held) return hold(newcomer);
  held.reset();
  holding = false;
  hold_timer.cancel();
  if (admission == Admission::In) {
    newcomer->start();
  } else {
    newcomer->close();
  }
  accept(newcomer->server_);
}

void Server::State::end_oldest_stream() {
  Session* oldest = nullptr;
  const auto open = open_sessions();
  for (const auto& s : open) {
    if (s->phase_ == Session::Phase::Stream && (!oldest || s->stream_since_ < oldest->stream_since_)) oldest = s.get();
  }
  if (oldest) oldest->close();
}

bool Server::State::free_body_bytes(size_t need, bool trusted) {
  if (need > limits.max_body_total) return false;
  while (body_bytes + need > limits.max_body_total) {
    auto victim = first_to_make_way(PushRank::Tier::Untrusted,
                                    trusted ? PushRank::Tier::Trusted : PushRank::Tier::Untrusted, true);
    if (!victim) return false;
    victim->close();  // gives its share back at once
  }
  return true;
}

void Server::State::watch(int64_t deadline) {
  if (stopped || (sweep_at != 0 && sweep_at <= deadline)) return;
  sweep_at = deadline;
  sweep.expires_at(SteadyTime(std::chrono::nanoseconds(deadline)));
  sweep.async_wait([this](beast::error_code ec) {
    if (ec) return;  // re-armed earlier, or stopped
    sweep_at = 0;
    run_sweep();
  });
}

void Server::State::run_sweep() {
  const int64_t now = now_ns();
  int64_t next = 0;
  for (const auto& s : open_sessions()) {
    int64_t due = s->due();
    if (due == 0 && s->phase_ == Session::Phase::Handling) {
      // An answer written by another thread starts its idle time: look
      // again within that time.
      due = now + ns(limits.idle);
    }
    if (due == 0) continue;
    if (due <= now) {
      s->close();
      continue;
    }
    if (next == 0 || due < next) next = due;
  }
  if (next != 0) watch(next);
}

bool Server::State::take(const std::shared_ptr<State>& self, tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(std::move(socket), self);
  {
    std::lock_guard<std::mutex> g(mu);
    session->registered(sessions.insert(sessions.end(), session));
    peak = std::max(peak, sessions.size());
  }
  // Judged on what it sent with the connection before anyone makes way.
  session->judge_arrived();
  switch (admit(*session)) {
    case Admission::In:
      session->start();
      return true;
    case Admission::Refused:
      session->close();
      return true;
    case Admission::Held:
      hold(session);
      return false;
  }
  return true;
}

void Server::State::accept(const std::shared_ptr<State>& self) {
  acceptor.async_wait(tcp::acceptor::wait_read, [self](beast::error_code ec) {
    if (ec || self->stopping) return;  // closed
    if (self->take_waiting(self)) self->accept(self);
  });
}

bool Server::State::take_waiting(const std::shared_ptr<State>& self, int burst) {
  // Those waiting are taken a few at a time: one a turn of this thread
  // would leave a call at the end of a long queue waiting for as many
  // turns while busy connections have theirs. accept4 makes each
  // close-on-exec from the start (asio's accept cannot), so no program
  // started meanwhile by another thread holds one.
  for (int taken = 0; taken <= burst; ++taken) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
          return true;  // none left: wait for the next
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          // Interrupted, or one gone (or refused by a firewall) before it
          // was taken: those behind it are there to take at once.
          continue;
        default:
          // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS,
          // ENOMEM): the connection stays in the kernel's queue and every
          // try would fail at once, so trying again now would only spin.
          // The connections open go on. Nothing else is expected of a
          // listening socket; should it come, a pause beats a spin too.
          ++accept_pauses;
          accept_timer.expires_after(limits.accept_pause);
          accept_timer.async_wait([self](beast::error_code timer_ec) {
            if (!timer_ec && !self->stopping) self->accept(self);
          });
          return false;
      }
    }
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    if (!take(self, std::move(socket))) return false;  // accepting goes on once it is let in or refused
  }
  return true;
}

namespace {

// What the connections may take of the process's descriptors: the soft
// limit raised to the hard one (up to kDescriptorCeiling), less
// kOwnDescriptors for the rest of the program (its files, the pipes of the
// programs it runs, the helper's socket, the stand-ins' files). Past the
// limit accept fails and the connections cannot make way for a page's call,
// so the cap is kept within it.
constexpr rlim_t kDescriptorCeiling = 1 << 16;
constexpr rlim_t kOwnDescriptors = 64;
constexpr size_t kFewestConnections = 8;

// How long the answers given when stopping's grace is over have to go out
// (a local client takes them at once; one that does not read loses them).
constexpr std::chrono::milliseconds kLastAnswers{200};

void fit_to_descriptors(Limits& limits) {
  // Raised for this process only: the programs it starts get their usual
  // limit back.
  const auto raised = platform::subprocess::raise_descriptor_limit(kDescriptorCeiling);
  if (!raised) return;
  const rlimit nofile = *raised;
  if (nofile.rlim_cur == RLIM_INFINITY) return;
  const rlim_t left = nofile.rlim_cur > kOwnDescriptors ? nofile.rlim_cur - kOwnDescriptors : 0;
  const size_t most = std::max(kFewestConnections, static_cast<size_t>(std::min<rlim_t>(left, SIZE_MAX)));
  if (most >= limits.max_connections) return;
  limits.max_connections = most;
  // Still fewer streams than connections, so that a call finds a place.
  if (limits.max_streams >= most) limits.max_streams = most / 2;
}

}  // namespace

std::expected<std::unique_ptr<Server>, std::string> Server::bind(uint16_t port, int attempts, Limits limits) {
  fit_to_descriptors(limits);
  auto state = std::make_shared<State>();
  state->limits = limits;
  const auto loopback = net::ip::make_address_v4("127.0.0.1");
  auto try_port = [&](uint16_t p) {
    beast::error_code ec;
    tcp::acceptor& a = state->acceptor;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    a.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    // Without SO_REUSEPORT: a second instance must find the port taken and
    // move on, not share it.
    a.set_option(net::socket_base::reuse_address(true), ec);
    a.bind(tcp::endpoint(loopback, p), ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) a.non_blocking(true, ec);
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

void Server::start(Handler handler, Judge judge) {
  state_->handler = std::move(handler);
  state_->judge = std::move(judge);
  state_->accept(state_);
  state_->thread = std::thread([state = state_.get()] {
    pthread_setname_np(pthread_self(), "http");
    state->ioc.run();
  });
}

uint16_t Server::port() const { return state_->port; }

void Server::State::drain_frames() {
  std::deque<Frame> ready;
  {
    std::lock_guard<std::mutex> g(frames_mu);
    ready.swap(frames);
    drain_posted = false;
  }
  const auto open = open_sessions();
  for (const auto& frame : ready) {
    for (const auto& s : open) {
      if (s->streaming()) s->send_frame(frame);
    }
  }
}

void Server::broadcast(std::string text, FrameKind kind) {
  if (state_->stopped) return;
  State::Frame frame{std::make_shared<const std::string>(chunk(text)), kind == FrameKind::Snapshot};
  {
    std::lock_guard<std::mutex> g(state_->frames_mu);
    state_->frames.push_back(std::move(frame));
    if (state_->drain_posted) return;
    state_->drain_posted = true;
  }
  net::post(state_->ioc, [state = state_] { state->drain_frames(); });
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

size_t Server::streams() const { return state_->streams; }
size_t Server::body_bytes() const { return state_->body_bytes; }
size_t Server::stream_backlog_bytes() const { return state_->backlog_bytes; }
size_t Server::accept_pauses() const { return state_->accept_pauses; }

void Server::stop(std::chrono::milliseconds grace, const std::optional<Response>& unanswered) {
  if (state_->stop_asked.exchange(true)) return;
  if (!state_->thread.joinable()) {
    state_->stopping = true;
    state_->stopped = true;
    return;
  }
  net::post(state_->ioc, [state = state_] {
    // A connection the system has made and this server not taken yet may
    // carry a call sent just now: taken, it is served as the open ones are,
    // not reset with the listening socket.
    const auto all = static_cast<int>(std::min<size_t>(state->limits.max_connections, std::numeric_limits<int>::max()));
    (void)state->take_waiting(state, all);
    // Shut first: a program being started by another thread may hold a copy
    // of the socket until it runs, and the port would take connections
    // meanwhile, only to reset them.
    beast::error_code ignored;
    state->acceptor.cancel(ignored);
    (void)::shutdown(state->acceptor.native_handle(), SHUT_RDWR);
    state->acceptor.close(ignored);
    // Only now do answers close their connections: a client told so makes
    // its next call on a new connection, which must find the port closed
    // rather than be taken by the system and reset.
    state->stopping = true;
    state->accept_timer.cancel();
    state->hold_timer.cancel();
    state->holding = false;
    if (auto held = std::move(state->held)) held->close();
    for (const auto& s : state->open_sessions()) s->on_io([s] { s->stop(); });
  });
  auto drain = [&](std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->drained.wait_for(lock, within, [&] { return state_->sessions.empty(); });
  };
  if (!drain(grace) && unanswered) {
    net::post(state_->ioc, [state = state_, last = *unanswered] {
      for (const auto& s : state->open_sessions()) s->give_up(last);
    });
    (void)drain(kLastAnswers);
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
