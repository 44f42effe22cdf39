// The shell's HTTP transport: an event-driven HTTP/1.1 server on 127.0.0.1.
// It accepts, reads requests under deadlines, writes answers and keeps the
// event streams; it knows nothing of commands, keys or pages (the shell's
// rules, shell_routes.h, decide every answer).
//
// Its socket and every connection's are close-on-exec: a program the
// process starts holds none of them, so the port closes with the server.
//
// One I/O thread ("http") serves every connection: a connection or an
// event stream costs no thread, and nobody waits on a thread for an answer.
// The handler runs on the I/O thread and must not block; it answers through
// the Exchange at once or later, from any thread. The answering thread
// writes the answer itself, in one send, so an answer from another thread
// costs the I/O thread no wake-up; only what the socket would not take at
// once is left to the I/O thread. The deadlines below cost a request no
// timer call: one sweep timer watches them all.
//
// A request is judged on its header: the judge (the shell's rules) sees
// method, target and headers before any of the body is read or "100
// Continue" is sent. A refused request is answered at once, its connection
// stops reading requests and closes when the client does, or after
// `linger` (so the answer is not lost to a reset).
//
// What slow, idle or many clients meet:
//   - the whole request header within `header_deadline`, the body within
//     `body_deadline`, otherwise the connection is closed;
//   - a keep-alive connection without a new request for `idle` is closed;
//   - a Transfer-Encoding whose last coding is not "chunked" is answered 400
//     and the connection closes;
//   - a connection's read buffer holds at most `max_header` bytes (16 KiB)
//     of what is not parsed yet. Beast keeps a line there until it ends, so
//     this bounds the header (less its Cookie fields, below), a chunk-size
//     line with its extensions and the
//     trailers alike: a chunk-size line is a few bytes and the pages send
//     neither extensions nor trailers, so the header's bound is ample for
//     them, and a line that never ends stops being read once it fills the
//     buffer (the body is moved out of the buffer as it is read). Such a
//     line is answered 400 "malformed request: chunk size line too long"
//     (or "trailer too long"), a malformed chunk size 400 "malformed
//     request: bad chunk size", a malformed extension (a space after the
//     size included) 400 "malformed request: bad chunk extension", and the
//     connection closes;
//   - a header's Cookie fields are dropped as they arrive (cookie_filter.h):
//     the handler never sees them and they take no room in the buffer. A
//     browser sends a host's cookies to every port of it, so cookies any
//     page on 127.0.0.1 set would otherwise fill the header's bound. They
//     count toward `max_cookie_header` (1 MiB; a browser sends at most about
//     740 KB) instead; a header past it is answered 431 "request header too
//     large", as is one past `max_header` without them;
//   - at most `max_connections` are open. A connection is judged on what it
//     has sent before it can be chosen to make way: what a newcomer sent with
//     the connection is read at accept and its header, when it is all there,
//     judged; one chosen to make way while waiting for its next request has
//     what came meanwhile read the same way, and when that holds a whole
//     header the choice is made again. A newcomer pushes out a connection
//     that is waiting on its client: idle, reading a header or a body
//     (waiting after "100 Continue" included), writing an answer the client
//     does not read, or lingering after a refusal. Connections whose last
//     request the judge did not trust go first, then those it trusted, then
//     new ones (below), each the one waiting longest first; a trusted
//     request the handler still has is never pushed out, nor is an event
//     stream. Only a trusted newcomer pushes out a trusted or a new
//     connection; an untrusted one (or one refused) pushes out only
//     untrusted ones, and one that has sent no whole header yet also, when
//     only trusted ones could make way, the trusted one waiting longest (it
//     may be a call whose header is on its way);
//   - a connection that has sent no whole header yet is new for its first
//     `first_header_grace` (100 ms; a local client's header comes within a
//     millisecond of its connection), then counts as untrusted: sending
//     nothing earns no place before the trusted. A newcomer not trusted that
//     finds only new connections to push out is held, and no further
//     connection accepted, until the grace of the oldest ends, a connection
//     ends or is judged, or the newcomer sends something; it is closed when
//     no connection can make way for it. So whatever clients without trust
//     do, a connection is pushed out before its header is read only when
//     the header comes later than its grace; while they crowd, newcomers
//     wait in the kernel's accept queue. That queue is emptied up to 33
//     connections a turn of the I/O thread, so a call behind a crowd waits
//     a few turns, not one for each connection ahead of it; a connection
//     that is closed frees its place at once;
//   - at most `max_streams` event streams (fewer than the connections): a
//     new one ends the oldest;
//   - an event stream holds at most `stream_backlog` bytes (256 KiB) of
//     frames it has not sent; a frame that would take it past that closes
//     it (a reader that far behind, after the socket buffers, is not
//     reading; the page's EventSource connects again and gets the state
//     afresh). A frame larger than the bound alone is still sent to a
//     stream that holds nothing. 128 streams that never read hold at most
//     32 MiB together however many frames flow; a broadcast frame is one
//     buffer that every stream shares, so streams behind on the same frames
//     hold them once (the bound counts them per stream). A state snapshot
//     (FrameKind::Snapshot) makes an unsent older one stale: the older one
//     is dropped and the newer one queued at the end, the other frames keep
//     their order;
//   - the connections fit within the process's descriptors: bind raises
//     the soft limit on open files to the hard one (at most 65536) and
//     lowers `max_connections` to that limit less 64 for the rest of the
//     program (at least 8; `max_streams` then to half of it when it was
//     not fewer), so that connections alone never leave accept without a
//     descriptor and a newcomer can always be accepted to make way as
//     above;
//   - out of descriptors all the same (the system's, or the rest of the
//     program's), a connection cannot be accepted: accepting pauses for
//     `accept_pause` (100 ms), the connections already open are served
//     meanwhile, and the one waiting is taken when a descriptor is free
//     again. Only running out (EMFILE, ENFILE, ENOBUFS, ENOMEM) pauses; a
//     connection gone before it was taken, or an interrupted call, is
//     followed at once by the next;
//   - a body over `max_body`, or any body of a request whose route takes
//     none, is not read: the handler sees body_too_large and the connection
//     closes after the answer;
//   - the bodies being read hold at most `max_body_total` bytes together
//     (a body reserves its length as its header arrives, a chunked one
//     `max_body`). A body that would pass it closes the connections reading
//     a body that make way first, as above (an untrusted request only
//     untrusted ones); when they cannot, it is answered 503 "too many
//     request bodies at once" and its connection closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target up to "?"
  std::string query;   // after "?", undecoded; "" when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_too_large = false;  // over Limits::max_body; `body` is empty

  // The first header of that name (case-insensitive); "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The query parameter `name`, percent-decoded; nullopt when absent.
  std::optional<std::string> param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type and Content-Length
};

struct Limits {
  size_t max_body = 1 << 20;
  size_t max_body_total = 16 << 20;
  size_t max_header = 16 * 1024;
  // Bytes of Cookie fields a request's head may carry. They are dropped as
  // they arrive (nothing here reads a cookie) and hold no memory; a browser
  // sends at most about 740 KB (180 cookies of 4 KiB for a host).
  size_t max_cookie_header = 1 << 20;
  std::chrono::milliseconds header_deadline{10'000};
  std::chrono::milliseconds body_deadline{30'000};
  std::chrono::milliseconds write_deadline{30'000};
  std::chrono::milliseconds idle{60'000};
  size_t max_connections = 512;
  std::chrono::milliseconds first_header_grace{100};  // a new connection's, before it counts as untrusted
  size_t max_streams = 128;
  std::chrono::milliseconds linger{1'000};  // after a refusal, for the client to take the answer and close
  std::chrono::milliseconds stream_ping{15'000};  // a comment line on a quiet event stream
  // Bytes of frames a stream may hold unsent; past it the stream closes. A
  // page reads its stream as frames come, so a backlog builds only once the
  // socket buffers are full as well: 256 KiB more (over a hundred state
  // frames of about 2 KB, thousands of brightness or volume events) is
  // behind any page that reads, and keeps 128 streams within 32 MiB.
  size_t stream_backlog = 256 << 10;
  std::chrono::milliseconds accept_pause{100};  // out of descriptors, before the next accept
};

// What a broadcast frame is to an event stream that has not sent it yet.
enum class FrameKind {
  Event,     // kept and sent in order
  Snapshot,  // the whole of a state: a newer Snapshot replaces an unsent older one
};

// The answer channel of one request. Copies share it; the first answer
// counts, later ones are ignored. Dropping every copy unanswered closes the
// connection.
class Exchange {
 public:
  struct Ticket;
  explicit Exchange(std::shared_ptr<Ticket> ticket) : ticket_(std::move(ticket)) {}

  void respond(Response response) const;
  // Turns the connection into an event stream (text/event-stream): `head`
  // gives the extra headers, the frame `first` makes is written at once,
  // every broadcast made from the moment it is called follows.
  // `on_close` runs on the I/O thread when the stream ends.
  void open_stream(Response head, const std::function<std::string()>& first, std::function<void()> on_close) const;

 private:
  std::shared_ptr<Ticket> ticket_;
};

using Handler = std::function<void(Request request, Exchange exchange)>;

// What the judge decides from a request's header (Request::body empty).
struct Verdict {
  std::optional<Response> refusal;  // answered at once; the connection closes
  bool trusted = false;             // makes way for a newcomer only after every untrusted one
  bool takes_body = false;          // the route reads a body; otherwise any body counts as too large
};
using Judge = std::function<Verdict(const Request& head)>;

class Server {
 public:
  // Binds 127.0.0.1:`port`, else the next `attempts - 1` ports; port 0:
  // any free port. Error text when none is free.
  static std::expected<std::unique_ptr<Server>, std::string> bind(uint16_t port, int attempts, Limits limits);
  ~Server();  // stop()

  // Starts the I/O thread; `judge` sees every request header (none: every
  // request is trusted and may have a body), `handler` every request the
  // judge lets through. Both run on the I/O thread.
  void start(Handler handler, Judge judge = {});
  uint16_t port() const;

  // Sends `frame` (a ready-made Server-Sent Events frame) to every open
  // event stream, in the order of the calls, whichever thread makes them.
  // A Snapshot takes the place of an older Snapshot a stream has not begun
  // to send: that one is dropped, this one follows the frames before it.
  void broadcast(std::string frame, FrameKind kind = FrameKind::Event);
  // Runs `fn` on the I/O thread after `delay`.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Open connections, event streams included.
  size_t connections() const;
  // Open event streams.
  size_t streams() const;
  // What the bodies being read hold (see max_body_total).
  size_t body_bytes() const;
  // What the event streams hold of frames not sent yet, together (each
  // counts every frame it holds, shared or not; see stream_backlog).
  size_t stream_backlog_bytes() const;
  // How many times accepting failed for want of a descriptor and paused.
  size_t accept_pauses() const;

  // Stops accepting, ends the event streams (each sends the frames it holds
  // first) and closes the connections waiting for a request, then lets the
  // requests in flight be answered, for at most `grace`: one being read is
  // read on and handed to the handler, one with the handler gets its
  // answer, an answer is written;
  // each connection closes after its answer ("Connection: close"). So is a
  // request that has begun to arrive on a connection kept alive (its client
  // may send it at any moment before it learns the server is going). A
  // request the handler has not answered when the grace is over is answered
  // `unanswered`, if given (else its connection just closes). Then ends the
  // I/O thread. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000),
            const std::optional<Response>& unanswered = std::nullopt);

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// An event-stream frame: "event: NAME" then one "data:" line per line of
// `data`, then a blank line.
std::string sse_frame(std::string_view event, std::string_view data);

}  // namespace platform::http
