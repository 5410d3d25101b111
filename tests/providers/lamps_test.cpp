/*
 * Tests the status lamps and the image helpers. probe_gpu_status lights gpu from nvidia-smi or
 * from an embedding server reporting CUDA, embed from that server, and ollama from a successful
 * tag list. Each outside program and server is replaced by a fake script, a fake server or a
 * refused address. run_process is checked for its timeout and its whole-output counting,
 * base64_encode against known values and a decoder, and the image analysis for what it sends to
 * Ollama and how it reads the reply.
 */
#include "providers/lamps.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>

#include "helpers.hpp"
#include "support/temp_dir.hpp"

namespace ost::providers {
namespace {

using nlohmann::json;
using test::FakeServer;
using test::Reply;
namespace fs = std::filesystem;

// A folder holding a fake nvidia-smi that records its arguments, prints `out` and exits with
// `code`; put first on PATH for the life of the object.
class FakeNvidiaSmi {
 public:
  // The script writes each argument on its own line to args_file, prints `out` without a newline,
  // adds stderr noise the probe must ignore, and exits with `code`. Its folder goes first on PATH.
  FakeNvidiaSmi(const std::string& out, int code) {
    auto script = dir_ / "nvidia-smi";
    std::string text = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file().string() +
                       "'\nprintf '%s' '" + out + "'\necho noise >&2\nexit " +
                       std::to_string(code) + "\n";
    EXPECT_TRUE(write_file(script, text).has_value());
    ::chmod(script.c_str(), 0755);
    // Removes any args file left behind, so the later check reads this run's arguments.
    fs::remove(args_file());
    path_ =
        std::make_unique<test::ScopedEnv>("PATH", dir_.path().string() + ":" + std::getenv("PATH"));
  }
  ~FakeNvidiaSmi() { path_.reset(); }
  fs::path args_file() const { return dir_ / "args"; }

 private:
  test::TempDir dir_{"ost-smi"};
  std::unique_ptr<test::ScopedEnv> path_;
};

TEST(GpuStatus, KeysInSortedOrder) {
  // The JSON keys come out in sorted order, whatever the field order.
  EXPECT_EQ(to_json(GpuStatus{true, false, true}).dump(),
            R"({"embed":true,"gpu":false,"ollama":true})");
}

// Each case gives the expected embed, gpu and ollama lamps. nvidia-smi lights gpu only on exit 0,
// and three bytes of output suffice where two do not. An embedding /health reply naming "cuda:0"
// lights embed and gpu, but "CUDA" does not, and neither does a 500 status. Ollama lights only on
// a 200 tag list; 404 and 500 leave it off.
TEST(GpuStatus, LampRules) {
  struct Case {
    const char* smi_out;  // nullptr: no nvidia-smi on PATH
    int smi_code;
    std::optional<Reply> health;  // none: no embedding server
    int tags_status;              // 0: no Ollama server
    GpuStatus want;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090\n", 0, std::nullopt, 200, {false, true, true}},
      {"", 0, std::nullopt, 0, {false, false, false}},
      {"ab", 0, std::nullopt, 0, {false, false, false}},
      {"abc", 0, std::nullopt, 0, {false, true, false}},
      {"GPU 0", 9, std::nullopt, 0, {false, false, false}},
      {nullptr,
       0,
       Reply::text("{\"device\":\"cuda:0\"}", "application/json"),
       0,
       {true, true, false}},
      {nullptr,
       0,
       Reply::text("{\"device\":\"CUDA\"}", "application/json"),
       0,
       {false, false, false}},
      {nullptr, 0, Reply::text("cuda but failing", "text/plain", 500), 404, {false, false, false}},
      {nullptr, 0, Reply::text("cpu"), 500, {false, false, false}},
  };
  for (const auto& c : cases) {
    FakeServer embed, ollama;
    if (c.health) embed.on("GET", "/health", *c.health);
    if (c.tags_status) ollama.on("GET", "/api/tags", Reply::json(json::object(), c.tags_status));
    test::Services env(c.tags_status ? ollama.url() : test::refused_url(),
                       c.health ? embed.url() : test::refused_url());
    std::unique_ptr<FakeNvidiaSmi> smi;
    std::unique_ptr<test::ScopedEnv> no_smi;
    if (c.smi_out)
      smi = std::make_unique<FakeNvidiaSmi>(c.smi_out, c.smi_code);
    else
      no_smi = std::make_unique<test::ScopedEnv>("PATH", "/nonexistent");
    GpuStatus got = probe_gpu_status();
    std::string label = std::string(c.smi_out ? c.smi_out : "<none>") + " " +
                        (c.health ? c.health->body : "<none>");
    EXPECT_EQ(got.embed, c.want.embed) << label;
    EXPECT_EQ(got.gpu, c.want.gpu) << label;
    EXPECT_EQ(got.ollama, c.want.ollama) << label;
    if (smi) {
      // The probe asks nvidia-smi for names only, as CSV without a header.
      EXPECT_EQ(read_file(smi->args_file()), "--query-gpu=name\n--format=csv,noheader\n");
    }
  }
}

// SilentServer accepts connections but never answers. The probe must give up within 8 seconds,
// leave every lamp off, and connect to each peer only once.
TEST(GpuStatus, PeersThatNeverAnswerDoNotHoldTheLamps) {
  test::SilentServer embed, ollama;
  test::Services env(ollama.url(), embed.url());
  test::ScopedEnv path("PATH", "/nonexistent");
  auto start = std::chrono::steady_clock::now();
  GpuStatus got = probe_gpu_status();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(to_json(got), to_json(GpuStatus{false, false, false}));
  EXPECT_EQ(embed.accepted(), 1);
  EXPECT_EQ(ollama.accepted(), 1);
}

TEST(GpuStatus, AProgramThatNeverEndsIsStopped) {
  auto start = std::chrono::steady_clock::now();
  // The 300 ms limit stops sleep long before 30 seconds, and the stopped run reports a nonzero
  // exit code.
  auto r = run_process("sleep", {"30"}, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.started);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(GpuStatus, ALargeOutputIsCountedWhole) {
  // 200000 bytes of output must be counted in full.
  auto r = run_process("head", {"-c", "200000", "/dev/zero"}, std::chrono::seconds(10));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_bytes, 200000u);
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.want) << c.in;
}

TEST(Base64, InputsLargerThanOneBlockDecodeBack) {
  // 3 MiB plus 2 bytes is more than one block; the expected size is 4 characters per started group
  // of 3 bytes.
  std::string in(3 * (1 << 20) + 2, '\0');
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i * 7 + i / 251);
  std::string out = base64_encode(in);
  ASSERT_EQ(out.size(), 4 * ((in.size() + 2) / 3));
  std::string back(out.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(back.data()),
                          reinterpret_cast<const unsigned char*>(out.data()),
                          static_cast<int>(out.size()));
  ASSERT_GE(n, 0);
  back.resize(in.size());  // EVP_DecodeBlock keeps the padding's zero bytes
  EXPECT_EQ(back, in);
}

class ImageFile : public ::testing::Test {
 protected:
  test::TempDir dir_{"ost-image"};
  fs::path path_ = dir_ / "image.png";
};

TEST_F(ImageFile, SendsTheFileAsBase64ToTheVisionModel) {
  ASSERT_TRUE(write_file(path_, "Man").has_value());
  FakeServer ollama;
  ollama.on("POST", "/api/generate", Reply::json({{"response", "고양이 사진"}}));
  test::Services env(ollama.url());
  EXPECT_EQ(image_analyze_body(path_.string()), "고양이 사진");
  auto seen = ollama.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The body goes to gemma3:4b with the file's base64 ("Man" becomes "TWFu") and sorted keys.
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      seen[0].body,
      R"({"images":["TWFu"],"model":"gemma3:4b","prompt":"Describe this image in detail. )"
      R"(If it contains text, transcribe it. Respond in Korean if possible.","stream":false})");
}

// Unlike the chat clients, a missing, non-string or non-JSON response gives "No response". An
// empty string is kept, and an HTTP error adds a hint to install gemma3:4b. The empty file is sent
// as an empty image string.
TEST_F(ImageFile, Replies) {
  ASSERT_TRUE(write_file(path_, "").has_value());
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply::json({{"response", ""}}), ""},
      {Reply::json({{"done", true}}), "No response"},
      {Reply::json({{"response", 5}}), "No response"},
      {Reply::text("oops", "text/html"), "No response"},
      {Reply::json({{"error", "model not found"}}, 404),
       "Ollama error: http status: 404. Is gemma3:4b installed?"},
  };
  for (auto& c : cases) {
    FakeServer ollama;
    ollama.on("POST", "/api/generate", c.reply);
    test::Services env(ollama.url());
    EXPECT_EQ(analyze_image(path_.string()), c.want) << c.reply.body;
    ASSERT_EQ(ollama.requests().size(), 1u);
    EXPECT_EQ(ollama.requests()[0].json()["images"], json::array({""}));
  }
}

// An unreadable file yields the system error text and sends no request.
TEST_F(ImageFile, AMissingFileIsNotSent) {
  FakeServer ollama;
  test::Services env(ollama.url());
  EXPECT_EQ(analyze_image(path_.string()), "Cannot read image: No such file or directory");
  EXPECT_TRUE(ollama.requests().empty());
}

}  // namespace
}  // namespace ost::providers
