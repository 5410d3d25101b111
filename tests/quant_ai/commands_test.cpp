// The runner's commands through the dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/dispatch.hpp"
#include "support.hpp"

namespace ost {
namespace {

using namespace ost::testing;
using nlohmann::json;

struct Answer {
  std::optional<json> ok;
  std::optional<std::string> err;
};

// Dispatches like a shell does; the future holds the answer.
std::future<Answer> start(const std::string& name, json payload = json::object()) {
  auto done = std::make_shared<std::promise<Answer>>();
  auto fut = done->get_future();
  CallPtr call = std::make_unique<FunctionCall>(
      name, std::move(payload),
      [done](json v) {
        done->set_value(Answer{std::move(v), {}});
      },
      [done](std::string e) {
        done->set_value(Answer{{}, std::move(e)});
      });
  EXPECT_TRUE(dispatch_command(call)) << name;
  return fut;
}

Answer invoke(const std::string& name, json payload = json::object()) {
  auto fut = start(name, std::move(payload));
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {{}, "no answer"};
  return fut.get();
}

class QuantCommands : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(models_folder()); }
  void TearDown() override { fs::remove_all(models_folder()); }
};

TEST_F(QuantCommands, ListAndDefaultOnAnEmptyFolder) {
  for (const char* name : {"quantai_list", "quant_list"}) {
    EXPECT_EQ(invoke(name).ok, json::array()) << name;
    EXPECT_TRUE(fs::is_directory(models_folder()));
    fs::remove_all(models_folder());
  }
  EXPECT_EQ(invoke("quantai_default").ok, json("No GGUF models found"));
}

TEST_F(QuantCommands, ListRepliesWithLabelAndSizePairs) {
  fs::create_directories(models_folder());
  touch(models_folder() / "b-q4_k_m.gguf");
  touch(models_folder() / "a-q8_0.gguf", std::string(2'000'000, 'x'));
  const json want = json::parse(R"([["a-q8_0 [Q8]","2 MB"],["b-q4_k_m [Q4]","0 MB"]])");
  EXPECT_EQ(invoke("quantai_list").ok, want);
  EXPECT_EQ(invoke("quant_list").ok, want);
  EXPECT_EQ(invoke("quantai_default").ok, json("Default QuantAI: b-q4_k_m [Q4] \u2014 0 MB"));
}

}  // namespace
}  // namespace ost
