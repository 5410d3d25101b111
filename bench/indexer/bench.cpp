// Figures for the document index on a generated corpus, beside SQLite FTS5 on the same corpus.
// Not a test: it prints numbers and never fails on them.
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/utf8.hpp"
#include "indexer/graph.hpp"
#include "indexer/hybrid.hpp"
#include "indexer/index.hpp"
#include "indexer/index_file.hpp"
#include "indexer/search.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ost::DocumentIndex;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Bytes the allocator has handed out and not taken back (all arenas).
long heap_kib() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// The process's resident memory.
long rss_kib() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Corpus {
  std::vector<std::string> vocab;
  std::vector<std::pair<std::string, std::string>> docs;
  std::size_t bytes = 0;
};

// The shape of a real folder of notes: every document n_words words drawn evenly from a vocabulary
// of n_vocab distinct words, so nearly every word of a document is a posting of its own; one word
// in twenty is Korean or Greek (with capitals) so the non-ASCII path is exercised too.
Corpus make_even_corpus(std::size_t n_docs, std::size_t n_words, std::size_t n_vocab,
                        std::uint32_t seed) {
  std::mt19937 rng(seed);
  Corpus c;
  const char* letters = "abcdefghijklmnopqrstuvwxyz";
  const char* hangul[] = {"한", "국", "어", "문", "서", "검", "색"};
  const char* greek[] = {"Α", "β", "γ", "Δ", "λ", "μ", "Σ"};
  for (std::size_t i = 0; i < n_vocab; ++i) {
    std::string w;
    if (i % 20 == 7) {
      for (int p = 0; p < 2; ++p) w += hangul[rng() % 7];
    } else if (i % 20 == 13) {
      for (int p = 0; p < 3; ++p) w += greek[rng() % 7];
    } else {
      const int len = 4 + static_cast<int>(rng() % 5);
      for (int p = 0; p < len; ++p) w += letters[rng() % 26];
    }
    c.vocab.push_back(w + std::to_string(i % 10));
  }
  std::uniform_int_distribution<std::size_t> pick(0, n_vocab - 1);
  for (std::size_t d = 0; d < n_docs; ++d) {
    std::string text;
    for (std::size_t i = 0; i < n_words; ++i) {
      std::string w = c.vocab[pick(rng)];
      if (i % 17 == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
      text += w;
      text += (i % 12 == 11) ? ". " : " ";
    }
    c.bytes += text.size();
    c.docs.emplace_back(fmt::format("/docs/folder{}/file{}.txt", d % 100, d), std::move(text));
  }
  return c;
}

// Words with a Zipf-like frequency: a few very common, a long tail of rare ones; one word in
// twenty is Korean or Greek so the non-ASCII path is exercised too.
Corpus make_corpus(std::size_t n_docs, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Corpus c;
  const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi",
                             "ze", "po", "qu", "ex", "an", "il", "or"};
  const char* hangul[] = {"한", "국", "어", "문", "서", "검", "색"};
  const char* greek[] = {"α", "β", "γ", "δ", "λ", "μ", "σ"};
  for (int i = 0; i < 40000; ++i) {
    std::string w;
    int parts = 2 + static_cast<int>(rng() % 3);
    if (i % 20 == 7) {
      for (int p = 0; p < parts; ++p) w += hangul[rng() % 7];
    } else if (i % 20 == 13) {
      for (int p = 0; p < parts + 1; ++p) w += greek[rng() % 7];
    } else {
      for (int p = 0; p < parts; ++p) w += syllables[rng() % 15];
      w += std::to_string(i % 97);
    }
    c.vocab.push_back(w);
  }
  // Zipf over ranks with exponent ~1 through the inverse of a log-uniform draw.
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto word = [&] {
    double r = std::exp(u(rng) * std::log(static_cast<double>(c.vocab.size()))) - 1.0;
    return c.vocab[static_cast<std::size_t>(r) % c.vocab.size()];
  };
  std::uniform_int_distribution<int> len(40, 260);
  for (std::size_t d = 0; d < n_docs; ++d) {
    std::string text;
    int n = len(rng);
    for (int i = 0; i < n; ++i) {
      std::string w = word();
      if (i % 17 == 0 && !w.empty() && w[0] >= 'a' && w[0] <= 'z')
        w[0] = static_cast<char>(w[0] - 32);
      text += w;
      text += (i % 12 == 11) ? ". " : " ";
    }
    c.bytes += text.size();
    c.docs.emplace_back(fmt::format("/docs/folder{}/file{}.txt", d % 100, d), std::move(text));
  }
  return c;
}

std::vector<std::string> make_queries(const Corpus& c, std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    int words = 1 + static_cast<int>(rng() % 3);
    std::string q;
    for (int w = 0; w < words; ++w) {
      // Half the words from the 2,000 most common, half from anywhere.
      std::size_t rank = (rng() % 2) ? rng() % 2000 : rng() % c.vocab.size();
      if (!q.empty()) q += ' ';
      q += c.vocab[rank];
    }
    out.push_back(q);
  }
  return out;
}

// The records of an index file image as (path, text) byte views.
std::vector<std::pair<std::string_view, std::string_view>> one_by_one_records(std::string_view b) {
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return std::size_t{v};
  };
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (std::size_t at = 8; at + 4 <= b.size();) {
    const std::size_t pl = u32(at);
    const std::size_t tl = u32(at + 4 + pl);
    out.emplace_back(b.substr(at + 4, pl), b.substr(at + 8 + pl, tl));
    at += 8 + pl + tl;
  }
  return out;
}

struct Latency {
  double p50 = 0, p99 = 0;
};

template <class F>
Latency measure(const std::vector<std::string>& queries, F&& run) {
  std::vector<double> t;
  t.reserve(queries.size());
  for (const auto& q : queries) {
    auto t0 = Clock::now();
    run(q);
    t.push_back(ms_since(t0));
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 99 / 100)]};
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

}  // namespace

// Arguments: [documents (50000)] [even | zipf (even)] [path to keep the index file at]
int main(int argc, char** argv) {
  const std::size_t n_docs = argc > 1 ? std::stoul(argv[1]) : 50000;
  const std::string shape = argc > 2 ? argv[2] : "even";
  const std::string keep = argc > 3 ? argv[3] : "";
  const std::size_t n_queries = 1000;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("ost-bench-{}", getpid());
  std::filesystem::create_directories(dir);

  Corpus corpus =
      shape == "zipf" ? make_corpus(n_docs, 42) : make_even_corpus(n_docs, 200, 30000, 42);
  const auto queries = make_queries(corpus, n_queries, 7);
  const double mb = static_cast<double>(corpus.bytes) / (1024.0 * 1024.0);
  fmt::print("corpus ({}): {} documents, {:.1f} MiB of text, {} queries of 1-3 words; {} cores\n\n",
             shape, n_docs, mb, n_queries, ost::index_workers());

  // Tokenizing: lower-casing and splitting, the work of every add.
  auto t0 = Clock::now();
  std::size_t tokens = 0;
  for (const auto& [path, text] : corpus.docs)
    ost::for_each_token(ost::lower_text(text), [&](std::string_view) { ++tokens; });
  const double tok_ms = ms_since(t0);

  // Build the index, save it, then time the load of its file.
  DocumentIndex built;
  t0 = Clock::now();
  for (const auto& [path, text] : corpus.docs) ost::add_document(built, path, text);
  const double build_ms = ms_since(t0);
  const std::string file = (dir / "bench.oidx").string();
  ost::INDEX.with([&](auto& held) { held = built; });
  t0 = Clock::now();
  const std::string saved = ost::save_index(file);
  const double save_ms = ms_since(t0);
  ost::clear_index();
  built = DocumentIndex{};
  if (!keep.empty()) std::filesystem::copy_file(file, keep, std::filesystem::copy_options::overwrite_existing);

  // Yardsticks for the load on all cores: the same file built on one thread, and the former
  // load, which added the decoded documents one by one.
  double load_one_ms = 0, load_former_ms = 0;
  {
    auto bytes = ost::read_file(file);
    t0 = Clock::now();
    auto one = ost::decode_index_file(*bytes, 1);
    load_one_ms = ms_since(t0);
    one.reset();
    t0 = Clock::now();
    DocumentIndex former;
    for (const auto& d : one_by_one_records(*bytes))
      ost::add_document(former, ost::lossy_utf8(d.first), ost::lossy_utf8(d.second));
    load_former_ms = ms_since(t0);
  }
  malloc_trim(0);
  const long heap_before = heap_kib();
  const long rss_before = rss_kib();
  t0 = Clock::now();
  const std::string loaded = ost::load_index(file);
  const double load_ms = ms_since(t0);
  const long heap_index = heap_kib() - heap_before;
  const long rss_index = rss_kib() - rss_before;
  std::size_t postings = 0;
  ost::INDEX.with([&](auto& held) {
    for (const auto& [term, list] : held->postings) postings += list.size();
  });

  const Latency bm25 =
      measure(queries, [](const std::string& q) { (void)ost::global_bm25_search(q, 10); });

  // Graph search needs the keyword graph, which an indexing run builds.
  DocumentIndex graph_index = ost::INDEX.with([](auto& held) { return *held; });
  t0 = Clock::now();
  ost::build_keyword_graph(graph_index);
  const double graph_build_ms = ms_since(t0);
  ost::INDEX.with([&](auto& held) { held = std::move(graph_index); });
  const Latency graph =
      measure(queries, [](const std::string& q) { (void)ost::graph_search(q, 10); });

  // Hybrid: 384-dimension vectors for every document; the query vector is given (no server).
  constexpr std::size_t kDim = 384;
  std::mt19937 rng(3);
  std::normal_distribution<float> nd;
  const long rss_before_vectors = heap_kib();
  ost::INDEX.with([&](auto& held) {
    for (std::uint64_t id = 0; id < held->doc_count; ++id) {
      std::vector<float> v(kDim);
      for (float& x : v) x = nd(rng);
      ost::set_embedding(*held, id, std::move(v));
    }
  });
  const long rss_vectors = heap_kib() - rss_before_vectors;
  std::vector<float> qv(kDim);
  for (float& x : qv) x = nd(rng);
  const ost::Vectors qvs{qv};
  const Latency hybrid = measure(queries, [&](const std::string& q) {
    ost::INDEX.with([&](auto& held) { (void)ost::hybrid_search_in(*held, q, 10, qvs); });
  });

  // SQLite FTS5 on the same corpus: insert in one transaction, then bm25-ranked queries that
  // also read each hit's path and first 200 characters, as our hits carry them.
  sqlite3* db = nullptr;
  const std::string db_path = (dir / "fts.db").string();
  check(sqlite3_open(db_path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                     nullptr),
        db, "pragma");
  check(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(path, text)", nullptr, nullptr,
                     nullptr),
        db, "create");
  t0 = Clock::now();
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO docs(path, text) VALUES (?, ?)", -1, &ins, nullptr), db,
        "prepare");
  for (const auto& [path, text] : corpus.docs) {
    sqlite3_bind_text(ins, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  const double fts_insert_ms = ms_since(t0);
  sqlite3_stmt* sel = nullptr;
  check(sqlite3_prepare_v2(
            db,
            "SELECT path, substr(text, 1, 200), bm25(docs) FROM docs WHERE docs MATCH ? "
            "ORDER BY bm25(docs) LIMIT 10",
            -1, &sel, nullptr),
        db, "prepare select");
  std::size_t fts_rows = 0;
  const Latency fts = measure(queries, [&](const std::string& q) {
    // Any of the words, as our BM25 scores every document holding one of them.
    std::string match;
    std::size_t start = 0;
    while (start <= q.size()) {
      std::size_t end = q.find(' ', start);
      if (end == std::string::npos) end = q.size();
      if (!match.empty()) match += " OR ";
      match += "\"" + q.substr(start, end - start) + "\"";
      start = end + 1;
    }
    sqlite3_bind_text(sel, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(sel) == SQLITE_ROW) ++fts_rows;
    sqlite3_reset(sel);
  });
  sqlite3_finalize(sel);
  sqlite3_close(db);
  const auto fts_size =
      std::filesystem::file_size(db_path) + (std::filesystem::exists(db_path + "-wal")
                                                 ? std::filesystem::file_size(db_path + "-wal")
                                                 : 0);

  fmt::print("{:<44}{:>14}{:>14}\n", "", "index", "SQLite FTS5");
  fmt::print("{:<44}{:>14.0f}{:>14.0f}\n", "load index file / insert corpus (ms)", load_ms,
             fts_insert_ms);
  fmt::print("{:<44}{:>14.1f}{:>14.1f}\n", "  of text (MB/s)", mb / (load_ms / 1000.0),
             mb / (fts_insert_ms / 1000.0));
  fmt::print("{:<44}{:>14.0f}{:>14}\n", "  the same on one thread (ms)", load_one_ms, "-");
  fmt::print("{:<44}{:>14.0f}{:>14}\n", "  former load, documents one by one (ms)", load_former_ms,
             "-");
  fmt::print("{:<44}{:>14.3f}{:>14.3f}\n", "BM25 query p50 (ms)", bm25.p50, fts.p50);
  fmt::print("{:<44}{:>14.3f}{:>14.3f}\n", "BM25 query p99 (ms)", bm25.p99, fts.p99);
  fmt::print("{:<44}{:>14.3f}{:>14}\n", "graph query p50 (ms)", graph.p50, "-");
  fmt::print("{:<44}{:>14.3f}{:>14}\n", "graph query p99 (ms)", graph.p99, "-");
  fmt::print("{:<44}{:>14.3f}{:>14}\n", "hybrid query p50, 384 dims, no server (ms)", hybrid.p50,
             "-");
  fmt::print("{:<44}{:>14.3f}{:>14}\n", "hybrid query p99, 384 dims, no server (ms)", hybrid.p99,
             "-");
  fmt::print("{:<44}{:>14.1f}{:>14.1f}\n", "on disk (MiB)",
             static_cast<double>(std::filesystem::file_size(file)) / 1048576.0,
             static_cast<double>(fts_size) / 1048576.0);
  fmt::print("{:<44}{:>14.1f}{:>14}\n", "memory of the held index (MiB, heap)", heap_index / 1024.0,
             "-");
  fmt::print("{:<44}{:>14.2f}{:>14}\n", "  times the text (heap)", heap_index / 1024.0 / mb, "-");
  fmt::print("{:<44}{:>14.1f}{:>14}\n", "resident memory added by the load (MiB)",
             rss_index / 1024.0, "-");
  fmt::print("{:<44}{:>14.2f}{:>14}\n", "  times the text (resident)", rss_index / 1024.0 / mb,
             "-");
  fmt::print("{:<44}{:>14.1f}{:>14}\n", "memory of the vectors (MiB, heap)", rss_vectors / 1024.0,
             "-");
  fmt::print("\n");
  fmt::print("tokenizing (lower-case + split): {:.1f} MB/s, {} tokens\n", mb / (tok_ms / 1000.0),
             tokens);
  fmt::print("add_document of the corpus: {:.0f} ms; save_index: {:.0f} ms ({})\n", build_ms,
             save_ms, saved);
  fmt::print("load_index: {}; {} postings, {:.1f} million postings/s; keyword graph build: {:.0f} ms\n",
             loaded, postings, static_cast<double>(postings) / (load_ms / 1000.0) / 1e6,
             graph_build_ms);
  fmt::print("FTS5 rows read: {}\n", fts_rows);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
