#include "indexer/indexing.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include "common/utf8.hpp"
#include "indexer/extract.hpp"
#include "indexer/graph.hpp"
#include "indexer/hybrid.hpp"
#include "indexer/index_file.hpp"

namespace ost {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 27> kTextExtensions = {
    "txt",  "md",  "rs",   "py",   "js",   "ts",  "cpp", "c",    "h",
    "hpp",  "cs",  "java", "json", "html", "css", "xml", "yaml", "yml",
    "toml", "cfg", "ini",  "log",  "csv",  "sql", "sh",  "bat",  "ps1"};
constexpr std::array<std::string_view, 4> kOfficeExtensions = {"docx", "xlsx", "pptx", "pdf"};

bool skipped_directory(std::string_view name) {
  return name.starts_with('.') || name == "target" || name == "__pycache__" ||
         name == "node_modules";
}

// The first n characters (scalar values) of a text.
std::string_view first_scalars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// The folders being walked, by their resolved paths: a link back to one of them would walk
// without end, so the walk does not follow it. Other links are followed.
struct Walk {
  const KnownPaths& known;
  DocumentIndex& index;
  std::stop_token stop;
  std::vector<fs::path> ancestors;
};

void walk(Walk& w, const fs::path& dir);

void visit_entry(Walk& w, const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {  // follows links
    if (skipped_directory(lossy_utf8(path.filename().native()))) return;
    walk(w, path);
    return;
  }
  auto size = fs::file_size(path, ec);
  if (ec || !accepted_file(path, size)) return;
  std::string text_path = lossy_utf8(path.native());
  if (w.known.contains(text_path)) return;
  auto text = extract_text(path);
  if (!text) return;
  add_document(w.index, std::move(text_path), std::move(*text));
  PROCESSED.fetch_add(1);
}

void walk(Walk& w, const fs::path& dir) {
  std::error_code ec;
  fs::path resolved = fs::canonical(dir, ec);
  if (!ec) {
    for (const auto& a : w.ancestors)
      if (a == resolved) return;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  w.ancestors.push_back(resolved);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (w.stop.stop_requested()) break;
    visit_entry(w, dir / it->path().filename());
  }
  w.ancestors.pop_back();
}

void embed_new_documents(DocumentIndex& index, std::size_t from, std::stop_token stop) {
  std::vector<std::string> texts;
  for (std::size_t i = from; i < index.docs.size(); ++i)
    texts.emplace_back(first_scalars(index.docs[i].text, kEmbedChars));
  for (std::size_t first = 0; first < texts.size(); first += kEmbedBatch) {
    if (stop.stop_requested()) return;
    std::size_t count = std::min(kEmbedBatch, texts.size() - first);
    std::vector<std::string> batch(texts.begin() + first, texts.begin() + first + count);
    auto vectors = embed_texts(batch);
    if (!vectors) return;
    for (std::size_t j = 0; j < count && j < vectors->size(); ++j)
      set_embedding(index, from + first + j, std::move((*vectors)[j]));
  }
}

// The one indexing job. Starts (and waits) are taken one at a time under `starts`; `current` is
// the stop source of the run going now, under its own lock so that a stop never waits behind a
// start that is waiting for the previous run to finish.
struct Job {
  std::mutex starts;
  std::jthread thread;
  std::mutex stop_lock;
  std::stop_source current{std::nostopstate};
};

// Never destroyed: a run still going when the program exits is simply lost, as before.
Job& job() {
  static Job* const one = new Job;
  return *one;
}

}  // namespace

bool accepted_file(const fs::path& path, std::uintmax_t size) {
  auto ext = lower_extension(path);
  if (!ext) return false;
  for (auto e : kOfficeExtensions)
    if (*ext == e) return size <= kOfficeSizeLimit;
  for (auto e : kTextExtensions)
    if (*ext == e) return size <= kPlainTextLimit;
  return false;
}

void index_directory(const fs::path& dir, DocumentIndex& index, const KnownPaths& known,
                     std::stop_token stop) {
  Walk w{known, index, std::move(stop), {}};
  walk(w, dir);
}

void run_indexing(std::string path, std::optional<DocumentIndex> start, std::stop_token stop) {
  DocumentIndex index = start ? std::move(*start) : DocumentIndex{};
  KnownPaths known;
  for (const auto& d : index.docs) known.insert(d.path);
  const std::size_t d = known.size();

  index_directory(fs::path(path), index, known, stop);

  if (index.docs.size() != d) {
    build_keyword_graph(index);
    if (d < index.docs.size()) embed_new_documents(index, d, stop);
  }
  {
    auto slot = INDEX.lock();
    *slot = std::move(index);
  }
  save_index(auto_index_path());
  INDEXING.store(false);
}

std::string start_indexing(const std::string& path) {
  if (INDEXING.load()) return "Indexing already in progress";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return fmt::format("Path not found: {}", path);  // follows links
  Job& j = job();
  std::lock_guard one_start(j.starts);
  // A stopped run may still be finishing; this run starts from what that one publishes.
  if (j.thread.joinable()) j.thread.join();
  bool expected = false;
  if (!INDEXING.compare_exchange_strong(expected, true)) return "Indexing already in progress";
  std::optional<DocumentIndex> copy = *INDEX.lock();
  PROCESSED.store(copy ? copy->docs.size() : 0);
  j.thread = std::jthread(
      [](std::stop_token stop, std::string p, std::optional<DocumentIndex> c) {
        run_indexing(std::move(p), std::move(c), std::move(stop));
      },
      path, std::move(copy));
  {
    std::lock_guard l(j.stop_lock);
    j.current = j.thread.get_stop_source();
  }
  // A stop that came while the thread was being made found no run to ask.
  if (!INDEXING.load()) j.current.request_stop();
  return fmt::format("Indexing started: {}", path);
}

void stop_indexing() {
  INDEXING.store(false);
  Job& j = job();
  std::lock_guard l(j.stop_lock);
  j.current.request_stop();
}

void wait_indexing() {
  Job& j = job();
  std::lock_guard one_start(j.starts);
  if (j.thread.joinable()) j.thread.join();
}

std::string index_start_body(std::string path) { return start_indexing(path); }

std::string indexing_status() {
  std::size_t p = PROCESSED.load();
  bool running = INDEXING.load();
  std::size_t g = 0;
  {
    auto slot = INDEX.lock();
    if (*slot) g = (*slot)->doc_count;
  }
  if (!running)
    return g > 0 ? fmt::format("Ready: {} files indexed (cumulative)", g)
                 : "No index. Use: index <path>";
  if (g > 0 && p > g) return fmt::format("Indexing... {} total ({} new)", p, g > p ? 0 : p - g);
  return fmt::format("Indexing... {} files processed", p);
}

}  // namespace ost
