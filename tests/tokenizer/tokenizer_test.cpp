/*
 * Unit tests for the ost tokenizer. Each test builds a tokenizer.json document in memory, loads it
 * through tokenizer_from_json, and checks either the encoded ids or the decoded text. The tests
 * cover normalizers, pre-tokenizers, the WordLevel, BPE, WordPiece and Unigram models, added
 * tokens, post-processors and decoders. file_with supplies every top-level stage as null or empty,
 * so a test sets only the parts it exercises. word_level numbers tokens in list order, which lets
 * pieces turn encoded ids back into token strings for comparison. The final tests require bad
 * files and bad input to come back as error strings that contain the offending part.
 */
#include "tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ost {
namespace {

using json = nlohmann::json;
using Ids = std::vector<std::uint32_t>;

// A tokenizer.json with the given parts; everything else null or empty.
json file_with(json model, json parts = json::object()) {
  // Every top-level key a loader might read is present, with null for unused stages and an empty
  // added_tokens list. The result then depends only on the model and on the parts the test passes.
  json j = {{"version", "1.0"},          {"truncation", nullptr},
            {"padding", nullptr},        {"added_tokens", json::array()},
            {"normalizer", nullptr},     {"pre_tokenizer", nullptr},
            {"model", std::move(model)}, {"post_processor", nullptr},
            {"decoder", nullptr}};
  // Keys in parts overwrite the defaults one by one; a key that is not among the defaults is
  // simply added.
  for (auto& [k, v] : parts.items()) j[k] = v;
  return j;
}

// A word-level model: token i of the list has id i, "[UNK]" is the last id.
json word_level(const std::vector<std::string>& tokens) {
  json vocab = json::object();
  // Ids follow list order and "[UNK]" takes the next one: {"the","final"} gives the=0, final=1 and
  // [UNK]=2. A repeated token keeps the id of its last position, which leaves a gap.
  for (std::size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = i;
  vocab["[UNK]"] = tokens.size();
  return {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "[UNK]"}};
}

// EXPECT rather than ASSERT is used because this helper returns a value; it records the failure
// and returns null, and callers then stop with ASSERT_TRUE on the pointer.
std::shared_ptr<Tokenizer> load(const json& j) {
  auto t = tokenizer_from_json(j.dump());
  EXPECT_TRUE(t.has_value()) << t.error();
  return t ? *t : nullptr;
}

// The tokens the model produced for text, as strings (unknown pieces show as "[UNK]").
std::vector<std::string> pieces(const Tokenizer& tok, std::string_view text) {
  // Passing false keeps post-processors from adding special tokens, so only the model's own tokens
  // come back.
  auto ids = tokenizer_encode(tok, text, false);
  EXPECT_TRUE(ids.has_value()) << ids.error();
  std::vector<std::string> out;
  if (!ids) return out;
  for (auto id : *ids) {
    // Each id is decoded alone with special tokens kept, so with no decoder the string is just
    // that token. A failed decode shows as "?" instead of ending the loop.
    auto s = tokenizer_decode(tok, std::span(&id, 1), false);
    out.push_back(s ? *s : "?");
  }
  return out;
}

using Strings = std::vector<std::string>;

// The text "the-final--countdown" holds three "-" delimiters, two of them adjacent. Removed drops
// them, and with invert keeps only them. MergedWithPrevious glues each one to the piece before it,
// so the second of "--" stands alone. invert swaps the MergedWithPrevious and MergedWithNext
// results. Contiguous keeps "--" as one piece, and Isolated gives the same pieces either way.
TEST(TokenizerSplit, EveryBehaviorWithAndWithoutInvert) {
  const Strings vocab = {"the",  "final",  "countdown", "-",         "--",
                         "the-", "final-", "-final",    "-countdown"};
  struct Case {
    const char* behavior;
    bool invert;
    Strings want;
  };
  const Case cases[] = {
      {"Removed", false, {"the", "final", "countdown"}},
      {"Removed", true, {"-", "-", "-"}},
      {"Isolated", false, {"the", "-", "final", "-", "-", "countdown"}},
      {"Isolated", true, {"the", "-", "final", "-", "-", "countdown"}},
      {"MergedWithPrevious", false, {"the-", "final-", "-", "countdown"}},
      {"MergedWithPrevious", true, {"the", "-final", "-", "-countdown"}},
      {"MergedWithNext", false, {"the", "-final", "-", "-countdown"}},
      {"MergedWithNext", true, {"the-", "final-", "-", "countdown"}},
      {"Contiguous", false, {"the", "-", "final", "--", "countdown"}},
      {"Contiguous", true, {"the", "-", "final", "--", "countdown"}},
  };
  for (const auto& c : cases) {
    // Every case runs with the pattern as a literal String and as a Regex. "-" has no special
    // regex meaning, so both forms must give the same pieces.
    for (json pattern : {json{{"String", "-"}}, json{{"Regex", "-"}}}) {
      json pre = {
          {"type", "Split"}, {"pattern", pattern}, {"behavior", c.behavior}, {"invert", c.invert}};
      auto tok = load(file_with(word_level(vocab), {{"pre_tokenizer", pre}}));
      ASSERT_TRUE(tok);
      EXPECT_EQ(pieces(*tok, "the-final--countdown"), c.want)
          << c.behavior << " invert=" << c.invert << " " << pattern.dump();
    }
  }
}

TEST(TokenizerPreTokenizers, SplitTextAsExpected) {
  struct Case {
    const char* name;
    json pre;
    const char* text;
    Strings want;
  };
  // The two spaces in "Hello  world" leave a lone "▁" under Metaspace with split. ByteLevel shows
  // a space as "Ġ" and a newline as "Ċ". Sequence applies WhitespaceSplit first and then Digits to
  // each of its pieces.
  const Case cases[] = {
      {"digits contiguous",
       {{"type", "Digits"}, {"individual_digits", false}},
       "ab123c4",
       {"ab", "123", "c", "4"}},
      {"digits individual",
       {{"type", "Digits"}, {"individual_digits", true}},
       "ab12",
       {"ab", "1", "2"}},
      {"whitespace", {{"type", "Whitespace"}}, "Hey  man!! ok?", {"Hey", "man", "!!", "ok", "?"}},
      {"whitespace split", {{"type", "WhitespaceSplit"}}, " a\t b!\n", {"a", "b!"}},
      {"punctuation", {{"type", "Punctuation"}}, "a,b¿c", {"a", ",", "b", "¿", "c"}},
      {"punctuation contiguous",
       {{"type", "Punctuation"}, {"behavior", "Contiguous"}},
       "a,,b",
       {"a", ",,", "b"}},
      {"metaspace split",
       {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}},
       "Hello  world",
       {"▁Hello", "▁", "▁world"}},
      {"metaspace no split",
       {{"type", "Metaspace"},
        {"replacement", "▁"},
        {"prepend_scheme", "always"},
        {"split", false}},
       "a b",
       {"▁a▁b"}},
      {"byte level with regex and prefix",
       {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}},
       "it's 42",
       {"Ġit", "'s", "Ġ42"}},
      {"byte level without regex",
       {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}},
       "a b\n",
       {"aĠbĊ"}},
      {"sequence",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "WhitespaceSplit"}}, {{"type", "Digits"}, {"individual_digits", true}}}}},
       "x12 y",
       {"x", "1", "2", "y"}},
  };
  for (const auto& c : cases) {
    // The wanted pieces become the vocabulary, so a wrong split shows up in the comparison as
    // "[UNK]" or as a different string.
    Strings vocab = c.want;
    auto tok = load(file_with(word_level(vocab), {{"pre_tokenizer", c.pre}}));
    ASSERT_TRUE(tok);
    EXPECT_EQ(pieces(*tok, c.text), c.want) << c.name;
  }
}

TEST(TokenizerPreTokenizers, MetaspacePrependSchemes) {
  // Text after an added token does not start the input: "first" leaves it alone.
  struct Case {
    const char* scheme;
    Strings want;
  };
  // "y" comes out as "▁y" under every scheme because the space before it is replaced. Only "x",
  // right after "<s>", differs: it is prefixed only under "always".
  const Case cases[] = {{"first", {"<s>", "x", "</s>", "▁y"}},
                        {"always", {"<s>", "▁x", "</s>", "▁y"}},
                        {"never", {"<s>", "x", "</s>", "▁y"}}};
  for (const auto& c : cases) {
    json added = json::array();
    // Ids 0 and 1 equal the word-level ids of "<s>" and "</s>", so either lookup yields the same
    // id.
    added.push_back({{"id", 0}, {"content", "<s>"}, {"special", true}, {"normalized", false}});
    added.push_back({{"id", 1}, {"content", "</s>"}, {"special", true}, {"normalized", false}});
    json pre = {{"type", "Metaspace"},
                {"replacement", "▁"},
                {"prepend_scheme", c.scheme},
                {"split", false}};
    auto tok = load(file_with(word_level({"<s>", "</s>", "x", "▁x", "▁y"}),
                              {{"pre_tokenizer", pre}, {"added_tokens", added}}));
    ASSERT_TRUE(tok);
    EXPECT_EQ(pieces(*tok, "<s>x</s> y"), c.want) << c.scheme;
  }
}

TEST(TokenizerNormalizers, ProduceTheNormalizedText) {
  struct Case {
    const char* name;
    json normalizer;
    const char* text;
    const char* want;
  };
  // Lowercase turns "İ" into "i" plus a combining dot, so the text grows, and it maps every "Σ" to
  // "σ" with no final form. BertNormalizer with strip_accents null and lowercase on strips the
  // accents. It also drops the control character, turns the tab into a space, and pads the CJK
  // character with spaces, hence the trailing space.
  const Case cases[] = {
      {"NFC", {{"type", "NFC"}}, "cafe\u0301", "caf\u00e9"},
      {"NFD", {{"type", "NFD"}}, "caf\u00e9", "cafe\u0301"},
      {"NFKC", {{"type", "NFKC"}}, "\ufb01\u00b2", "fi2"},
      {"NFKD", {{"type", "NFKD"}}, "\u00e9\ufb01", "e\u0301fi"},
      {"lowercase lengthens dotted I",
       {{"type", "Lowercase"}},
       "İSTANBUL ΣΑΣ",
       "i\u0307stanbul σασ"},
      {"strip both",
       {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
       " \u3000a b\t ",
       "a b"},
      {"strip right only",
       {{"type", "Strip"}, {"strip_left", false}, {"strip_right", true}},
       " a ",
       " a"},
      {"replace string",
       {{"type", "Replace"}, {"pattern", {{"String", "ab"}}}, {"content", "x"}},
       "abcabab",
       "xcxx"},
      {"replace regex",
       {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}},
       "a   b  c d",
       "a b c d"},
      {"prepend", {{"type", "Prepend"}, {"prepend", "▁"}}, "ab", "▁ab"},
      {"bert",
       {{"type", "BertNormalizer"},
        {"clean_text", true},
        {"handle_chinese_chars", true},
        {"strip_accents", nullptr},
        {"lowercase", true}},
       "Héllo\u0001\tWörld中",
       "hello world 中 "},
      {"bert keeps accents and case",
       {{"type", "BertNormalizer"},
        {"clean_text", true},
        {"handle_chinese_chars", false},
        {"strip_accents", false},
        {"lowercase", false}},
       "Héllo\nX",
       "Héllo X"},
      {"sequence",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "Prepend"}, {"prepend", "▁"}},
          {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}}}}},
       "a b",
       "▁a▁b"},
  };
  for (const auto& c : cases) {
    // Without a pre-tokenizer the whole normalized text is one word: id 0 when it is `want`.
    auto tok = load(file_with(word_level({c.want}), {{"normalizer", c.normalizer}}));
    ASSERT_TRUE(tok);
    auto ids = tokenizer_encode(*tok, c.text, false);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, Ids{0}) << c.name;
  }
}

// Builds a BPE model with no unknown token, no fusing and no byte fallback unless extra overrides
// a key. Merges may be given as "a b" strings or as two-element arrays.
json bpe(json vocab, json merges, json extra = json::object()) {
  json m = {{"type", "BPE"},
            {"dropout", nullptr},
            {"unk_token", nullptr},
            {"fuse_unk", false},
            {"byte_fallback", false},
            {"vocab", std::move(vocab)},
            {"merges", std::move(merges)}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

TEST(TokenizerBpe, MergesByRankInBothForms) {
  json vocab = {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"bc", 4}, {"abc", 5}, {"aa", 6}};
  // "b c" outranks "a b": abc -> a bc; with only "a b" and "ab c": abc in one token.
  for (json merges : {json::array({"b c", "a b"}),
                      json::array({json::array({"b", "c"}), json::array({"a", "b"})})}) {
    auto tok = load(file_with(bpe(vocab, merges)));
    ASSERT_TRUE(tok);
    EXPECT_EQ(*tokenizer_encode(*tok, "abc", false), (Ids{0, 4})) << merges.dump();
  }
  auto tok = load(file_with(bpe(vocab, json::array({"a b", "ab c", "a a"}))));
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tokenizer_encode(*tok, "abc", false), Ids{5});
  // Equal pairs merge left to right without overlapping; "a b" outranks "a a".
  EXPECT_EQ(*tokenizer_encode(*tok, "aaa", false), (Ids{6, 0}));
  // Ranks are "a b"=0, "ab c"=1 and "a a"=2. "aaaab" first merges the final "a b". The three
  // remaining "a"s then pair leftmost first into "aa" and "a", giving 6, 0, 3.
  EXPECT_EQ(*tokenizer_encode(*tok, "aaaab", false), (Ids{6, 0, 3}));
}

TEST(TokenizerBpe, LongWordMergesCompletely) {
  // 20000 copies of "ab" with merges up to "abab": the merge loop must not rescan per merge.
  json vocab = {{"a", 0}, {"b", 1}, {"ab", 2}, {"abab", 3}};
  auto tok = load(file_with(bpe(vocab, json::array({"a b", "ab ab"}))));
  ASSERT_TRUE(tok);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "ab";
  auto ids = tokenizer_encode(*tok, text, false);
  ASSERT_TRUE(ids);
  // The 40000 characters merge into 20000 "ab" tokens and then into 10000 "abab" tokens, each with
  // id 3.
  EXPECT_EQ(*ids, Ids(10000, 3));
}

TEST(TokenizerBpe, UnknownCharactersAndByteFallback) {
  json vocab = {{"<unk>", 0}, {"a", 1}, {"<0xC3>", 2}, {"<0xA9>", 3}};
  struct Case {
    const char* name;
    json extra;
    const char* text;
    Ids want;
  };
  // "unk per char" maps "x" and "y" to <unk> separately, while fuse_unk joins the two adjacent
  // unknowns into one. With no unk_token the unknown character is dropped. With byte_fallback, "é"
  // becomes its two UTF-8 byte tokens, ids 2 and 3; "x" has no byte token in this vocabulary and
  // still becomes <unk>.
  const Case cases[] = {
      {"unk per char", {{"unk_token", "<unk>"}}, "axya", {1, 0, 0, 1}},
      {"fused unk", {{"unk_token", "<unk>"}, {"fuse_unk", true}}, "axya", {1, 0, 1}},
      {"no unk drops the char", json::object(), "axa", {1, 1}},
      {"byte fallback", {{"unk_token", "<unk>"}, {"byte_fallback", true}}, "aéx", {1, 2, 3, 0}},
  };
  for (const auto& c : cases) {
    // Empty merges leave every character as its own token, so only the handling of unknown
    // characters decides the ids.
    auto tok = load(file_with(bpe(vocab, json::array(), c.extra)));
    ASSERT_TRUE(tok);
    auto ids = tokenizer_encode(*tok, c.text, false);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, c.want) << c.name;
  }
}

TEST(TokenizerBpe, SubwordPrefixSuffixAndIgnoreMerges) {
  json vocab = {{"a", 0}, {"##b", 1}, {"##c</w>", 2}, {"##bc</w>", 3}, {"abc</w>", 4}, {"c", 5}};
  json extra = {{"continuing_subword_prefix", "##"}, {"end_of_word_suffix", "</w>"}};
  // Inner characters get the prefix, the last one the suffix; a merge drops the prefix of its
  // right side: "##b" + "##c</w>" -> "##bc</w>", "a" + "##bc</w>" -> "abc</w>".
  auto tok = load(file_with(bpe(vocab, json::array({"##b ##c</w>"}), extra)));
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tokenizer_encode(*tok, "abc", false), (Ids{0, 3}));
  auto whole = load(file_with(bpe(vocab, json::array({"##b ##c</w>", "a ##bc</w>"}), extra)));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*tokenizer_encode(*whole, "abc", false), Ids{4});

  json plain = {{"a", 0}, {"b", 1}, {"ab", 2}, {"abb", 3}};
  auto merged = load(file_with(bpe(plain, json::array({"a b"}), {{"ignore_merges", true}})));
  ASSERT_TRUE(merged);
  // A word that is in the vocabulary is taken whole even though no merge builds it.
  EXPECT_EQ(*tokenizer_encode(*merged, "abb", false), Ids{3});
  // "abab" is not in the vocabulary, so merges apply. Two "a b" merges give "ab" "ab", and no
  // merge joins those two.
  EXPECT_EQ(*tokenizer_encode(*merged, "abab", false), (Ids{2, 2}));
}

TEST(TokenizerWordPiece, GreedyLongestMatchAndUnknownWords) {
  json vocab = {{"[UNK]", 0}, {"un", 1},  {"##aff", 2}, {"##able", 3}, {"runn", 4},
                {"##ing", 5}, {"run", 6}, {"##n", 7},   {",", 8}};
  json model = {{"type", "WordPiece"},
                {"unk_token", "[UNK]"},
                {"continuing_subword_prefix", "##"},
                {"max_input_chars_per_word", 9},
                {"vocab", vocab}};
  json decoder = {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}};
  auto tok =
      load(file_with(model, {{"pre_tokenizer", {{"type", "Whitespace"}}}, {"decoder", decoder}}));
  ASSERT_TRUE(tok);
  // "running": runn+##ing beats run+##n+...; "unx": no piece for "x" -> whole word unknown;
  // "unaffables" has more than 9 characters -> unknown.
  auto ids = tokenizer_encode(*tok, "unaffable running, unx unaffables", false);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (Ids{1, 2, 3, 4, 5, 8, 0, 0}));
  // The WordPiece decoder drops "##" and joins each such piece to the one before it, and cleanup
  // removes the space before ",". Each unknown word decodes as "[UNK]".
  EXPECT_EQ(*tokenizer_decode(*tok, *ids, false), "unaffable running, [UNK] [UNK]");
}

TEST(TokenizerUnigram, BestScoringSegmentation) {
  json vocab = json::array({json{"<unk>", 0.0}, json{"a", -1.0}, json{"b", -1.0}, json{"ab", -1.5},
                            json{"abc", -5.0}, json{"c", -2.0}, json{"<0x78>", -3.0}});
  json model = {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}, {"byte_fallback", false}};
  auto tok = load(file_with(model));
  ASSERT_TRUE(tok);
  // abc: "ab"+"c" (-3.5) beats "abc" (-5) and "a"+"b"+"c" (-4); unknown "xy" is one token.
  EXPECT_EQ(*tokenizer_encode(*tok, "abc", false), (Ids{3, 5}));
  EXPECT_EQ(*tokenizer_encode(*tok, "xyab", false), (Ids{0, 3}));
  // The model json is changed in place and loaded again, so the second tokenizer differs from the
  // first only in byte_fallback.
  model["byte_fallback"] = true;
  auto bytes = load(file_with(model));
  ASSERT_TRUE(bytes);
  // "x" falls back to its byte token; "y" has none and stays unknown.
  EXPECT_EQ(*tokenizer_encode(*bytes, "xa", false), (Ids{6, 1}));
  EXPECT_EQ(*tokenizer_encode(*bytes, "ya", false), (Ids{0, 1}));
}

TEST(TokenizerAddedTokens, FlagsDecideMatchingAndStripping) {
  json added = json::array();
  added.push_back({{"id", 10},
                   {"content", "<X>"},
                   {"lstrip", true},
                   {"rstrip", true},
                   {"normalized", false},
                   {"special", true}});
  added.push_back({{"id", 11},
                   {"content", "cat"},
                   {"single_word", true},
                   {"normalized", false},
                   {"special", false}});
  added.push_back({{"id", 12}, {"content", "HELLO"}, {"normalized", true}, {"special", false}});
  json pre = {{"type", "WhitespaceSplit"}};
  auto tok = load(file_with(
      word_level({"a", "b", "concat", "con", "hello"}),
      {{"added_tokens", added}, {"normalizer", {{"type", "Lowercase"}}}, {"pre_tokenizer", pre}}));
  ASSERT_TRUE(tok);
  struct Case {
    const char* text;
    Ids want;
  };
  // lstrip and rstrip on "<X>" swallow the spaces around it. single_word keeps "cat" from matching
  // inside "concat", which is then vocab id 2. "HELLO" is marked normalized, so after Lowercase
  // both spellings match it. "<X>" also matches with no spaces around it, twice in a row.
  const Case cases[] = {
      {"a   <X>   b", {0, 10, 1}}, {"cat concat", {11, 2}},      {"a cat", {0, 11}},
      {"HeLLo hello", {12, 12}},   {"a<X><X>b", {0, 10, 10, 1}},
  };
  for (const auto& c : cases) {
    // Special tokens are requested, but no post-processor is set, so the wanted ids hold no extra
    // tokens.
    auto ids = tokenizer_encode(*tok, c.text, true);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, c.want) << c.text;
  }
  // Special tokens are skipped on request; normalized added tokens decode normalized.
  Ids ids = {0, 10, 11, 12};
  EXPECT_EQ(*tokenizer_decode(*tok, ids, true), "a cat hello");
  // With no decoder the tokens are joined with spaces, so when kept, "<X>" appears between "a" and
  // "cat".
  EXPECT_EQ(*tokenizer_decode(*tok, ids, false), "a <X> cat hello");
}

TEST(TokenizerPostProcessors, AddTokensOnlyWhenAsked) {
  struct Case {
    const char* name;
    json post;
    Ids want;
  };
  // The template wraps sequence A in "<s>" and "</s>", and the special-token entry for "</s>" maps
  // to two ids, 8 and 9. pair is empty because only single inputs are encoded.
  json tpl = {{"type", "TemplateProcessing"},
              {"single",
               {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
              {"pair", json::array()},
              {"special_tokens",
               {{"<s>", {{"id", "<s>"}, {"ids", {7}}, {"tokens", {"<s>"}}}},
                {"</s>", {{"id", "</s>"}, {"ids", {8, 9}}, {"tokens", {"</", "s>"}}}}}}};
  json bert = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}};
  json roberta = {{"type", "RobertaProcessing"},
                  {"sep", {"</s>", 5}},
                  {"cls", {"<s>", 4}},
                  {"trim_offsets", true},
                  {"add_prefix_space", false}};
  json bytelevel = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", false}};
  // Each processor receives the one-word input "a", id 0. ByteLevel adds no tokens, so the
  // Sequence ends up with only BertProcessing's [CLS] and [SEP] around it.
  const Case cases[] = {
      {"template", tpl, {7, 0, 8, 9}},
      {"bert", bert, {2, 0, 3}},
      {"roberta", roberta, {4, 0, 5}},
      {"byte level", bytelevel, {0}},
      {"sequence", {{"type", "Sequence"}, {"processors", {bytelevel, bert}}}, {2, 0, 3}},
  };
  for (const auto& c : cases) {
    auto tok = load(file_with(word_level({"a"}), {{"post_processor", c.post}}));
    ASSERT_TRUE(tok);
    EXPECT_EQ(*tokenizer_encode(*tok, "a", true), c.want) << c.name;
    // Without special tokens, every processor must leave the ids untouched.
    EXPECT_EQ(*tokenizer_encode(*tok, "a", false), Ids{0}) << c.name;
  }
}

TEST(TokenizerDecoders, TurnTokensIntoText) {
  struct Case {
    const char* name;
    json decoder;
    Strings tokens;
    const char* want;
  };
  // ByteLevel turns the incomplete UTF-8 sequence at the end of "ĠcafÃ" into U+FFFD. ByteFallback
  // turns "<0x..>" tokens into bytes: two of them complete "é", and an incomplete sequence gives
  // one U+FFFD per byte. In the Replace, Fuse and Strip chain, Strip with start 1 removes one
  // leading space from "  Hi there". WordPiece cleanup removes the space before punctuation.
  const Case cases[] = {
      {"none joins with spaces", nullptr, {"a", "b"}, "a b"},
      {"byte level, broken character", {{"type", "ByteLevel"}}, {"ĠcafÃ", "Ġok"}, " caf\ufffd ok"},
      {"metaspace",
       {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}},
       {"▁Hello", "▁", "▁world"},
       "Hello  world"},
      {"metaspace never",
       {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "never"}},
       {"▁Hi"},
       " Hi"},
      {"byte fallback",
       {{"type", "Sequence"}, {"decoders", {{{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}},
       {"<0xC3>", "<0xA9>", "x", "<0xC3>", "y", "<0xF0>", "<0x9F>"},
       "éx\ufffdy\ufffd\ufffd"},
      {"replace and strip",
       {{"type", "Sequence"},
        {"decoders",
         {{{"type", "Replace"}, {"pattern", {{"String", "▁"}}}, {"content", " "}},
          {{"type", "Fuse"}},
          {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}},
       {"▁▁Hi", "▁there"},
       " Hi there"},
      {"bpe suffix",
       {{"type", "BPEDecoder"}, {"suffix", "</w>"}},
       {"hel", "lo</w>", "you</w>"},
       "hello you"},
      {"wordpiece cleanup",
       {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}},
       {"Hello", ",", "world", "##s", "!", "?", "##!"},
       "Hello, worlds!?!"},
  };
  for (const auto& c : cases) {
    Strings vocab;
    Ids ids;
    // Ids follow first appearance. The position is found before the push, so a new token's id
    // equals the current vocabulary size, which is the index it takes once appended; a repeated
    // token reuses its earlier id.
    for (const auto& t : c.tokens) {
      auto at = std::find(vocab.begin(), vocab.end(), t);
      ids.push_back(static_cast<std::uint32_t>(at - vocab.begin()));
      if (at == vocab.end()) vocab.push_back(t);
    }
    auto tok = load(file_with(word_level(vocab), {{"decoder", c.decoder}}));
    ASSERT_TRUE(tok);
    // Special tokens are skipped, but none of these tokens is special, so all of them are decoded.
    auto text = tokenizer_decode(*tok, ids, true);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

// A file whose normalizer is a sequence of sequences, levels deep.
std::string deep_normalizer(const json& model, std::size_t levels) {
  // The normalizer starts as a "@" placeholder. Its dumped form "\"@\"" is three characters long,
  // and the replace swaps it for the nested text, so the deep structure only ever exists as a
  // string here. Two levels give
  // {"type":"Sequence","normalizers":[{"type":"Sequence","normalizers":[{"type":"Lowercase"}]}]}.
  std::string text = file_with(model, {{"normalizer", "@"}}).dump();
  std::string nested;
  for (std::size_t i = 0; i < levels; ++i) nested += R"({"type":"Sequence","normalizers":[)";
  nested += R"({"type":"Lowercase"})";
  for (std::size_t i = 0; i < levels; ++i) nested += "]}";
  return text.replace(text.find("\"@\""), 3, nested);
}

TEST(TokenizerErrors, BadFilesAreLoadErrors) {
  auto model = word_level({"a"});
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Each file must fail to load with an error containing the given text. Examples are an unknown
  // type name, the missing merge result "ab", the word truncation for a non-null truncation, and
  // the 512-level nesting limit.
  const Case cases[] = {
      {"not JSON", "{\"model\": ", "malformed"},
      {"not an object", "[1, 2]", "not a JSON object"},
      {"no model", json{{"normalizer", nullptr}}.dump(), "no model"},
      {"unknown normalizer", file_with(model, {{"normalizer", {{"type", "Precompiled"}}}}).dump(),
       "Precompiled"},
      {"unknown pre-tokenizer",
       file_with(model, {{"pre_tokenizer", {{"type", "UnicodeScripts"}}}}).dump(),
       "UnicodeScripts"},
      {"unknown model", file_with({{"type", "Bigram"}, {"vocab", json::object()}}).dump(),
       "Bigram"},
      {"unknown post-processor", file_with(model, {{"post_processor", {{"type", "Foo"}}}}).dump(),
       "Foo"},
      {"unknown decoder", file_with(model, {{"decoder", {{"type", "CTC"}}}}).dump(), "CTC"},
      {"bad regex",
       file_with(model, {{"pre_tokenizer",
                          {{"type", "Split"},
                           {"pattern", {{"Regex", "(a"}}},
                           {"behavior", "Isolated"},
                           {"invert", false}}}})
           .dump(),
       "regular expression"},
      {"bad behavior",
       file_with(model, {{"pre_tokenizer",
                          {{"type", "Split"},
                           {"pattern", {{"String", "a"}}},
                           {"behavior", "Sideways"},
                           {"invert", false}}}})
           .dump(),
       "Sideways"},
      {"merge with a token not in the vocab",
       file_with(bpe({{"a", 0}, {"b", 1}}, json::array({"a b"}))).dump(), "\"ab\""},
      {"merge that is not two tokens", file_with(bpe({{"a", 0}}, json::array({"ab"}))).dump(),
       "merge"},
      {"merges not a list", file_with(bpe({{"a", 0}}, {{"a", "b"}})).dump(), "merges"},
      {"vocab id of the wrong type", file_with(bpe({{"a", "zero"}}, json::array())).dump(),
       "vocab"},
      {"field of the wrong type",
       file_with(model, {{"decoder", {{"type", "Strip"}, {"content", 1}}}}).dump(), "malformed"},
      {"truncation", file_with(model, {{"truncation", {{"max_length", 5}}}}).dump(), "truncation"},
      {"normalizers nested 100000 deep", deep_normalizer(model, 100'000), "nested deeper than 512"},
  };
  for (const auto& c : cases) {
    auto t = tokenizer_from_json(c.text);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_NE(t.error().find(c.message), std::string::npos) << c.name << ": " << t.error();
  }
  // A missing file is also a load error, and the error names the path.
  auto missing = tokenizer_load("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("/nonexistent/tokenizer.json"), std::string::npos);
}

TEST(TokenizerErrors, BadInputIsAnError) {
  auto tok = load(file_with(word_level({"a"})));
  ASSERT_TRUE(tok);
  // The lone 0xff byte is not valid UTF-8, so encoding fails with an error that mentions UTF-8.
  auto enc = tokenizer_encode(*tok, "a\xff", true);
  ASSERT_FALSE(enc.has_value());
  EXPECT_NE(enc.error().find("UTF-8"), std::string::npos);
  // The vocabulary holds only ids 0 ("a") and 1 ("[UNK]"), so 99 is unknown and the error must
  // name it.
  Ids ids = {0, 99};
  auto dec = tokenizer_decode(*tok, ids, true);
  ASSERT_FALSE(dec.has_value());
  EXPECT_NE(dec.error().find("99"), std::string::npos);
  // A WordLevel model without its unknown token in the vocabulary cannot encode unknown words.
  auto no_unk = load(file_with({{"type", "WordLevel"}, {"vocab", {{"a", 0}}}, {"unk_token", "?"}}));
  ASSERT_TRUE(no_unk);
  EXPECT_FALSE(tokenizer_encode(*no_unk, "b", true).has_value());
}

}  // namespace
}  // namespace ost
