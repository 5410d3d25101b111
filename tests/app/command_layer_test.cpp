/*
 * Covers the command layer in three parts: the argument readers and their error texts, command
 * dispatch and the shell commands through `invoke`, and `handle_page_message` with its secrets and
 * its bounds on size and nesting. The runtime tests drive `spawn_task`, `run_on_blocking_pool` and
 * `answer_from_body` directly. They synchronise through latches, promises and condition variables,
 * and every wait has a timeout, so a hang shows up as a failure rather than a stuck run. The
 * `Commands` tests share the global history, log and history files with the code under test, and
 * reset them before and after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "app/args.hpp"
#include "app/dispatch.hpp"
#include "app/page_api.hpp"
#include "app/runtime.hpp"
#include "support/dispatch.hpp"
#include "support/fake_server.hpp"
#include "support/memory_secrets.hpp"
#include "test_files.hpp"

namespace ost {
namespace {

using nlohmann::json;

using test::Answer;
using test::invoke;

// `arg_text` accepts a string of any content, the empty one included, and ignores extra keys. A
// missing key, null and every other JSON type each give an error that names the argument, the
// command and the value it got.
TEST(Args, RequiredText) {
  struct Case {
    json payload;
    const char* want;  // nullptr: read fine
  } cases[] = {
      {{{"query", "x"}}, nullptr},
      {{{"query", ""}, {"extra", 1}}, nullptr},
      {json::object(),
       "invalid args `query` for command `search_bm25`: command search_bm25 missing required key "
       "query"},
      {{{"query", nullptr}},
       "invalid args `query` for command `search_bm25`: invalid type: null, expected a string"},
      {{{"query", 5}},
       "invalid args `query` for command `search_bm25`: invalid type: integer `5`, expected a "
       "string"},
      {{{"query", -2}},
       "invalid args `query` for command `search_bm25`: invalid type: integer `-2`, expected a "
       "string"},
      {{{"query", 1.5}},
       "invalid args `query` for command `search_bm25`: invalid type: floating point `1.5`, "
       "expected a string"},
      {{{"query", true}},
       "invalid args `query` for command `search_bm25`: invalid type: boolean `true`, expected a "
       "string"},
      {{{"query", json::array()}},
       "invalid args `query` for command `search_bm25`: invalid type: sequence, expected a string"},
      {{{"query", json::object()}},
       "invalid args `query` for command `search_bm25`: invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = arg_text(c.payload, "search_bm25", "query");
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.payload.dump();
    } else {
      ASSERT_FALSE(r.has_value()) << c.payload.dump();
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

// An absent key and a null both read as no value, and the whole u64 range reads as a number. A
// negative gets "invalid value", while a float or a string gets "invalid type".
TEST(Args, OptionalUnsigned) {
  const auto none = std::optional<std::uint64_t>{};
  struct Case {
    json payload;
    std::optional<std::uint64_t> value;
    const char* err;
  } cases[] = {
      {json::object(), none, nullptr},
      {{{"lines", nullptr}}, none, nullptr},
      {{{"lines", 0}}, 0, nullptr},
      {{{"lines", 18446744073709551615ull}}, 18446744073709551615ull, nullptr},
      {{{"lines", -1}},
       none,
       "invalid args `lines` for command `read_log`: invalid value: integer `-1`, expected u64"},
      {{{"lines", 2.5}},
       none,
       "invalid args `lines` for command `read_log`: invalid type: floating point `2.5`, expected "
       "u64"},
      {{{"lines", "5"}},
       none,
       "invalid args `lines` for command `read_log`: invalid type: string \"5\", expected u64"},
  };
  for (const auto& c : cases) {
    auto r = arg_opt_u64(c.payload, "read_log", "lines");
    if (!c.err) {
      ASSERT_TRUE(r.has_value()) << c.payload.dump();
      // `*r` is itself an optional, so this comparison tells "no value" apart from 0.
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.has_value()) << c.payload.dump();
      EXPECT_EQ(r.error(), c.err);
    }
  }
}

// `invoke` reaches the same global history and files as every other test here, so the fixture
// clears them on both ends.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_files(); }
  void TearDown() override { test::reset_files(); }
};

// Names are matched byte for byte: a change of case, a leading or trailing space, the empty name
// and an unknown name are all refused.
TEST_F(Commands, NamesMatchExactly) {
  for (const char* name : {"Get_version", " get_version", "get_version ", "", "quantai"}) {
    EXPECT_FALSE(invoke(name).accepted) << name;
  }
  // The name is quoted as given, so a leading space shows up as two spaces after "Command".
  EXPECT_EQ(not_found_text(" get_version"), "Command  get_version not found");
}

TEST_F(Commands, ShellCommandsAnswer) {
  EXPECT_EQ(invoke("get_version").ok, json("Ostrelle v2.0.0-alpha (C++ + WebKitGTK 2.0)"));
  EXPECT_EQ(invoke("add_history", {{"cmd", "kb apple"}}).ok, json(nullptr));
  EXPECT_EQ(invoke("get_history").ok, json::array({"kb apple"}));
  // `reset_files` removed the log, so `read_log` gives its fixed text, and a null `lines` is read
  // as no value.
  EXPECT_EQ(invoke("read_log", {{"lines", nullptr}}).ok, json("No log file."));

  // A call refused for its arguments adds nothing to the history: `get_history` still returns the
  // single entry afterwards.
  auto bad = invoke("read_log", {{"lines", -1}});
  EXPECT_EQ(
      bad.err,
      "invalid args `lines` for command `read_log`: invalid value: integer `-1`, expected u64");
  auto missing = invoke("add_history");
  EXPECT_EQ(
      missing.err,
      "invalid args `cmd` for command `add_history`: command add_history missing required key cmd");
  EXPECT_EQ(invoke("get_history").ok, json::array({"kb apple"}));
}

TEST_F(Commands, AddHistoryAnswersNullWhenTheFileCannotBeWritten) {
  // A directory at the file's path makes the save fail. The reply is still null and the entry
  // still reaches the in-memory list, so a failed write is not reported to the page.
  std::filesystem::create_directory(test::history_path());  // a folder where the file should be
  EXPECT_EQ(invoke("add_history", {{"cmd", "x"}}).ok, json(nullptr));
  EXPECT_EQ(invoke("get_history").ok, json::array({"x"}));
  std::filesystem::remove(test::history_path());
}

TEST(Runtime, BodiesRunInParallelOffTheWorkers) {
  // More bodies than there are workers, each waiting for all the others: only a pool that grows
  // and a worker that does not wait for its body lets them all finish.
  constexpr int kBodies = 16;
  std::latch all_started(kBodies);
  std::atomic<int> finished{0};
  std::promise<void> done;
  for (int i = 0; i < kBodies; ++i)
    spawn_task([&] {
      run_on_blocking_pool([&] { all_started.arrive_and_wait(); },
                           [&](bool ok) {
                             EXPECT_TRUE(ok);
                             if (++finished == kBodies) done.set_value();
                           });
    });
  // The 10 s limit turns a deadlock into a failure instead of a hung test.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, BlockingPoolGrowsUpToItsBound) {
  // More blocked bodies than the bound: the pool runs exactly the bound at once, and the rest
  // run as threads come free. The bodies end one at a time; after each, the freed thread takes
  // the next waiting body, and never more than the bound run.
  constexpr std::size_t kBodies = kBlockingPoolBound + 20;
  std::mutex m;
  std::condition_variable changed, gate;
  // `running` counts bodies now inside, `most` is its peak, `finished` counts completion
  // callbacks, and `tickets` counts releases not yet taken by a body, all under `m`.
  std::size_t running = 0, most = 0, finished = 0, tickets = 0;
  for (std::size_t i = 0; i < kBodies; ++i)
    run_on_blocking_pool(
        [&] {
          std::unique_lock l(m);
          most = std::max(most, ++running);
          changed.notify_all();
          gate.wait(l, [&] { return tickets > 0; });
          --tickets;
          --running;
        },
        [&](bool) {
          std::lock_guard l(m);
          ++finished;
          changed.notify_all();
        });
  std::unique_lock l(m);
  for (std::size_t step = 0; step < kBodies; ++step) {
    // After `step` bodies have finished, `kBodies - step` remain. With `kBodies` = bound + 20,
    // every step up to 20 expects the full bound, step 21 expects bound − 1, and the last step
    // expects 1.
    const std::size_t want = std::min(kBlockingPoolBound, kBodies - step);
    if (!changed.wait_for(l, std::chrono::seconds(20),
                          [&] { return finished == step && running == want; })) {
      ADD_FAILURE() << "step " << step << ": " << running << " running, " << finished
                    << " finished";
      break;
    }
    ++tickets;
    gate.notify_one();
  }
  tickets = kBodies;  // after a failed step, every body still ends before the locals go
  gate.notify_all();
  ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(20), [&] { return finished == kBodies; }));
  // The peak must equal the bound: the pool reaches it and never goes past it.
  EXPECT_EQ(most, kBlockingPoolBound);
}

// A body that returns is answered with its value, and one that throws, whatever the thrown type
// (an int or `bad_alloc` too), is answered with the given failure value unchanged, even when that
// value is an array.
TEST(Runtime, AThrowingBodyGivesTheFailureReply) {
  struct Case {
    std::function<json()> body;
    json failure;
    json want;
  } cases[] = {
      {[]() -> json { throw std::runtime_error("boom"); }, "Thread error", "Thread error"},
      {[]() -> json { throw 1; }, "Error", "Error"},
      {[]() -> json { throw std::bad_alloc(); }, json::array(), json::array()},
      {[]() -> json { return "fine"; }, "Thread error", "fine"},
  };
  for (auto& c : cases) {
    std::promise<json> answer;
    auto call = std::make_unique<FunctionCall>(
        "x", json::object(), [&](json v) { answer.set_value(std::move(v)); },
        [&](std::string) { answer.set_value("rejected"); });
    answer_from_body(std::move(call), c.body, c.failure);
    auto fut = answer.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(fut.get(), c.want);
  }
}

// The page's messages, as both the window and the bridge hand them over.
json message(SecretStore& store, const json& msg) {
  std::promise<json> p;
  // The promise waits for the reply, whether it comes inside the call or later from another
  // thread.
  handle_page_message(msg.dump(), store, [&](const json& a) { p.set_value(a); });
  return p.get_future().get();
}

TEST_F(Commands, PageMessages) {
  test::MemorySecrets store;
  // An `invoke` with no `args` key is still answered.
  EXPECT_EQ(message(store, {{"kind", "invoke"}, {"cmd", "get_history"}}),
            json({{"ok", json::array()}}));
  EXPECT_EQ(message(store, {{"kind", "invoke"}, {"cmd", "nope"}, {"args", json::object()}}),
            json({{"err", "Command nope not found"}}));
  // Reading a name that was never set answers ok null, not an error.
  EXPECT_EQ(message(store, {{"kind", "secret_get"}, {"name", "openai"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(message(store, {{"kind", "secret_set"}, {"name", "openai"}, {"value", "sk-1"}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(message(store, {{"kind", "secret_get"}, {"name", "openai"}}), json({{"ok", "sk-1"}}));
  // Not every name is taken: "openai" is stored, while "other" gets an err reply.
  EXPECT_TRUE(
      message(store, {{"kind", "secret_set"}, {"name", "other"}, {"value", "x"}}).contains("err"));
  EXPECT_TRUE(message(store, {{"kind", "what"}}).contains("err"));
  // With the store failing, its failure reaches the page as an err reply.
  store.broken = true;
  EXPECT_EQ(message(store, {{"kind", "secret_set"}, {"name", "claude"}, {"value", "k"}}),
            json({{"err", "no Secret Service"}}));
  // A key never reaches the log or the history.
  EXPECT_EQ(invoke("get_history").ok, json::array());
  // `read_log` is called with its `lines` argument absent.
  EXPECT_EQ(invoke("read_log").ok, json("No log file."));
}

// Input too deep or too large for the command layer is refused before it is parsed or copied.
TEST_F(Commands, PageMessagesBeyondTheBoundsAreRefused) {
  test::MemorySecrets store;
  auto send = [&](const std::string& text) {
    std::promise<json> p;
    handle_page_message(text, store, [&](const json& a) { p.set_value(a); });
    return p.get_future().get();
  };
  // The outer object and `args` add two levels to the `levels − 2` bracket pairs, so
  // `nested(kMaxMessageDepth)` is exactly at the limit.
  auto nested = [](std::size_t levels) {  // args with a value `levels` deep in the message
    return R"({"kind":"invoke","cmd":"get_version","args":{"x":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}}";
  };
  const json deep = {{"err", "message refused: nested deeper than 512 levels"}};
  const json version = {{"ok", "Ostrelle v2.0.0-alpha (C++ + WebKitGTK 2.0)"}};
  EXPECT_EQ(send(nested(kMaxMessageDepth)), version);
  EXPECT_EQ(send(nested(kMaxMessageDepth + 1)), deep);
  EXPECT_EQ(send(nested(100'000)), deep);
  // A million unclosed braces are refused as too deep, not as broken JSON, since nesting is
  // counted on the raw text.
  EXPECT_EQ(send(std::string(1'000'000, '{')), deep);
  // Brackets inside strings (escaped quotes included) are text, not nesting.
  EXPECT_EQ(send(R"({"kind":"invoke","cmd":"get_version","args":{"x":"\"[[[[)" +
                 std::string(2000, '[') + R"("}})"),
            version);

  std::string big = R"({"kind":"invoke","cmd":"get_version","args":{"x":")";
  // The prefix, then `kMaxMessageBytes − prefix − 3` a's, then the three bytes `"}}` add up to
  // exactly `kMaxMessageBytes`.
  big += std::string(kMaxMessageBytes - big.size() - 3, 'a') + "\"}}";
  ASSERT_EQ(big.size(), kMaxMessageBytes);
  EXPECT_EQ(send(big), version);
  // One more `a` before the closing three bytes puts the message one byte over the limit.
  big.insert(big.size() - 3, "a");
  EXPECT_EQ(send(big), json({{"err", "message refused: larger than 16777216 bytes"}}));
}

// Chats to a peer that never answers each hold one blocking-pool thread; the page's synchronous
// calls do not wait for any of them.
TEST_F(Commands, HungChatsLeaveSynchronousCallsFree) {
  constexpr int kChats = 100;
  test::MemorySecrets store;
  std::atomic<int> answered{0};
  {
    test::SilentServer ollama;
    // The `ollama` provider is pointed at a local server that accepts connections and never
    // replies.
    test::ScopedEnv env("OSTRELLE_OLLAMA_URL", ollama.url());
    for (int i = 0; i < kChats; ++i)
      handle_page_message(json{{"kind", "invoke"},
                               {"cmd", "ai_chat_provider"},
                               {"args",
                                {{"message", "hi " + std::to_string(i)},
                                 {"provider", "ollama"},
                                 {"apiKey", ""},
                                 {"model", "m"}}}}
                              .dump(),
                          store, [&](const json&) { ++answered; });
    // The loop polls for up to 20 s (400 × 50 ms). All 100 connections can only arrive if each
    // chat holds a thread of its own.
    for (int i = 0; i < 400 && ollama.accepted() < kChats; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(ollama.accepted(), kChats) << "not every chat got a thread of its own";
    EXPECT_EQ(answered, 0);

    // A synchronous command answers inside the call.
    std::optional<json> version;
    // `version` is checked right after the call returns, so the reply must come synchronously,
    // while all the chats are still blocked.
    handle_page_message(R"({"kind":"invoke","cmd":"get_version"})", store,
                        [&](const json& a) { version = a; });
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, json({{"ok", "Ostrelle v2.0.0-alpha (C++ + WebKitGTK 2.0)"}}));
  }
  // The server closed its connections: every chat ends with its error text.
  for (int i = 0; i < 200 && answered < kChats; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop waits up to 10 s for every chat's error reply after the server has gone.
  EXPECT_EQ(answered, kChats);
}

}  // namespace
}  // namespace ost
