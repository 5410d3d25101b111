// The document index's commands: the three searches, loading, saving and clearing the index, and
// the background indexing run (start, status, stop).
#include <fmt/format.h>

#include <array>

#include "app/args.hpp"
#include "app/dispatch.hpp"
#include "common/session_log.hpp"
#include "indexer/graph.hpp"
#include "indexer/hybrid.hpp"
#include "indexer/index.hpp"
#include "indexer/index_file.hpp"
#include "indexer/indexing.hpp"
#include "indexer/search.hpp"

namespace ost {
namespace {

constexpr std::uint64_t kSearchHits = 10;

// A search command: reads `query`, logs "{word} {query}", replies with the hits as results.
template <std::vector<SearchHit> (*search)(std::string_view, std::uint64_t)>
void search_command(CallPtr call, std::string_view log_word) {
  auto args = take_texts(*call, {"query"});
  if (!args) return;
  auto& [query] = *args;
  append_session_log(fmt::format("> {} {}", log_word, query));
  call->resolve(search_reply(to_search_results(search(query, kSearchHits))));
}

void cmd_search_bm25(CallPtr call) {
  search_command<global_bm25_search>(std::move(call), "kb");
}
void cmd_search_graph(CallPtr call) {
  search_command<graph_search>(std::move(call), "kbg");
}

void cmd_search_hybrid(CallPtr call) {
  search_command<hybrid_search>(std::move(call), "kbh");
}

void cmd_index_load(CallPtr call) {
  auto args = take_texts(*call, {"path"});
  if (!args) return;
  auto& [path] = *args;
  log_command_line("> index load", path);
  call->resolve(load_index(path));
}

void cmd_index_save(CallPtr call) {
  auto args = take_texts(*call, {"path"});
  if (!args) return;
  auto& [path] = *args;
  log_command_line("> index save", path);
  call->resolve(save_index(path));
}

void cmd_index_clear(CallPtr call) {
  append_session_log("> index clear");
  call->resolve(clear_index());
}

void cmd_index_status(CallPtr call) { call->resolve(indexing_status()); }

void cmd_index_stop(CallPtr call) {
  append_session_log("> index stop");
  INDEXING.store(false);
  call->resolve("Indexing stopped");
}

// Asynchronous: runs as a task on a runtime worker; the start itself runs on the blocking pool.
void cmd_index_start(CallPtr call) {
  blocking_text_command(std::move(call), "path", "> index", index_start_body);
}

constexpr std::array kCommands{
    Command{"search_bm25", false, cmd_search_bm25},
    Command{"search_graph_cmd", false, cmd_search_graph},
    Command{"search_hybrid_cmd", false, cmd_search_hybrid},
    Command{"index_load", false, cmd_index_load},
    Command{"index_save", false, cmd_index_save},
    Command{"index_clear", false, cmd_index_clear},
    Command{"index_status", false, cmd_index_status},
    Command{"index_stop", false, cmd_index_stop},
    Command{"index_start", true, cmd_index_start},
};

}  // namespace

std::span<const Command> index_commands() { return kCommands; }

}  // namespace ost
