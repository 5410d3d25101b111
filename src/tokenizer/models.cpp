/*
 * Builds the models that turn one pre-split word into vocabulary ids, from their JSON
 * descriptions. WordPiece takes the longest known prefix again and again, WordLevel looks up the
 * whole word, and Unigram picks the cut with the highest total score by dynamic programming over a
 * byte trie. make_model takes the type from "type" or guesses it from the fields present, then
 * hands off to a factory that checks the fields and fills the model. Every tokenize appends ids to
 * out; a word that cannot be covered becomes the unknown token, or a failure when the model has
 * none.
 */
#include <fmt/format.h>

#include <array>
#include <limits>

#include "tokenizer/unicode.hpp"
#include "tokenizer/vocab.hpp"

namespace ost::tok {

namespace {

class WordPiece : public VocabModel {
 public:
  std::string unk = "[UNK]";
  std::string prefix = "##";
  std::size_t max_chars = 100;

  // Greedy longest match: from start, try the longest rest of the word and shrink it one code
  // point at a time until vocab knows it; every piece after the first carries prefix. Example with
  // "play" and "##ing" known: "playing" finds "play" at end=4, then "##ing". Ids wait in subs, so
  // out gains nothing from a word that ends as unknown.
  Result<void> tokenize(std::string_view w, std::vector<std::uint32_t>& out) const override {
    if (w.empty()) return {};
    // Length is counted in code points, not bytes.
    if (count_cps(w) > max_chars) return push_unk(unk, out);
    std::vector<std::uint32_t> subs;
    std::string buf;
    std::size_t start = 0;
    while (start < w.size()) {
      std::size_t end = w.size();
      std::optional<std::uint32_t> found;
      while (start < end) {
        buf.clear();
        if (start > 0) buf = prefix;
        buf.append(w.substr(start, end - start));
        if ((found = vocab.get(buf))) break;
        // Step end back past UTF-8 continuation bytes (10xxxxxx) so a candidate never ends inside
        // a character; when end reaches start, found stays empty.
        do --end;
        while (end > start && (static_cast<unsigned char>(w[end]) & 0xC0) == 0x80);
      }
      // One uncovered position makes the whole word a single unknown and drops the pieces already
      // found.
      if (!found) return push_unk(unk, out);
      subs.push_back(*found);
      start = end;
    }
    out.insert(out.end(), subs.begin(), subs.end());
    return {};
  }
};

class WordLevel : public VocabModel {
 public:
  std::string unk;

  // Only an exact whole-word entry counts; make_wordlevel sets unk, with "<unk>" when the file
  // gives none.
  Result<void> tokenize(std::string_view w, std::vector<std::uint32_t>& out) const override {
    if (auto id = vocab.get(w)) {
      out.push_back(*id);
      return {};
    }
    return push_unk(unk, out);
  }
};

// Pieces with log-probability scores; a word is cut where the sum of scores is highest.
class Unigram : public Model {
 public:
  std::vector<std::string> pieces;
  std::vector<double> scores;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids;
  std::optional<std::uint32_t> unk_id;
  bool byte_fallback = false;
  // Starts at the largest double so the first vocab score replaces it; tokenize derives the
  // unknown score from it.
  double min_score = std::numeric_limits<double>::max();
  // Byte trie over all pieces: node -> children by byte, and the piece id ending there.
  std::unordered_map<std::uint64_t, std::uint32_t> edges;
  // Indexed by trie node, node 0 being the root; -1 means no piece ends at that node.
  std::vector<std::int64_t> node_piece{-1};

  // An edge key packs the parent node above the low 8 bits and the byte in them, so one hash map
  // holds every child link. Must run after pieces and ids are filled.
  void build_trie() {
    for (std::uint32_t id = 0; id < pieces.size(); ++id) {
      std::uint32_t node = 0;
      for (unsigned char b : pieces[id]) {
        auto key = (static_cast<std::uint64_t>(node) << 8) | b;
        auto it = edges.find(key);
        if (it == edges.end()) {
          auto next = static_cast<std::uint32_t>(node_piece.size());
          node_piece.push_back(-1);
          it = edges.emplace(key, next).first;
        }
        node = it->second;
      }
      // Takes the id from ids rather than the loop index, so a duplicate piece ends at the id that
      // insert_or_assign kept, the later one.
      node_piece[node] = ids.at(pieces[id]);
    }
  }

  // best[i] keeps the highest score for the first i bytes, where the last piece of that cut
  // starts, and that piece's id. From each character boundary the trie is walked along s, and
  // every piece found offers the score at its end. Every character gets either a piece that covers
  // exactly it or an unknown, so each later boundary is reached before it is read.
  Result<void> tokenize(std::string_view s, std::vector<std::uint32_t>& out) const override {
    if (s.empty()) return {};
    struct Best {
      double score = 0;
      std::int64_t start = -1;
      std::uint32_t id = 0;
    };
    // Puts an unknown character 10 below the lowest piece score, under any single known piece.
    const double unk_score = min_score - 10.0;
    std::vector<Best> best(s.size() + 1);
    for (std::size_t at = 0; at < s.size();) {
      const double here = best[at].score;
      const std::size_t mblen = cp_len(static_cast<unsigned char>(s[at]));
      bool single = false;
      std::uint32_t node = 0;
      for (std::size_t k = at; k < s.size(); ++k) {
        auto it =
            edges.find((static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(s[k]));
        if (it == edges.end()) break;
        node = it->second;
        if (node_piece[node] < 0) continue;
        auto id = static_cast<std::uint32_t>(node_piece[node]);
        Best& t = best[k + 1];
        double cand = scores[id] + here;
        if (t.start < 0 || cand > t.score) t = {cand, static_cast<std::int64_t>(at), id};
        // A piece covering exactly this one character means the unknown fallback is not needed
        // here.
        if (k + 1 - at == mblen) single = true;
      }
      if (!single) {
        if (!unk_id) return fail("Unigram: a character has no piece and the model has no unk_id");
        Best& t = best[at + mblen];
        double cand = unk_score + here;
        if (t.start < 0 || cand > t.score) t = {cand, static_cast<std::int64_t>(at), *unk_id};
      }
      at += mblen;
    }
    // Walk back; runs of unknown pieces become one.
    std::vector<std::string_view> parts;
    std::size_t unk_begin = 0, unk_end = 0;
    bool in_unk = false;
    // Walk back from the end through the start links. Neighbouring unknown pieces merge: unk_end
    // stays at the rightmost one and unk_begin moves left, so two unknown characters "ab" become
    // one part "ab".
    for (std::size_t end = s.size(); end > 0;) {
      const Best& node = best[end];
      auto start = static_cast<std::size_t>(node.start);
      if (unk_id && node.id == *unk_id) {
        if (!in_unk) unk_end = end;
        in_unk = true;
        unk_begin = start;
      } else {
        if (in_unk) parts.push_back(s.substr(unk_begin, unk_end - unk_begin));
        in_unk = false;
        parts.push_back(s.substr(start, end - start));
      }
      end = start;
    }
    if (in_unk) parts.push_back(s.substr(unk_begin, unk_end - unk_begin));
    // Parts were gathered right to left, so they are read in reverse. A merged unknown run is
    // looked up as text first and only then handled by the fallback.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      auto found = ids.find(*it);
      if (found != ids.end()) {
        out.push_back(found->second);
        continue;
      }
      // Each byte must have its own "<0xHH>" piece, such as "<0x41>" for byte 0x41; if any byte
      // lacks one, the whole part becomes the unknown id.
      if (byte_fallback) {
        std::vector<std::uint32_t> bytes;
        for (unsigned char b : *it) {
          auto bid = ids.find(fmt::format("<0x{:02X}>", b));
          if (bid == ids.end()) break;
          bytes.push_back(bid->second);
        }
        if (bytes.size() == it->size()) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (!unk_id) return fail("Unigram: a piece is unknown and the model has no unk_id");
      out.push_back(*unk_id);
    }
    return {};
  }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override {
    if (id >= pieces.size()) return std::nullopt;
    return pieces[id];
  }
  std::optional<std::uint32_t> token_to_id(std::string_view t) const override {
    auto it = ids.find(t);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
};

Result<std::unique_ptr<Model>> make_wordpiece(const json& j, ModelTables& tables) {
  auto m = std::make_unique<WordPiece>();
  auto v = Vocab::from_model(j, tables);
  if (!v) return fail("WordPiece: " + v.error());
  m->vocab = std::move(*v);
  m->unk = field_or<std::string>(j, "unk_token", "[UNK]");
  m->prefix = field_or<std::string>(j, "continuing_subword_prefix", "##");
  m->max_chars = field_or<std::size_t>(j, "max_input_chars_per_word", 100);
  return m;
}

Result<std::unique_ptr<Model>> make_wordlevel(const json& j, ModelTables& tables) {
  auto m = std::make_unique<WordLevel>();
  auto v = Vocab::from_model(j, tables);
  if (!v) return fail("WordLevel: " + v.error());
  m->vocab = std::move(*v);
  m->unk = field_or<std::string>(j, "unk_token", "<unk>");
  return m;
}

// The array order gives the ids. For a duplicate piece the map keeps the later id, while pieces
// and scores keep both entries.
Result<std::unique_ptr<Model>> make_unigram(const json& j) {
  auto m = std::make_unique<Unigram>();
  const json& vocab = j.at("vocab");
  if (!vocab.is_array()) return fail("Unigram: vocab must be an array of [piece, score]");
  for (auto& item : vocab) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_number()) {
      return fail("Unigram: vocab must be an array of [piece, score]");
    }
    auto id = static_cast<std::uint32_t>(m->pieces.size());
    m->pieces.push_back(item[0].get<std::string>());
    m->scores.push_back(item[1].get<double>());
    m->ids.insert_or_assign(m->pieces.back(), id);
    m->min_score = std::min(m->min_score, m->scores.back());
  }
  // A missing or null unk_id leaves the model without one; otherwise it must be an unsigned id
  // inside the vocab.
  if (auto it = j.find("unk_id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() >= m->pieces.size()) {
      return fail("Unigram: unk_id is not an id of the vocabulary");
    }
    m->unk_id = it->get<std::uint32_t>();
  }
  m->byte_fallback = field_or(j, "byte_fallback", false);
  m->build_trie();
  return m;
}

}  // namespace

// Without "type", the order of the checks decides: merges (in tables or in j) mean BPE, an array
// vocab means Unigram, WordPiece fields mean WordPiece, and anything else is WordLevel.
Result<std::unique_ptr<Model>> make_model(const json& j, ModelTables tables) {
  if (!j.is_object()) return fail("model must be an object");
  std::string type;
  if (j.contains("type")) {
    type = j.at("type").get<std::string>();
  } else if (tables.merges || j.contains("merges")) {
    type = "BPE";
  } else if (j.contains("vocab") && j.at("vocab").is_array()) {
    type = "Unigram";
  } else if (j.contains("continuing_subword_prefix") || j.contains("max_input_chars_per_word")) {
    type = "WordPiece";
  } else {
    type = "WordLevel";
  }
  if (type == "BPE") return make_bpe(j, std::move(tables));
  // WordPiece and WordLevel borrow tables; only BPE takes ownership of them.
  if (type == "WordPiece") return make_wordpiece(j, tables);
  if (type == "WordLevel") return make_wordlevel(j, tables);
  if (type == "Unigram") {
    // Unigram reads its vocab from j, so a vocab already moved into tables is rejected with the
    // same message as a wrong shape.
    if (tables.vocab) return fail("Unigram: vocab must be an array of [piece, score]");
    return make_unigram(j);
  }
  return fail("unsupported model \"" + type + "\"");
}

}  // namespace ost::tok
