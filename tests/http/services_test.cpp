/*
 * Checks how the service base addresses are chosen. Each base comes from its own environment
 * variable, falls back to a fixed default when that variable is unset or empty, and loses any
 * trailing slashes. `test::ScopedEnv` sets or unsets a variable only for the block it lives in, so
 * every case starts from a known environment.
 */
#include "http/services.hpp"

#include <gtest/gtest.h>

#include "support/fake_server.hpp"

namespace ost::http {
namespace {

TEST(Services, BaseAddressesComeFromTheEnvironmentOrTheDefaults) {
  struct Case {
    const char* var;
    // The getter under test, called with no arguments after the environment is set.
    std::string (*base)();
    std::string_view fallback;
  };
  for (Case c : {Case{"OSTRELLE_OLLAMA_URL", ollama_base, "http://127.0.0.1:11434"},
                 Case{"OSTRELLE_EMBED_URL", embed_base, "http://127.0.0.1:8765"},
                 Case{"OSTRELLE_OPENAI_URL", openai_base, "https://api.openai.com"},
                 Case{"OSTRELLE_ANTHROPIC_URL", anthropic_base, "https://api.anthropic.com"}}) {
    {
      test::ScopedEnv unset(c.var, std::nullopt);
      EXPECT_EQ(c.base(), c.fallback) << c.var;
    }
    {
      // An empty value counts as unset, so the default is returned.
      test::ScopedEnv empty(c.var, "");
      EXPECT_EQ(c.base(), c.fallback) << c.var;
    }
    {
      // Both trailing slashes are stripped, not just one.
      test::ScopedEnv set(c.var, "http://127.0.0.1:40000//");
      EXPECT_EQ(c.base(), "http://127.0.0.1:40000") << c.var;
    }
  }
}

TEST(Services, LocalServersInProbeOrder) {
  EXPECT_EQ(kLocalServerBases[0], "http://127.0.0.1:1234");
  // Index 4 is the last entry this test pins; the other ports are not checked.
  EXPECT_EQ(kLocalServerBases[4], "http://127.0.0.1:8081");
}

// Each local server index reads the variable named after its default port: index 2 reads
// OSTRELLE_LOCAL_8000_URL, while index 0 has no variable and keeps port 1234.
TEST(Services, EachLocalServerHasItsOwnVariable) {
  test::ScopedEnv other("OSTRELLE_LOCAL_1234_URL", std::nullopt);
  test::ScopedEnv set("OSTRELLE_LOCAL_8000_URL", "http://127.0.0.1:40001/");
  EXPECT_EQ(local_server_base(0), "http://127.0.0.1:1234");
  EXPECT_EQ(local_server_base(2), "http://127.0.0.1:40001");
}

}  // namespace
}  // namespace ost::http
