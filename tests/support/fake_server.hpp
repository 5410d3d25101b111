#pragma once
// Real HTTP servers on ephemeral loopback ports for tests of the clients of outside services.
//
//   ost::test::FakeServer server;
//   server.on("POST", "/embed_batch", ost::test::Reply::json({{"embeddings", {{1.0, 2.0}}}}));
//   ost::test::ScopedEnv env("OSTRELLE_EMBED_URL", server.url());
//   ... run the client ...
//   auto seen = server.requests();   // method, target, headers in order, body bytes
//
// A route answers every request of its method and path (the query is not part of the path);
// any other request gets 404. Every request is recorded, routed or not.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ost::test {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: path and query, or an absolute URL via a proxy
  std::string path;    // without the query
  Headers headers;     // in the order received, names as sent
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
  nlohmann::json json() const;  // the body parsed; throws when it is not JSON
};

// A scripted reply.
struct Reply {
  int status = 200;
  // Reply headers; a Content-Type here is the reply's media type. Without one the reply carries
  // an empty Content-Type (the underlying server would otherwise send "text/plain").
  Headers headers{};
  std::string body{};
  // Wait before sending the status line and headers.
  std::chrono::milliseconds before_headers{0};
  // Send the first pause_at bytes of the body, then wait this long before the rest.
  std::size_t pause_at = 0;
  std::chrono::milliseconds pause{0};
  // Close the connection after this many body bytes although Content-Length promises more.
  std::optional<std::size_t> cut_at{};
  // Send the body in chunked encoding, without Content-Length.
  bool chunked = false;

  static Reply json(const nlohmann::json& body, int status = 200);
  static Reply text(std::string body, std::string content_type = "text/plain; charset=utf-8",
                    int status = 200);
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, Reply reply);

  // "http://127.0.0.1:{port}", no final slash.
  std::string url() const;
  int port() const;
  std::vector<RecordedRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Accepts connections, reads what arrives and never answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url() const;
  int accepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A listener whose accept queue is full, so that a new connection attempt hangs in connecting.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A loopback URL where nothing listens (connections are refused).
std::string refused_url();

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace ost::test
