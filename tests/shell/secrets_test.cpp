// The API keys in a real Secret Service (gnome-keyring in a private D-Bus session, started by
// secrets_test.sh), and the error when none runs.
#include "shell/secrets.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace ost {
namespace {

// Runs the main loop until the store's callback has answered.
template <class R, class Start>
R wait_for(Start start) {
  std::optional<R> result;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  start([&](R r) {
    result.emplace(std::move(r));
    g_main_loop_quit(loop);
  });
  if (!result) g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return std::move(*result);
}

using GetResult = std::expected<std::optional<std::string>, std::string>;
using SetResult = std::expected<void, std::string>;

GetResult get(SecretServiceStore& s, const std::string& name) {
  return wait_for<GetResult>([&](auto done) { s.get(name, done); });
}
SetResult set(SecretServiceStore& s, const std::string& name, const std::string& value) {
  return wait_for<SetResult>([&](auto done) { s.set(name, value, done); });
}

bool has_service() { return std::getenv("OSTRELLE_TEST_SECRET_SERVICE") != nullptr; }

TEST(SecretServiceStore, StoresReadsAndReplacesKeys) {
  if (!has_service()) GTEST_SKIP() << "runs inside secrets_test.sh";
  SecretServiceStore s;
  EXPECT_EQ(get(s, "openai"), GetResult(std::optional<std::string>{}));
  ASSERT_TRUE(set(s, "openai", "sk-test-1"));
  ASSERT_TRUE(set(s, "claude", "sk-ant-2 with spaces and ünïcode"));
  EXPECT_EQ(get(s, "openai"), GetResult(std::optional<std::string>{"sk-test-1"}));
  ASSERT_TRUE(set(s, "openai", "sk-test-3"));
  EXPECT_EQ(get(s, "openai"), GetResult(std::optional<std::string>{"sk-test-3"}));
  EXPECT_EQ(get(s, "claude"),
            GetResult(std::optional<std::string>{"sk-ant-2 with spaces and ünïcode"}));
}

TEST(SecretServiceStore, SayNoWhenNoServiceRuns) {
  if (has_service()) GTEST_SKIP() << "runs without a Secret Service";
  SecretServiceStore s;
  auto r = set(s, "openai", "sk-x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("the Secret Service cannot store the key: ")) << r.error();
}

}  // namespace
}  // namespace ost
