/*
 * Each client connection is taken by a relay thread, which reads up to the blank line, stores the
 * parsed head under its upstream socket's local port, and then forwards every byte to a
 * cpp-httplib server on a second loopback port. The httplib handler looks up that head by the
 * remote port it sees, records the request, picks a route by method and path, and shapes the reply
 * with delays, chunking or a short body. Heads, routes, recorded requests, open sockets and relay
 * threads share one mutex. stop() sets the stopping flag and shuts sockets down so that blocked
 * threads wake before they are joined. SilentServer, StalledListener, refused_url and ScopedEnv
 * give other connection outcomes and a restorable environment variable.
 */
#include "support/fake_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

// The FakeServer is a cpp-httplib server behind a small relay of our own. The relay accepts the
// client's connection, keeps a copy of the raw request head (cpp-httplib keeps headers sorted by
// name, and tests need them in the order sent) and then passes the bytes both ways unchanged.

namespace ost::test {

namespace {

// Lengths are compared first, so "Content-Type" never matches "Content-Type2"; the bytes are then
// compared after tolower. Header lookup and the Content-Type split in serve() both use this.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A trailing '\r' is stripped as well as blanks, so "  text/plain \r" becomes "text/plain".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
int listen_loopback(int backlog, int* port) {
  // Port 0 lets the kernel pick a free port, and getsockname reads it back. On a bind or listen
  // failure the socket is closed before the throw.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// The relay keys heads by this port. For the same connection, httplib reports it as the request's
// remote_port.
int local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// send may write less than asked, so this loops. MSG_NOSIGNAL turns a write to a closed peer into
// an error return instead of SIGPIPE. A zero or negative send returns false.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct Head {
  std::string method, target;
  Headers headers;
};

// The request line is split at its first and last space, so "GET /a?b=1 HTTP/1.1" gives method
// "GET" and target "/a?b=1". With fewer than two spaces, both stay empty. Header lines follow
// until an empty line or the end; lines without ':' are skipped. The relay passes the head through
// its last header's CRLF, so the final find returns npos, the substring is empty and the loop
// stops.
Head parse_head(std::string_view raw) {
  Head h;
  std::size_t eol = raw.find("\r\n");
  std::string_view line = raw.substr(0, eol);
  std::size_t s1 = line.find(' ');
  std::size_t s2 = line.rfind(' ');
  if (s1 != std::string_view::npos && s2 > s1) {
    h.method = line.substr(0, s1);
    h.target = line.substr(s1 + 1, s2 - s1 - 1);
  }
  while (eol != std::string_view::npos) {
    std::size_t start = eol + 2;
    eol = raw.find("\r\n", start);
    std::string_view l = raw.substr(start, eol == std::string_view::npos ? raw.npos : eol - start);
    if (l.empty()) break;
    if (auto c = l.find(':'); c != std::string_view::npos)
      h.headers.emplace_back(std::string(l.substr(0, c)), std::string(trim(l.substr(c + 1))));
  }
  return h;
}

}  // namespace

// Only the first match is returned; later headers of the same name are not seen.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

Reply Reply::json(const nlohmann::json& body, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  return r;
}

Reply Reply::text(std::string body, std::string content_type, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

// Two listeners: httplib on inner_port, and the relay on port, which is the one url() hands out.
struct FakeServer::Impl {
  httplib::Server http;
  int inner_port = 0;
  std::thread http_thread;

  int listen_fd = -1;
  int port = 0;
  std::thread accept_thread;

  mutable std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  std::map<int, Head> heads;  // by the relay's local port towards the inner server
  std::vector<std::thread> relays;
  // These are the sockets each live relay holds. stop() shuts them down so that their blocked recv
  // or poll returns.
  std::vector<int> open_fds;
  // Keyed by the exact (method, path) pair. Registering the same pair again replaces the handler.
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> requests;

  // Waits d, or less when the server stops. True when the wait ran out (not stopped).
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  void start() {
    // One handler is registered for every method and any path. This way an unrouted request is
    // still recorded and answered with 404 by serve().
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    http.Get(".*", handler);
    http.Post(".*", handler);
    http.Put(".*", handler);
    http.Patch(".*", handler);
    http.Delete(".*", handler);
    http.Options(".*", handler);
    // A result of zero or less means the bind failed.
    inner_port = http.bind_to_any_port("127.0.0.1");
    if (inner_port <= 0) throw std::runtime_error("cannot bind the inner server");
    http_thread = std::thread([this] { http.listen_after_bind(); });
    // A stop() that comes before the inner server runs would be lost, and its thread never end.
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    listen_fd = listen_loopback(64, &port);
    accept_thread = std::thread([this] { accept_loop(); });
  }

  // Relay sockets are shut down under the lock, so a relay that registers its upstream afterwards
  // sees stopping. Shutting down listen_fd wakes accept4. The accept thread is joined before
  // relays are swapped out, so no relay thread can be added after the swap. The relay threads are
  // joined outside the lock because each one takes it in forget().
  void stop() {
    {
      std::lock_guard lock(m);
      stopping = true;
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    ::shutdown(listen_fd, SHUT_RDWR);
    accept_thread.join();
    ::close(listen_fd);
    http.stop();
    http_thread.join();
    std::vector<std::thread> rs;
    {
      std::lock_guard lock(m);
      rs.swap(relays);
    }
    for (auto& t : rs) t.join();
  }

  // stopping is checked under the same lock that registers the new socket, so stop() either shuts
  // the socket down or the loop sees stopping and closes it. A failed accept is retried.
  void accept_loop() {
    for (;;) {
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(m);
      if (stopping) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) continue;
      open_fds.push_back(c);
      relays.emplace_back([this, c] { relay(c); });
    }
  }

  // The fd is removed before the caller closes it. Otherwise stop() could shut down a descriptor
  // number that has since been reused.
  void forget(int fd) {
    std::lock_guard lock(m);
    open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
  }

  // If stop() began before the upstream socket was registered, ok turns false and nothing is
  // forwarded. Any body bytes that arrived along with the head stay in buf and are sent on with
  // it.
  void relay(int client) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(inner_port));
    bool ok = up >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
      std::lock_guard lock(m);
      open_fds.push_back(up);
      ok = !stopping;
    }
    // The request head first, kept for the handler.
    std::string buf;
    char chunk[65536];
    while (ok && buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    if (ok) {
      {
        std::lock_guard lock(m);
        // The head is stored before the request bytes reach httplib, so serve() finds it. The cut
        // keeps the final header's CRLF and drops the blank line.
        heads[local_port(up)] = parse_head(buf.substr(0, buf.find("\r\n\r\n") + 2));
      }
      ok = write_all(up, buf.data(), buf.size());
    }
    // Then everything, both ways, until one side closes.
    while (ok) {
      // Whichever side is readable is drained into the other; fds[1 - i] is the opposite socket. A
      // recv of zero or less, or a failed write, ends the relay.
      pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2 && ok; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
        ok = n > 0 && write_all(fds[1 - i].fd, chunk, static_cast<std::size_t>(n));
      }
    }
    forget(client);
    ::close(client);
    if (up >= 0) {
      forget(up);
      ::close(up);
    }
  }

  // The stored head is consumed by the first request on a connection. Later requests on that
  // connection take the fallback branch. The handler is copied under the lock and run outside it,
  // so it may call requests() without deadlocking.
  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    Handler handler;
    {
      std::lock_guard lock(m);
      if (auto it = heads.find(req.remote_port); it != heads.end()) {
        r.target = it->second.target;
        r.headers = std::move(it->second.headers);
        heads.erase(it);
      } else {
        // A second request on a kept-alive connection: the order of its headers is lost.
        r.target = req.path;
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
      }
      requests.push_back(r);
      if (auto it = routes.find({r.method, r.path}); it != routes.end()) handler = it->second;
    }
    // Unrouted requests get an empty-bodied 404.
    Reply reply = handler ? handler(r) : Reply{.status = 404};
    // If stop() interrupts this wait, serve returns without filling in the response.
    if (reply.before_headers.count() > 0 && !pause(reply.before_headers)) return;

    res.status = reply.status;
    std::string content_type;
    for (const auto& [k, v] : reply.headers) {
      if (iequals(k, "Content-Type"))
        content_type = v;
      else
        res.set_header(k.c_str(), v);
    }
    // The body is shared so that the provider lambdas, which outlive this call, keep it alive.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // An empty body always takes the plain path, even when chunked, cut_at or pause is set.
    bool streamed = reply.chunked || reply.cut_at || reply.pause.count() > 0;
    if (!streamed || body->empty()) {
      res.set_content(*body, content_type.c_str());
    } else {
      // Both limits are clamped. With a 100-byte body, cut_at 40 and pause_at 60: end is 40 and
      // pause_at is 40, so all 40 bytes go out, then the pause, then nothing, then a false return.
      std::size_t end = reply.cut_at ? std::min(*reply.cut_at, body->size()) : body->size();
      std::size_t pause_at = std::min(reply.pause_at, end);
      auto pause_for = reply.pause;
      bool cut = reply.cut_at.has_value();
      bool chunked = reply.chunked;
      // Writes go out in 64 KiB pieces. The lambda returns false when the sink refuses, when
      // stop() cuts the pause short, or when cut is set.
      auto write = [this, body, end, pause_at, pause_for, cut, chunked](httplib::DataSink& sink) {
        auto put = [&](std::size_t from, std::size_t to) {
          for (std::size_t at = from; at < to; at += 65536)
            if (!sink.write(body->data() + at, std::min<std::size_t>(65536, to - at))) return false;
          return true;
        };
        if (!put(0, pause_at)) return false;
        if (pause_for.count() > 0 && !pause(pause_for)) return false;
        if (!put(pause_at, end)) return false;
        if (cut) return false;  // closes the connection short of the promised length
        if (chunked) sink.done();
        return true;
      };
      // The chunked provider sends no length. The other provider promises body->size(), so a cut
      // delivers fewer bytes than promised. Both ignore the offset arguments and send everything
      // in one call.
      if (chunked)
        res.set_chunked_content_provider(
            content_type, [write](std::size_t, httplib::DataSink& sink) { return write(sink); });
      else
        res.set_content_provider(
            body->size(), content_type,
            [write](std::size_t, std::size_t, httplib::DataSink& sink) { return write(sink); });
    }
  }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }
FakeServer::~FakeServer() { impl_->stop(); }

void FakeServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeServer::on(std::string method, std::string path, Reply reply) {
  // The Reply is captured by value, and each request gets a fresh copy.
  on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeServer::port() const { return impl_->port; }

// A copy is returned, so callers can read it while the server keeps recording.
std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

struct SilentServer::Impl {
  int listen_fd = -1;
  int port = 0;
  int wake[2] = {-1, -1};
  std::atomic<int> accepted{0};
  std::thread thread;

  void run() {
    std::vector<int> clients;
    for (;;) {
      // The poll set is rebuilt each round because clients changes. The wake pipe comes first so
      // the destructor's byte ends the loop before any accept or read.
      std::vector<pollfd> fds = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents) {
        int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          clients.push_back(c);
          ++accepted;
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        // Incoming data is read and thrown away. A client is closed and dropped once recv returns
        // zero or an error.
        if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
          ::close(fds[i].fd);
          clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
        }
      }
    }
    for (int c : clients) ::close(c);
  }
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  impl_->listen_fd = listen_loopback(64, &impl_->port);
  // The pipe is created before the thread starts, since run() polls wake[0] from its first round.
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  impl_->thread = std::thread([this] { impl_->run(); });
}

SilentServer::~SilentServer() {
  // One byte on the pipe ends run(). The thread is joined before the listener and pipe are closed.
  char x = 0;
  (void)!::write(impl_->wake[1], &x, 1);
  impl_->thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::string SilentServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int SilentServer::accepted() const { return impl_->accepted; }

// The listener uses backlog 0. The filler sockets are non-blocking so their connects do not wait,
// and the sleep gives their handshakes time to settle.
StalledListener::StalledListener() {
  fd_ = listen_loopback(0, &port_);
  // Fill the accept queue; the kernel then drops further connection requests unanswered.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

StalledListener::~StalledListener() {
  for (int c : fillers_) ::close(c);
  ::close(fd_);
}

std::string StalledListener::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Binding takes a free ephemeral port, and closing releases it, so nothing listens there
// afterwards.
std::string refused_url() {
  int port = 0;
  int fd = listen_loopback(1, &port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied into old_ because setenv may invalidate the pointer that getenv
  // returned.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// The variable is restored to its earlier value, or unset if it had none.
ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace ost::test
