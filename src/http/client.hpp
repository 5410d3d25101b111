#pragma once
// The HTTP client every outside service goes through. Each request gets a client of its own
// (nothing is shared or reused between requests). A request has two phases:
//
//   send   connects, writes the request and waits for the reply's status line and headers.
//          Fails on a transport error, an expired connect limit ("timeout: connect"), a refused
//          header value, an expired headers limit ("timeout: headers"), or a reply status from
//          400 to 599 ("http status: {}").
//   read   receives the reply body whole (read_body / read_text / read_json), at most
//          kMaxBody bytes. Fails on an expired receive-body limit ("timeout: receive body"), a
//          body over the cap, a cut-off body, or (text and JSON) a body that is not valid UTF-8.
//
// Only the limits the caller sets apply; without a headers limit, the sending of the request and
// the wait for the status line and headers are not bounded at all.
//
//   auto reply = http::post_json(url, body, {.connect = 5s, .receive_body = 120s});
//   if (!reply) return fail(reply.error());
//   auto text = http::read_text(*reply);
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ost::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// The largest reply body a whole-body read accepts: 10 MiB.
inline constexpr std::size_t kMaxBody = 10 * 1024 * 1024;

struct Limits {
  // Connecting (name resolution, TCP and TLS handshakes included). None: wait as long as the
  // system lets a connect attempt run.
  std::optional<std::chrono::milliseconds> connect{};
  // Receiving the whole reply body, counted from the end of the reply headers. None: no limit.
  std::optional<std::chrono::milliseconds> receive_body{};
  // Everything before the body: connecting, sending the request and waiting for the status line
  // and headers, counted from the start of the send ("timeout: headers"). None: no limit, and
  // a server that accepts and never answers holds the send until it closes the connection.
  std::optional<std::chrono::milliseconds> headers{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent in this order, after the client's own (Host, Accept, Content-Length). A header with an
  // empty value is sent empty, except Authorization, which is left out when empty. A value
  // holding a control character other than tab fails the send. Without a Content-Type of the
  // caller's, a body goes without one.
  Headers headers{};
  std::string body{};
  Limits limits{};
};

class Response {
 public:
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> t);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  // The reply headers in the order received.
  const Headers& headers() const;
  // The first header of that name (names compare case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
  // The media type of Content-Type, lower-cased, without parameters ("text/plain"); empty when
  // the reply has none.
  std::string media_type() const;

  // The whole body as bytes. The first read receives it; later reads give the same result.
  std::expected<std::string, std::string> read_body();

 private:
  std::unique_ptr<Transfer> t_;
};

std::expected<Response, std::string> send(const Request& request);

std::expected<Response, std::string> get(std::string url, Limits limits = {}, Headers headers = {});

// POST with the body written as compact JSON (object keys sorted, as nlohmann::json keeps
// them; invalid UTF-8 in strings written as U+FFFD). Content-Type "application/json;
// charset=utf-8" is added after the caller's headers unless they hold a Content-Type.
std::expected<Response, std::string> post_json(std::string url, const nlohmann::json& body,
                                               Limits limits = {}, Headers headers = {});

// The body as text: it must be valid UTF-8, except that with a media type beginning with
// "text/" invalid sequences become U+FFFD.
std::expected<std::string, std::string> read_text(Response& response);
// The body parsed as JSON.
std::expected<nlohmann::json, std::string> read_json(Response& response);

// Compact JSON text as post_json writes it.
std::string compact_json(const nlohmann::json& value);

}  // namespace ost::http
