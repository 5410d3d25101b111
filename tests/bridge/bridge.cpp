// ostrelle-bridge: the program without its window, for tests. It runs the same start-up steps,
// serves the page's files (the document at /) with the same global object (carried over HTTP
// instead of the window's message handler) and answers POST /invoke {"cmd","args"} with
// {"ok": value} or {"err": text}. Keys are kept in memory. Loopback only; ends cleanly on SIGTERM
// or SIGINT.
//
// It takes requests from its own page only: the Host must be its own address and port, an
// Origin must be its own, and a POST must carry a JSON body (a foreign web page can send
// neither without the browser asking first, and the bridge answers no such question). Bodies
// are limited as the window's messages are (size and nesting, app/page_api.hpp). Each
// connection is served on a thread of its own, so requests that wait on a hung peer never keep
// others out.
#include <httplib.h>
#include <signal.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/page_api.hpp"
#include "app/page_files.hpp"
#include "app/startup.hpp"
#include "common/json_text.hpp"
#include "support/memory_secrets.hpp"

namespace {

constexpr const char* kSend =
    R"JS((text) => fetch("/message", { method: "POST", headers: { "Content-Type": "application/json" }, body: text }).then((r) => r.text()))JS";

// The global object comes as a script of its own, since the page's policy runs no inline script.
constexpr const char* kApiPath = "/ostrelle-api.js";

// The page's policy, and the bridge's transport: fetches to its own /message.
std::string page_policy() { return std::string(ost::kPagePolicy) + "; connect-src 'self'"; }

// A route pattern (a regular expression) that matches exactly `path`.
std::string exactly(std::string_view path) {
  std::string pattern;
  for (char c : path) {
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

std::string page_with_api(const ost::AssetTable& assets) {
  std::string page(assets.at("/index.html"));
  std::string script = std::string("<script src=\"") + kApiPath + "\"></script>";
  // Before any script of the page, as the window's document-start injection does.
  auto head = page.find("<head>");
  if (head != std::string::npos)
    page.insert(head + 6, script);
  else
    page.insert(0, script);
  return page;
}

// Serves each connection on a thread of its own: a new one when no idle thread waits, up to a
// bound far above what a test opens. The threads share their state with the queue, so that a
// thread still in a request when the server stops (a chat to a hung peer) outlives the queue;
// such threads end with the process, not at the server's stop.
class GrowingQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard l(s_->m);
    s_->jobs.push_back(std::move(fn));
    if (s_->idle < s_->jobs.size() && s_->threads < kMaxThreads) {
      std::thread([s = s_] { serve(*s); }).detach();
      ++s_->threads;
    }
    s_->cv.notify_one();
  }
  void shutdown() override {
    std::lock_guard l(s_->m);
    s_->stop = true;
    s_->cv.notify_all();
  }

 private:
  static constexpr std::size_t kMaxThreads = 2048;
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0, threads = 0;
    bool stop = false;
  };
  static void serve(State& s) {
    std::unique_lock l(s.m);
    for (;;) {
      ++s.idle;
      s.cv.wait(l, [&] { return s.stop || !s.jobs.empty(); });
      --s.idle;
      if (s.jobs.empty()) return;
      auto job = std::move(s.jobs.front());
      s.jobs.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Why a request does not come from the bridge's own page, or nothing when it does.
std::optional<std::pair<int, std::string>> foreign(const httplib::Request& req,
                                                   const std::string& own_host) {
  const std::string host = req.get_header_value("Host");
  if (host != own_host)
    return std::pair{403,
                     "refused: the Host \"" + host + "\" is not this bridge (" + own_host + ")"};
  if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + own_host)
    return std::pair{403, "refused: requests from \"" + req.get_header_value("Origin") +
                              "\" are not taken (only from http://" + own_host + ")"};
  if (req.method != "GET" && req.method != "HEAD") {
    std::string type = lower(req.get_header_value("Content-Type"));
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    if (req.method != "POST" || type != "application/json")
      return std::pair{415, std::string("refused: only POST with Content-Type application/json")};
  }
  return std::nullopt;
}

// Answers one message of the page, waiting for asynchronous commands.
std::string answer(std::string_view message, ost::SecretStore& secrets) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  ost::handle_page_message(message, secrets, [done](const nlohmann::ordered_json& a) {
    done->set_value(ost::json_text(a));
  });
  return result.get();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: ostrelle-bridge --port N\n");
      return 2;
    }
  }

  // Signals are taken by one thread; block them before any other thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ost::prepare_startup();

  // Threads still in a request at the end may use these until the process is gone.
  static auto& secrets = *new ost::test::MemorySecrets;
  const ost::AssetTable assets = ost::frontend_assets();
  const std::string page = page_with_api(assets);
  const std::string api = ost::page_api_script(kSend);
  const std::string policy = page_policy();
  httplib::Server server;
  server.new_task_queue = [] { return new GrowingQueue; };
  server.set_payload_max_length(ost::kMaxMessageBytes);
  // The page's files, each with the media type of its extension and the page's policy.
  auto serve = [&](httplib::Response& res, std::string_view body, std::string_view media_type) {
    res.set_header("Content-Security-Policy", policy);
    res.set_content(body.data(), body.size(), std::string(media_type) + "; charset=utf-8");
  };
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    serve(res, page, ost::page_media_type("/index.html"));
  });
  server.Get(exactly(kApiPath), [&](const httplib::Request&, httplib::Response& res) {
    serve(res, api, ost::page_media_type(kApiPath));
  });
  for (const auto& [path, body] : assets) {
    if (path == "/index.html") continue;
    server.Get(exactly(path), [&, path, body](const httplib::Request&, httplib::Response& res) {
      serve(res, body, ost::page_media_type(path));
    });
  }
  server.Post("/message", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(answer(req.body, secrets), "application/json");
  });
  server.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    if (auto bounds = ost::check_message_bounds(req.body); !bounds)
      return res.set_content(ost::json_text(nlohmann::json{{"err", bounds.error()}}),
                             "application/json");
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object()) body["kind"] = "invoke";
    res.set_content(answer(body.is_object() ? body.dump() : req.body, secrets), "application/json");
  });

  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                        : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "ostrelle-bridge: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  const std::string own_host = "127.0.0.1:" + std::to_string(bound);
  server.set_pre_routing_handler([own_host](const httplib::Request& req, httplib::Response& res) {
    auto why = foreign(req, own_host);
    if (!why) return httplib::Server::HandlerResponse::Unhandled;
    res.status = why->first;
    res.set_content(why->second, "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  std::printf("%d\n", bound);
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  server.listen_after_bind();
  // The listener ended by itself (not by a signal): let the stopper go too.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
