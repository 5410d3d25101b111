#include "quant_ai/models_folder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support.hpp"

namespace ost {
namespace {

using namespace ost::test;

std::vector<std::string> names(const std::vector<GgufModelFile>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.name);
  return out;
}

TEST(QuantTag, FirstPatternInFixedOrderOfTheLowerCasedFileName) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"a-q8_0.gguf", "Q8"},
      {"b-q4_k_m.gguf", "Q4"},
      {"MODEL-Q5_K_S.gguf", "Q5"},
      {"model-f16.gguf", "GGUF"},
      {"model-iq4_xs.gguf", "Q4"},
      {"x-q4-q2.gguf", "Q2"},  // the order of the patterns decides, not their place in the name
      {"x-q2-q4.gguf", "Q2"},
      {"q6-and-q3.gguf", "Q3"},
      {"models-q8/plain.gguf", "GGUF"},  // only the file name counts
      {"/data/models/llama.Q6_K.gguf", "Q6"},
      {"q1.gguf", "GGUF"},
  };
  for (const auto& c : cases) EXPECT_EQ(quant_tag(c.path), c.want) << c.path;
}

TEST(QuantPreference, RankThenLengthThenLowerCasedName) {
  struct Case {
    const char* name;
    int rank;
  } cases[] = {
      {"llama-q4_k_m", 0},      {"llama-Q4_K_M", 0}, {"llama-q4_k_s", 1}, {"llama-q4_0", 2},
      {"model-iq4_xs", 2},      {"llama-q5_k_m", 3}, {"llama-q8_0", 4},   {"model-f16", 5},
      {"llama-Q4_\u212A_M", 0},  // the Kelvin sign lower-cases to an ASCII k
  };
  for (const auto& c : cases) {
    auto key = quant_preference(c.name);
    EXPECT_EQ(std::get<0>(key), c.rank) << c.name;
    EXPECT_EQ(std::get<1>(key), std::string_view(c.name).size()) << c.name;
  }
  EXPECT_EQ(std::get<2>(quant_preference("Llama-Q4")), "llama-q4");
  EXPECT_LT(quant_preference("big-q4_k_m"), quant_preference("llama-q4_k_m"));
  EXPECT_LT(quant_preference("abc-q4_k_m"), quant_preference("ABD-q4_k_m"));
}

TEST(ListGgufModels, KeepsExactExtensionSortsByteWiseAndTagsEachEntry) {
  TempDir dir;
  for (const char* f : {"b-q4_k_m.gguf", "a-q8_0.gguf", "c.GGUF", "d.Gguf", "notes.txt",
                        "e.gguf.bak", ".gguf", "Zed.gguf", "a.b.gguf", "a.gguf"})
    touch(dir / f);
  fs::create_directory(dir / "folder-q5.gguf");  // the kind of entry is not tested

  auto list = list_gguf_models(dir.path());
  EXPECT_EQ(names(list),
            (std::vector<std::string>{"Zed", "a", "a-q8_0", "a.b", "b-q4_k_m", "folder-q5"}));
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[2].path, (dir / "a-q8_0.gguf").string());
  EXPECT_EQ(list[2].quant, "Q8");
  EXPECT_EQ(list[2].size, "0 MB");
  EXPECT_EQ(list[4].quant, "Q4");
  EXPECT_EQ(list[5].quant, "Q5");
}

TEST(ListGgufModels, SizeFollowsLinksAndReadsLargeFiles) {
  TempDir dir;
  {
    // Sparse: costs no disk space.
    touch(dir / "big-q4.gguf");
    fs::resize_file(dir / "big-q4.gguf", 1'500'000'000);
    touch(dir / "mid.bin", std::string(2'500'000, 'x'));
    fs::create_symlink(dir / "mid.bin", dir / "link-q8.gguf");
    fs::create_symlink(dir / "missing.bin", dir / "dangling.gguf");
  }
  auto list = list_gguf_models(dir.path());
  ASSERT_EQ(names(list), (std::vector<std::string>{"big-q4", "dangling", "link-q8"}));
  EXPECT_EQ(list[0].size, "1.5 GB");
  EXPECT_EQ(list[1].size, "0 MB");  // unreadable metadata counts as 0 bytes
  EXPECT_EQ(list[2].size, "2 MB");
}

TEST(ListGgufModels, NamesThatAreNotUtf8GetReplacementCharacters) {
  TempDir dir;
  touch(dir / "m\xff-q4.gguf");
  auto list = list_gguf_models(dir.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "m\xEF\xBF\xBD-q4");
  EXPECT_EQ(list[0].path, (dir.path().string() + "/m\xEF\xBF\xBD-q4.gguf"));
  EXPECT_EQ(list[0].quant, "Q4");
}

TEST(ListGgufModels, MissingOrUnreadableFolderListsAsEmpty) {
  TempDir dir;
  EXPECT_TRUE(list_gguf_models(dir / "absent").empty());
  touch(dir / "file.gguf");
  EXPECT_TRUE(list_gguf_models(dir / "file.gguf").empty());  // not a folder
}

TEST(DefaultGgufModel, FollowsThePreferenceNotTheListOrder) {
  struct Case {
    std::vector<const char*> files;
    const char* want;  // nullptr: none
  } cases[] = {
      {{"a-q8_0.gguf", "b-q4_k_m.gguf", "c.GGUF", "notes.txt"}, "b-q4_k_m"},
      {{"llama-q4_k_m.gguf", "big-q4_k_m.gguf"}, "big-q4_k_m"},  // equal rank: shorter name
      {{"model-f16.gguf", "z-q8_0.gguf"}, "z-q8_0"},
      {{"model-f16.gguf", "notes.txt"}, "model-f16"},
      {{"m-q5_0.gguf", "m-q4_k_s.gguf", "m-q4_0.gguf"}, "m-q4_k_s"},
      {{"m-q8_0.gguf", "m-q5_1.gguf"}, "m-q5_1"},
      {{"m-iq4_xs.gguf", "m-q5_k.gguf"}, "m-iq4_xs"},
      // Equal keys (same lower-cased name): the listing's byte-wise order decides.
      {{"b-Q8.gguf", "B-q8.gguf"}, "B-q8"},
      {{"notes.txt"}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* f : c.files) touch(dir / f);
    auto m = default_gguf_model(dir.path());
    if (!c.want) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.want;
    EXPECT_EQ(m->name, c.want);
    EXPECT_EQ(m->path, (dir / (std::string(c.want) + ".gguf")).string());
  }
}

// The commands' bodies work on data/models next to the executable.
class ModelsFolderBodies : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(models_folder()); }
  void TearDown() override { fs::remove_all(models_folder()); }
};

TEST_F(ModelsFolderBodies, EmptyOrMissingFolderIsMadeAndReportsNoModels) {
  EXPECT_TRUE(quant_list_body().empty());
  EXPECT_TRUE(fs::is_directory(models_folder()));
  fs::remove_all(models_folder());
  EXPECT_EQ(quantai_default_body(), "No GGUF models found");
  EXPECT_TRUE(fs::is_directory(models_folder()));
  EXPECT_FALSE(find_default_model().has_value());
}

TEST_F(ModelsFolderBodies, ListItemsInNameOrderAndTheDefaultLine) {
  fs::create_directories(models_folder());
  touch(models_folder() / "a-q8_0.gguf", std::string(3'000'000, 'x'));
  touch(models_folder() / "b-q4_k_m.gguf", std::string(1'200'000, 'x'));
  touch(models_folder() / "c.GGUF");
  touch(models_folder() / "notes.txt");

  nlohmann::json reply = nlohmann::json::array();
  for (const auto& item : quant_list_body()) reply.push_back(to_json(item));
  EXPECT_EQ(reply.dump(), R"([["a-q8_0 [Q8]","3 MB"],["b-q4_k_m [Q4]","1 MB"]])");
  EXPECT_EQ(quantai_default_body(), "Default QuantAI: b-q4_k_m [Q4] \u2014 1 MB");
  auto d = find_default_model();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->path, (models_folder() / "b-q4_k_m.gguf").string());
}

}  // namespace
}  // namespace ost
