/*
 * Tests the HTTP client against in-process servers. FakeServer answers scripted Replies and
 * records each request; SilentServer accepts connections and never answers; StalledListener gives
 * a connection that does not get through in time. The cases pin down how send, get and post_json
 * build requests: header order, the empty Authorization, rejected header text, and the JSON body
 * with its Content-Type. They also pin which statuses fail a send, how the body readers cap size
 * and check UTF-8 and JSON, and which phase each of the connect, headers and receive_body limits
 * bounds.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_server.hpp"

namespace ost::http {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;

// 300 ms is short enough for the 5 s body pause below to trip it, and shorter than the 800 ms late
// headers that must still succeed.
const Limits kShort{.connect = 300ms, .receive_body = 300ms};

TEST(HttpClient, GetReturnsStatusHeadersAndBody) {
  FakeServer server;
  // The Content-Type comes in mixed case with a parameter; media_type must return it lowercased
  // without the parameter.
  Reply reply = Reply::text("hello", "Text/Plain; charset=utf-8", 203);
  reply.headers.emplace_back("X-One", "1");
  server.on("GET", "/a", reply);

  auto r = get(server.url() + "/a?q=1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status(), 203);
  // The header is registered as "X-One" and found as "x-one", so lookup ignores case.
  EXPECT_EQ(r->header("x-one"), "1");
  EXPECT_EQ(r->media_type(), "text/plain");
  EXPECT_EQ(read_text(*r), "hello");
  // A second read gives the same result.
  EXPECT_EQ(read_text(*r), "hello");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a?q=1");
  EXPECT_EQ(seen[0].body, "");
}

TEST(HttpClient, StatusFrom400To599FailsTheSend) {
  struct Case {
    int status;
    bool ok;
  };
  // The boundaries on both sides: 399 still succeeds, 400 through 599 fail, and redirects such as
  // 302 count as success.
  for (Case c :
       {Case{200, true}, Case{204, true}, Case{302, true}, Case{399, true}, Case{400, false},
        Case{401, false}, Case{404, false}, Case{500, false}, Case{599, false}}) {
    FakeServer server;
    server.on("GET", "/", Reply::text("body", "text/plain", c.status));
    auto r = get(server.url() + "/");
    EXPECT_EQ(r.has_value(), c.ok) << c.status;
    if (!c.ok) {
      // The status code alone forms the error; the body is not part of the message.
      EXPECT_EQ(r.error(), "http status: " + std::to_string(c.status));
    }
  }
}

TEST(HttpClient, ErrorStatusDoesNotWaitForTheBody) {
  FakeServer server;
  Reply reply = Reply::text(std::string(100, 'x'), "text/plain", 500);
  reply.pause_at = 10;
  reply.pause = 30s;
  server.on("GET", "/", reply);
  auto start = std::chrono::steady_clock::now();
  auto r = get(server.url() + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "http status: 500");
  // The server sends 10 bytes and then pauses for 30 s, so finishing well under 10 s shows the
  // error status is reported without waiting for the body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(HttpClient, HeadersGoInTheCallersOrderWithTheirNames) {
  FakeServer server;
  server.on("POST", "/h", Reply::text("ok"));
  Headers mine = {{"x-api-key", "k"},
                  {"anthropic-version", "2023-06-01"},
                  {"Content-Type", "application/json"},
                  {"X-Zeta", "z"},
                  {"A-First", "a"}};
  auto r = send({.method = "POST", .url = server.url() + "/h", .headers = mine, .body = "{}"});
  ASSERT_TRUE(r) << r.error();

  auto seen = server.requests().at(0);
  std::vector<std::string> names;
  for (const auto& h : seen.headers)
    for (const auto& m : mine)
      if (h.first == m.first) {
        EXPECT_EQ(h.second, m.second);
        names.push_back(h.first);
      }
  // The collected names keep the caller's spelling and order rather than being lowercased or
  // sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"x-api-key", "anthropic-version", "Content-Type",
                                             "X-Zeta", "A-First"}));
  EXPECT_EQ(seen.body, "{}");
  // No Expect header is sent, so the client never waits for a 100-continue reply.
  EXPECT_FALSE(seen.header("Expect"));
}

TEST(HttpClient, EmptyAuthorizationIsLeftOutOtherEmptyHeadersAreSent) {
  FakeServer server;
  server.on("POST", "/", Reply::text("ok"));
  // Only the empty Authorization is dropped; an empty x-api-key still goes out with an empty
  // value, and later headers are unaffected.
  auto r = send({.method = "POST",
                 .url = server.url() + "/",
                 .headers = {{"Authorization", ""}, {"x-api-key", ""}, {"X-After", "1"}},
                 .body = "b"});
  ASSERT_TRUE(r) << r.error();
  auto seen = server.requests().at(0);
  EXPECT_FALSE(seen.header("Authorization"));
  EXPECT_EQ(seen.header("x-api-key"), "");
  EXPECT_EQ(seen.header("X-After"), "1");

  auto with_key = send({.method = "POST",
                        .url = server.url() + "/",
                        .headers = {{"Authorization", "Bearer sk-1"}},
                        .body = "b"});
  ASSERT_TRUE(with_key);
  EXPECT_EQ(server.requests().at(1).header("Authorization"), "Bearer sk-1");
}

TEST(HttpClient, HeaderValueWithControlCharacterFailsTheSend) {
  FakeServer server;
  server.on("GET", "/", Reply::text("ok"));
  struct Case {
    std::string value;
    bool ok;
  };
  // Newline, carriage return, NUL, other C0 controls and DEL are refused. Tab and bytes above
  // 0x7F, such as UTF-8, pass.
  for (const Case& c : {Case{"sk-a\nInjected: 1", false}, Case{"a\rb", false},
                        Case{std::string("a\0b", 3), false}, Case{"a\x01", false},
                        Case{"a\x7f", false}, Case{"a\tb", true}, Case{"caf\xc3\xa9", true}}) {
    auto r = get(server.url() + "/", {}, {{"x-api-key", c.value}});
    EXPECT_EQ(r.has_value(), c.ok) << testing::PrintToString(c.value);
    if (!r) {
      EXPECT_EQ(r.error(), "invalid header value for x-api-key");
      EXPECT_EQ(r.error().find(c.value), std::string::npos);  // the key is never echoed
    }
  }
  // Only the accepted values reached the server.
  EXPECT_EQ(server.requests().size(), 2u);

  // A space in a header name is refused with a message that names no header.
  auto bad_name = get(server.url() + "/", {}, {{"Bad Name", "v"}});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error(), "invalid header name");
}

TEST(HttpClient, PostJsonWritesCompactSortedJson) {
  FakeServer server;
  server.on("POST", "/j", Reply::json({{"ok", true}}));
  nlohmann::json body = {{"texts", {"a\"b", "\xc3\xa4\n"}}, {"batch_size", 2}, {"m", nullptr}};
  auto r = post_json(server.url() + "/j", body);
  ASSERT_TRUE(r) << r.error();
  auto seen = server.requests().at(0);
  // Keys come out sorted (batch_size, m, texts) with no spaces. The quote and the newline are
  // escaped, while the UTF-8 ä stays as raw bytes.
  EXPECT_EQ(seen.body, "{\"batch_size\":2,\"m\":null,\"texts\":[\"a\\\"b\",\"\xc3\xa4\\n\"]}");
  EXPECT_EQ(seen.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));
  EXPECT_EQ(read_json(*r), (nlohmann::json{{"ok", true}}));

  // The caller's Content-Type replaces the default; there is only one.
  auto own = post_json(server.url() + "/j", body, {}, {{"content-type", "application/json"}});
  ASSERT_TRUE(own);
  auto seen2 = server.requests().at(1);
  int count = 0;
  for (const auto& h : seen2.headers)
    count += (h.first == "content-type" || h.first == "Content-Type");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(seen2.header("Content-Type"), "application/json");
}

TEST(HttpClient, BodyWithoutContentTypeGoesWithoutOne) {
  FakeServer server;
  server.on("POST", "/", Reply::text("ok"));
  std::string big(2 * 1024 * 1024, 'b');  // large enough for a client to ask for 100-continue
  auto r = send({.method = "POST", .url = server.url() + "/", .body = big});
  ASSERT_TRUE(r) << r.error();
  auto seen = server.requests().at(0);
  EXPECT_FALSE(seen.header("Content-Type"));
  // Even a 2 MiB body goes without an Expect header.
  EXPECT_FALSE(seen.header("Expect"));
  EXPECT_EQ(seen.body.size(), big.size());
}

TEST(HttpClient, WholeBodyReadIsCappedAt10MiB) {
  struct Case {
    std::size_t size;
    bool chunked;
    bool ok;
  };
  // Exactly kMaxBody bytes pass and one byte more fails, with and without chunked transfer, so the
  // cap holds whether or not the length is announced. 10485760 is 10 × 1024 × 1024.
  for (Case c : {Case{kMaxBody, false, true}, Case{kMaxBody, true, true},
                 Case{kMaxBody + 1, false, false}, Case{kMaxBody + 1, true, false}}) {
    FakeServer server;
    Reply reply = Reply::text(std::string(c.size, 'a'), "application/octet-stream");
    reply.chunked = c.chunked;
    server.on("GET", "/big", reply);
    auto r = get(server.url() + "/big");
    // The send itself always succeeds; the cap applies only when the body is read.
    ASSERT_TRUE(r) << r.error();
    auto body = r->read_body();
    EXPECT_EQ(body.has_value(), c.ok) << c.size << " chunked " << c.chunked;
    if (body) {
      EXPECT_EQ(body->size(), c.size);
    } else {
      EXPECT_EQ(body.error(), "reply body larger than 10485760 bytes");
    }
  }
}

TEST(HttpClient, TextReadsAreStrictUtf8ExceptForTextMediaTypes) {
  struct Case {
    std::string content_type;  // empty: no Content-Type
    std::string body;
    std::optional<std::string> text;  // nullopt: the read fails
  };
  // bad holds a lone 0xFF and a truncated three-byte sequence. Under a text media type each
  // invalid sequence becomes U+FFFD (EF BF BD), as in fixed.
  const std::string bad =
      "a\xff"
      "b\xe2\x82";
  const std::string fixed =
      "a\xef\xbf\xbd"
      "b\xef\xbf\xbd";
  // Lenient decoding applies only to media types of the form text/..., matched case-insensitively;
  // application/textual, application/json and a missing Content-Type are strict.
  for (const Case& c : {
           Case{"text/plain; charset=utf-8", bad, fixed},
           Case{"text/html", bad, fixed},
           Case{"TEXT/Plain", bad, fixed},
           Case{"application/json", bad, std::nullopt},
           Case{"", bad, std::nullopt},
           Case{"application/textual", bad, std::nullopt},
           Case{"application/json", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
           Case{"text/plain", "", ""},
       }) {
    FakeServer server;
    Reply reply;
    if (!c.content_type.empty()) reply.headers = {{"Content-Type", c.content_type}};
    reply.body = c.body;
    server.on("GET", "/", reply);
    auto r = get(server.url() + "/");
    ASSERT_TRUE(r) << r.error();
    auto text = read_text(*r);
    if (c.text) {
      EXPECT_EQ(text, *c.text) << c.content_type;
    } else {
      ASSERT_FALSE(text) << c.content_type << " got media type " << r->media_type();
      EXPECT_EQ(text.error(), "reply body is not valid UTF-8");
    }
  }
}

TEST(HttpClient, JsonReads) {
  FakeServer server;
  server.on("GET", "/ok", Reply::json({{"data", {1, 2}}}));
  server.on("GET", "/bad", Reply::text("{\"data\":", "application/json"));
  // Invalid UTF-8 inside a JSON reply is reported with the same message as malformed JSON.
  server.on("GET", "/badutf8", Reply::text("\"\xff\"", "application/json"));

  auto ok = get(server.url() + "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(read_json(*ok), (nlohmann::json{{"data", {1, 2}}}));
  for (const char* path : {"/bad", "/badutf8"}) {
    auto r = get(server.url() + path);
    ASSERT_TRUE(r);
    auto j = read_json(*r);
    ASSERT_FALSE(j) << path;
    EXPECT_EQ(j.error(), "reply body is not valid JSON");
  }
}

TEST(HttpClient, SlowBodyTripsTheReceiveBodyLimit) {
  FakeServer server;
  Reply reply = Reply::text(std::string(1000, 'x'));
  reply.pause_at = 100;
  reply.pause = 5s;
  server.on("GET", "/slow", reply);

  // The 100 bytes arrive and then a 5 s pause trips the 300 ms receive_body limit.
  auto r = get(server.url() + "/slow", kShort);
  ASSERT_TRUE(r) << r.error();  // the headers came in time
  auto text = read_text(*r);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "timeout: receive body");
}

TEST(HttpClient, ReceiveBodyLimitCountsFromTheEndOfTheHeaders) {
  FakeServer server;
  Reply late = Reply::text("late but whole");
  late.before_headers = 800ms;  // longer than both limits
  server.on("GET", "/late", late);
  // The 800 ms wait before the headers is counted by neither limit, and the body arrives within
  // 300 ms of the headers.
  auto r = get(server.url() + "/late", kShort);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(*r), "late but whole");
}

TEST(HttpClient, WithoutLimitsASlowBodyIsWaitedFor) {
  FakeServer server;
  Reply reply = Reply::text(std::string(1000, 'x'));
  reply.pause_at = 100;
  reply.pause = 700ms;
  server.on("GET", "/slow", reply);
  // With no limits given, the 700 ms pause is simply waited out.
  auto r = get(server.url() + "/slow");
  ASSERT_TRUE(r) << r.error();
  auto text = read_text(*r);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->size(), 1000u);
}

TEST(HttpClient, ConnectLimit) {
  test::StalledListener stalled;
  auto r = get(stalled.url() + "/", kShort);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timeout: connect");
}

TEST(HttpClient, WaitForHeadersIsNotBoundedByEitherLimit) {
  auto silent = std::make_unique<test::SilentServer>();
  // The get runs on its own thread because it blocks until the silent server is destroyed.
  auto pending = std::async(std::launch::async, [url = silent->url()] {
    return get(url + "/", {.connect = 200ms, .receive_body = 200ms});
  });
  // Once connected, the request outlives both limits several times over.
  for (int i = 0; i < 2000 && silent->accepted() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(silent->accepted(), 1);
  // Still pending after 900 ms, which is more than four times either 200 ms limit.
  EXPECT_EQ(pending.wait_for(900ms), std::future_status::timeout);
  silent.reset();  // closing the connection ends the wait
  auto r = pending.get();
  ASSERT_FALSE(r);
  // libcurl's text for a connection closed with no reply reaches the caller.
  EXPECT_NE(r.error().find("Empty reply from server"), std::string::npos) << r.error();
}

TEST(HttpClient, HeadersLimitBoundsEverythingBeforeTheBody) {
  test::SilentServer silent;
  test::StalledListener stalled;
  FakeServer server;
  Reply late = Reply::text("in time");
  late.before_headers = 100ms;
  server.on("GET", "/late", late);
  Reply slow_body = Reply::text(std::string(100, 'x'));
  slow_body.pause_at = 10;
  slow_body.pause = 1800ms;
  server.on("GET", "/slow-body", slow_body);

  struct Case {
    std::string url;
    std::optional<std::string> error;  // nullopt: the send succeeds
  };
  // The silent and stalled peers both fail with "timeout: headers", so this one limit covers
  // connecting as well as waiting for headers. Headers that arrive 100 ms late pass. The 1.8 s
  // body pause outlasts the 1.5 s limit yet succeeds, because the limit ends once the headers
  // arrive.
  for (const Case& c :
       {Case{silent.url() + "/", "timeout: headers"}, Case{stalled.url() + "/", "timeout: headers"},
        Case{server.url() + "/late", std::nullopt},
        Case{server.url() + "/slow-body", std::nullopt}}) {
    auto r = get(c.url, {.headers = 1500ms});  // wide: the machine may be loaded
    EXPECT_EQ(r.has_value(), !c.error) << c.url;
    if (r) {
      // The headers limit has no say over the body.
      auto text = read_text(*r);
      EXPECT_TRUE(text) << c.url << ": " << text.error();
    } else if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.url;
    }
  }
}

TEST(HttpClient, TransportFailuresCarryLibcurlText) {
  auto refused = get(test::refused_url() + "/");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Couldn't connect to server"), std::string::npos)
      << refused.error();

  // Empty, hostless, non-HTTP and malformed URLs each fail with a non-empty libcurl message that
  // does not start with "timeout" (rfind at 0 tests the prefix).
  for (const char* url : {"", "http://", "ftp://127.0.0.1/x", "http://[::1/"}) {
    auto r = get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_FALSE(r.error().empty());
    EXPECT_NE(r.error().rfind("timeout", 0), 0u) << r.error();
  }
}

TEST(HttpClient, CutOffBodyFailsTheRead) {
  FakeServer server;
  Reply reply = Reply::text(std::string(5000, 'x'));
  // The server closes after 1000 of 5000 bytes, and libcurl's "transfer closed" text becomes the
  // read error.
  reply.cut_at = 1000;
  server.on("GET", "/cut", reply);
  auto r = get(server.url() + "/cut");
  ASSERT_TRUE(r) << r.error();
  auto text = read_text(*r);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("transfer closed"), std::string::npos) << text.error();
}

TEST(HttpClient, ProxyFromTheEnvironment) {
  FakeServer proxy;
  proxy.on("GET", "http://service.invalid/v1/models",
           Reply::json({{"data", nlohmann::json::array()}}));
  test::ScopedEnv http_proxy("http_proxy", proxy.url());
  // no_proxy is cleared in both spellings so that the unresolvable host is sent through the proxy.
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  auto r = get("http://service.invalid/v1/models");
  ASSERT_TRUE(r) << r.error();
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The proxy receives the absolute URL as the request target, as a plain HTTP proxy expects.
  EXPECT_EQ(seen[0].target, "http://service.invalid/v1/models");
}

TEST(HttpClient, MovedResponseIsReadOnAnotherThread) {
  FakeServer server;
  server.on("GET", "/", Reply::text("moved"));
  auto r = get(server.url() + "/");
  ASSERT_TRUE(r);
  Response moved = std::move(*r);
  std::string got;
  // The moved Response is read on a thread other than the one that sent the request, and the read
  // still returns the body.
  std::thread([&] { got = read_text(moved).value_or("failed"); }).join();
  EXPECT_EQ(got, "moved");
}

}  // namespace
}  // namespace ost::http
