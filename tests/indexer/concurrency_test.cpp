// Searches running while other threads swap the held index in and out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "indexer/graph.hpp"
#include "indexer/index_file.hpp"
#include "indexer/search.hpp"
#include "support.hpp"

namespace ost {
namespace {

// Two index files: every document of the first holds "shared" once; the second has other texts.
struct Files {
  test::TempDir dir;
  std::string small = dir.file("small.oidx"), large = dir.file("large.oidx");
  Files() {
    std::vector<std::pair<std::string, std::string>> a, b;
    for (int i = 0; i < 50; ++i)
      a.emplace_back("s" + std::to_string(i), "shared word " + std::to_string(i));
    for (int i = 0; i < 400; ++i)
      b.emplace_back("l" + std::to_string(i), "shared other text number " + std::to_string(i));
    test::hold(test::make_index(a));
    EXPECT_TRUE(save_index(small).starts_with("Index saved: 50 docs"));
    test::hold(test::make_index(b));
    EXPECT_TRUE(save_index(large).starts_with("Index saved: 400 docs"));
    clear_index();
  }
};

// A search sees the whole of one index or none: hits come from one file only.
void check_hits(const std::vector<SearchHit>& hits, std::atomic<int>& mixed) {
  if (hits.empty()) return;
  const char first = hits[0].source[0];
  for (const auto& h : hits)
    if (h.source[0] != first) ++mixed;
}

TEST(Concurrency, SearchesWhileLoadsSwapAndClearsRun) {
  Files files;
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, searches{0}, loads{0};
  std::thread loader([&] {
    // At least 60 swaps, and on until the searchers have run a while, however busy the machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 60 || (searches < 60 && std::chrono::steady_clock::now() < give_up); ++i) {
      const std::string reply = load_index(i % 2 ? files.large : files.small);
      EXPECT_TRUE(reply == "Index loaded: 50 docs" || reply == "Index loaded: 400 docs") << reply;
      ++loads;
    }
    stop = true;
  });
  std::thread clearer([&] {
    while (!stop) {
      EXPECT_EQ(clear_index(), "Index cleared");
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::thread saver([&] {
    test::TempDir out;
    while (!stop) {
      const std::string reply = save_index(out.file("copy.oidx"));
      EXPECT_TRUE(reply == "No index to save" || reply.starts_with("Index saved: ")) << reply;
    }
  });
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t)
    searchers.emplace_back([&, t] {
      while (!stop) {
        switch (t) {
          case 0:
            check_hits(global_bm25_search("shared", 10), mixed);
            break;
          case 1:
            check_hits(graph_search("shared word", 10), mixed);
            break;
          default:
            (void)reference_context("shared text");
            break;
        }
        ++searches;
      }
    });
  loader.join();
  clearer.join();
  saver.join();
  for (auto& s : searchers) s.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GE(loads.load(), 60);
  EXPECT_GE(searches.load(), 60);
}

}  // namespace
}  // namespace ost
