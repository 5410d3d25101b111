/*
 * Sends one HTTP request through libcurl's multi interface and returns a Response whose Transfer
 * owns every libcurl handle and buffer of that request. send checks the caller's headers, sets up
 * the easy handle, then has pump drive the transfer until on_header has seen the end of the final
 * reply's headers, so status and headers are known before any body is read. read_body drives the
 * same transfer to its end, with on_body collecting at most kMaxBody bytes, then stores the
 * outcome and frees the easy handle. The headers deadline is set in send; the body deadline starts
 * in on_header when the final headers end.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "common/utf8.hpp"

namespace ost::http {

namespace {

using Clock = std::chrono::steady_clock;

// The three timeout texts a caller can match on.
const char* const kTimeoutConnect = "timeout: connect";
const char* const kTimeoutBody = "timeout: receive body";
const char* const kTimeoutHeaders = "timeout: headers";

// curl_global_init runs once per process, from whichever thread sends first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII-only lower-casing; bytes outside A-Z pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Leading spaces and tabs are dropped; trailing CR and LF go too, since libcurl hands header lines
// over with their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The characters an HTTP header name may hold: digits, ASCII letters (c | 0x20 folds upper case
// onto lower) and the listed symbols.
bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A name must be non-empty and made only of token characters; a value may hold any byte but DEL
// and control characters other than tab, so a CR or LF cannot split one header into two.
std::optional<std::string> check_header(const Header& h) {
  if (h.first.empty() || !std::all_of(h.first.begin(), h.first.end(), [](char c) {
        return token_char(static_cast<unsigned char>(c));
      }))
    return std::string("invalid header name");
  for (char ch : h.second) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return fmt::format("invalid header value for {}", h.first);  // never echo the value
  }
  return std::nullopt;
}

}  // namespace

// Everything of one request, at a fixed heap address because libcurl keeps pointers into it (error
// buffer, callback data, request body, header list) for the whole transfer.
struct Response::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* request_headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string request_body;
  Limits limits;

  int status = 0;
  Headers headers;
  bool headers_done = false;
  // headers_deadline bounds everything up to the end of the headers; body_deadline bounds the
  // body, counted from then.
  std::optional<Clock::time_point> headers_deadline;
  std::optional<Clock::time_point> body_deadline;

  std::string body;
  bool too_large = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // Set by the first read_body and returned by every later one.
  std::optional<std::expected<std::string, std::string>> read_result;

  ~Transfer() {
    // The easy handle leaves the multi handle before either is cleaned up; once read_body has
    // freed the easy handle and set it to null, the first two steps are skipped.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (request_headers) curl_slist_free_all(request_headers);
  }

  // libcurl's text for a failed transfer.
  std::string curl_error() const {
    if (error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(result);
  }

  // libcurl calls this once per header line, status lines and the blank closing line included;
  // returning size * n tells it the line was taken, and any other count would abort the transfer.
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (t->headers_done) return size * n;  // trailers of a chunked body are not kept
    if (line.starts_with("HTTP/")) {
      // A new reply begins (after an interim 1xx reply, the final one).
      t->headers.clear();
    } else if (trim(line).empty()) {
      // A blank line ends a header block, but only a final status (200 and up) ends the wait;
      // after a 100 Continue block more headers follow. The body limit starts counting here.
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {  // an interim 1xx reply is followed by the final one
        t->status = static_cast<int>(code);
        t->headers_done = true;
        if (t->limits.receive_body) t->body_deadline = Clock::now() + *t->limits.receive_body;
      }
    } else if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
      // A line starting with a space or tab continues the previous header's value, joined with one
      // space.
      t->headers.back().second += ' ';
      t->headers.back().second += trim(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // Name and value are split at the first colon and trimmed; a line with no colon is dropped.
      t->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  // With 10 MiB minus 100 bytes held, a 200-byte chunk is refused whole; returning 0 makes libcurl
  // end the transfer with a write error, which read_body reports as the size failure instead.
  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * n;
    if (t->body.size() + bytes > kMaxBody) {
      t->too_large = true;
      return 0;  // stops the transfer
    }
    t->body.append(data, bytes);
    return bytes;
  }

  // Drives the transfer until the headers are in (headers_only) or it has ended. Returns an
  // error text only for a failure of the driving itself or an expired body limit.
  std::optional<std::string> pump(bool headers_only) {
    for (;;) {
      int running = 0;
      // Lets libcurl move the transfer along as far as it can without blocking.
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
        return curl_multi_strerror(mc);
      int queued = 0;
      // A finished transfer is noticed only through its DONE message, which carries the final
      // result code.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done || (headers_only && headers_done)) return std::nullopt;
      int wait_ms = 1000;
      // The deadline of the current phase applies; without one the wait is capped at one second.
      const auto& deadline = headers_done ? body_deadline : headers_deadline;
      if (deadline) {
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return headers_done ? kTimeoutBody : kTimeoutHeaders;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // Time left is rounded up so a wait never ends before the deadline: 250.3 ms left waits
        // 251 ms, 5 s left still waits 1000 ms.
        wait_ms = static_cast<int>(std::min<long long>(ms, wait_ms));
      }
      // Sleeps until a socket has activity or the wait runs out, then loops back to perform.
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK)
        return curl_multi_strerror(mc);
    }
  }
};

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return t_->status; }
const Headers& Response::headers() const { return t_->headers; }

// A linear scan in arrival order, so a repeated header gives its first value.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : t_->headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string Response::media_type() const {
  auto value = header("Content-Type");
  if (!value) return {};
  std::string_view v = *value;
  // Parameters after ';' and surrounding blanks go: "Text/HTML ; charset=utf-8" gives "text/html".
  v = trim(v.substr(0, v.find(';')));
  std::string out(v);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::expected<std::string, std::string> Response::read_body() {
  // Only the first call drives the transfer; the outcome is stored and later calls return a copy
  // of it.
  if (!t_->read_result) {
    auto fail = [&](std::string e) { t_->read_result = std::unexpected(std::move(e)); };
    if (auto err = t_->pump(false)) {
      fail(*err);
    } else if (t_->too_large) {
      fail(fmt::format("reply body larger than {} bytes", kMaxBody));
    } else if (t_->result != CURLE_OK) {
      fail(t_->curl_error());
    } else {
      // The collected body is moved into the stored result, leaving body empty.
      t_->read_result = std::move(t_->body);
    }
    // The transfer has ended either way; let its connection go now.
    curl_multi_remove_handle(t_->multi, t_->easy);
    curl_easy_cleanup(t_->easy);
    t_->easy = nullptr;
  }
  return *t_->read_result;
}

std::expected<Response, std::string> send(const Request& request) {
  // Headers are checked first, so a refused header fails before any libcurl handle exists.
  for (const auto& h : request.headers)
    if (auto err = check_header(h)) return std::unexpected(*err);
  global_init();

  auto t = std::make_unique<Response::Transfer>();
  t->limits = request.limits;
  // The body is kept in Transfer because CURLOPT_POSTFIELDS only points at the bytes, which must
  // stay alive until the transfer ends.
  t->request_body = request.body;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return std::unexpected("cannot create an HTTP client");
  CURL* e = t->easy;

  // The error buffer lives in Transfer so it outlives every libcurl call of this transfer.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when requests run on
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Only http and https URLs are accepted.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
    return std::unexpected(t->curl_error());
  // Without a limit, connecting runs until the system gives up (libcurl's own default would be
  // 300 seconds; the largest value it takes is as good as none).
  long connect_ms = request.limits.connect
                        ? std::max<long>(1, static_cast<long>(request.limits.connect->count()))
                        : static_cast<long>(INT_MAX);
  // A limit below 1 ms is raised to 1, because a value of 0 would give libcurl's default instead.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);

  // A POST always sends a body, even an empty one; other methods send one only when it is
  // non-empty.
  bool has_body = !request.body.empty() || request.method == "POST";
  // A plain GET uses HTTPGET; a GET with a body takes the last branch, where the body is posted
  // and CUSTOMREQUEST keeps the method name GET.
  if (request.method == "GET" && !has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // HEAD asks for no reply body; a request body given with it is not sent.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (has_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t->request_body.size()));
    }
    // Posting fields already makes the method POST; other methods, such as PUT or a GET with a
    // body, are named explicitly.
    if (request.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Records whether the caller set Content-Type, so the suppression below leaves theirs alone.
  bool own_content_type = false;
  auto add = [&](const std::string& line) {
    t->request_headers = curl_slist_append(t->request_headers, line.c_str());
  };
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Content-Type")) own_content_type = true;
    if (value.empty()) {
      if (!iequals(name, "Authorization")) add(name + ";");  // "Name;" sends an empty header
    } else {
      add(name + ": " + value);
    }
  }
  // Remove libcurl's own additions: its form Content-Type for bodies and "Expect: 100-continue".
  if (has_body && !own_content_type) add("Content-Type:");
  add("Expect:");
  // The header list stays owned by Transfer and is freed in its destructor, after the transfer.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->request_headers);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
  // t.get() stays valid after t moves into the Response, since only the pointer moves, not the
  // Transfer.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  // With a proxy tunnel, the proxy's own reply is not the service's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // The headers limit counts from here, just before the transfer starts.
  if (request.limits.headers) t->headers_deadline = Clock::now() + *request.limits.headers;
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
    return std::unexpected("cannot create an HTTP client");
  // pump(true) returns once the final headers are in or the transfer has ended without them.
  if (auto err = t->pump(true)) return std::unexpected(*err);
  if (!t->headers_done) {
    // An operation timeout is reported as a connect timeout only when a connect limit was set;
    // otherwise libcurl's own text is returned.
    if (t->result == CURLE_OPERATION_TIMEDOUT && request.limits.connect)
      return std::unexpected(kTimeoutConnect);
    if (t->result != CURLE_OK) return std::unexpected(t->curl_error());
    return std::unexpected("no reply headers");
  }
  // A 4xx or 5xx status fails the send; returning drops t, whose destructor frees the handles
  // without reading the body.
  if (t->status >= 400 && t->status <= 599)
    return std::unexpected(fmt::format("http status: {}", t->status));
  return Response(std::move(t));
}

std::expected<Response, std::string> get(std::string url, Limits limits, Headers headers) {
  // The body is empty, so send takes its HTTPGET branch.
  return send(Request{.method = "GET",
                      .url = std::move(url),
                      .headers = std::move(headers),
                      .body = {},
                      .limits = limits});
}

std::string compact_json(const nlohmann::json& value) {
  // Indent -1 gives one line with no added spaces; replace writes invalid UTF-8 as U+FFFD instead
  // of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<Response, std::string> post_json(std::string url, const nlohmann::json& body,
                                               Limits limits, Headers headers) {
  // Content-Type is matched case-insensitively, so a caller's "content-type" keeps the default
  // out.
  bool own = std::any_of(headers.begin(), headers.end(),
                         [](const Header& h) { return iequals(h.first, "Content-Type"); });
  if (!own) headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return send(Request{.method = "POST",
                      .url = std::move(url),
                      .headers = std::move(headers),
                      .body = compact_json(body),
                      .limits = limits});
}

std::expected<std::string, std::string> read_text(Response& response) {
  auto body = response.read_body();
  if (!body) return body;
  // A text/ media type turns invalid sequences into U+FFFD; any other type, or none, must already
  // be valid UTF-8.
  if (response.media_type().starts_with("text/")) return lossy_utf8(*body);
  if (!valid_utf8(*body)) return std::unexpected("reply body is not valid UTF-8");
  return body;
}

std::expected<nlohmann::json, std::string> read_json(Response& response) {
  auto body = response.read_body();
  if (!body) return std::unexpected(body.error());
  // Parsing with exceptions off yields a discarded value on bad input, which is checked next.
  auto value = nlohmann::json::parse(*body, nullptr, false);
  if (value.is_discarded()) return std::unexpected("reply body is not valid JSON");
  return value;
}

}  // namespace ost::http
