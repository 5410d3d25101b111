// Reference models with reference logits for a fixed prompt and continuation: ours must match them
// within the tolerance given with the data (1e-4 for float weights, 0.03 for quantized ones).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cuda_llama/support.hpp"

namespace ost::test {
namespace {

namespace fs = std::filesystem;

// These are the ids the reference logits were produced for. Their count, 8, sets how many rows
// logits_prompt.f32 must hold.
const std::vector<uint32_t> kPrompt = {1, 15043, 3186, 29892, 920, 526, 366, 29973};
// Every logits row is this many floats, and row() and the size checks slice the files by it.
constexpr size_t kVocab = 32000;

// Reads a whole file as raw 4-byte floats in host byte order. The count is the file size divided
// by 4, so trailing bytes that make up less than a float are dropped.
std::vector<float> read_rows(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<float> v(fs::file_size(p) / 4);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * 4));
  return v;
}

// Returns floats [r*kVocab, (r+1)*kVocab). For example, r = 7 takes elements 224000 to 256000, the
// last prompt row. The caller must make sure rows holds that many.
std::vector<float> row(const std::vector<float>& rows, size_t r) {
  return std::vector<float>(rows.begin() + long(r * kVocab), rows.begin() + long((r + 1) * kVocab));
}

// The tokens fed after the prompt, from the reference's greedy list.
std::vector<uint32_t> greedy_tokens(const fs::path& p) {
  std::ifstream f(p);
  std::vector<uint32_t> ids;
  std::string line;
  // Blank lines and lines starting with '#' are skipped. Each other line holds a step and an id,
  // and only the id is kept, in file order.
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    uint32_t step, id;
    in >> step >> id;
    ids.push_back(id);
  }
  return ids;
}

struct Fixture {
  const char* folder;
  const char* file;
  double tol;
};

// Makes gtest print a fixture as its folder name.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.folder; }

class ReferenceModels : public ::testing::TestWithParam<Fixture> {};

TEST_P(ReferenceModels, PromptAndGreedyContinuation) {
  const Fixture& fx = GetParam();
  const fs::path dir = fs::path(OST_ENGINE_FIXTURES) / fx.folder;
  // Missing reference data skips the case instead of failing it.
  if (!fs::exists(dir / fx.file)) GTEST_SKIP() << "reference data not found in " << dir;
  auto file = tensor::MappedFile::open(dir / fx.file);
  ASSERT_TRUE(file) << file.error();
  auto content = tensor::gguf_read_content(**file);
  ASSERT_TRUE(content) << content.error();
  auto model = llama::load_llama_model(std::move(*content), *file, tensor::ComputeDevice::cpu());
  ASSERT_TRUE(model) << model.error();

  const auto prompt_rows = read_rows(dir / "ref/logits_prompt.f32");
  ASSERT_EQ(prompt_rows.size(), kPrompt.size() * kVocab);
  // The whole prompt in one call.
  auto batch = step(*model, kPrompt, 0);
  ASSERT_TRUE(batch) << batch.error();
  // A multi-position step returns only the last position's logits, so they are compared with the
  // last prompt row.
  EXPECT_LE(max_diff(*batch, row(prompt_rows, kPrompt.size() - 1)), fx.tol);
  // The prompt one token per call: every position's logits.
  for (size_t p = 0; p < kPrompt.size(); ++p) {
    auto got = step(*model, {kPrompt[p]}, p);
    ASSERT_TRUE(got) << got.error();
    EXPECT_LE(max_diff(*got, row(prompt_rows, p)), fx.tol) << "position " << p;
  }
  // Then the reference's greedy tokens at positions 8, 9, ...
  const auto greedy_rows = read_rows(dir / "ref/logits_greedy.f32");
  const auto tokens = greedy_tokens(dir / "ref/greedy.txt");
  // There must be at least one greedy token per greedy logits row. Step j is fed at position 8 +
  // j, just after the prompt.
  ASSERT_GE(tokens.size(), greedy_rows.size() / kVocab);
  for (size_t j = 0; j < greedy_rows.size() / kVocab; ++j) {
    auto got = step(*model, {tokens[j]}, kPrompt.size() + j);
    ASSERT_TRUE(got) << got.error();
    EXPECT_LE(max_diff(*got, row(greedy_rows, j)), fx.tol) << "greedy step " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, ReferenceModels,
                         ::testing::Values(Fixture{"tiny", "tiny-F32.gguf", 1e-4},
                                           Fixture{"tiny-Q8_0", "tiny-Q8_0.gguf", 0.03},
                                           Fixture{"tiny256-Q4_K_M", "tiny256-Q4_K_M.gguf", 0.03}),
                         [](const auto& info) {
                           // gtest parameter names allow only letters, digits and underscores, so
                           // each '-' in the folder name becomes '_'.
                           std::string n = info.param.folder;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace ost::test
