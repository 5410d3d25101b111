#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>

#include "common/files.hpp"
#include "zip/archive.hpp"

// Every allocation of this program goes through here, so the test can see the largest one.
namespace {
std::atomic<std::size_t> largest_allocation{0};
}

void* operator new(std::size_t n) {
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (n > seen && !largest_allocation.compare_exchange_weak(seen, n)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// g++ takes these replacements for a mismatch of new and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ost::zip {
namespace {

namespace fs = std::filesystem;

struct Tally {
  int opened = 0, found = 0, read = 0, refused = 0;
};

void try_archive(const fs::path& dir, const std::string& bytes, Tally& t) {
  static const char* const kNames[] = {"stored.txt", "deflate.txt", "deflate64.txt", "bzip2.txt",
                                       "lzma.txt",   "xz.txt",      "zstd.txt"};
  // A new file each time: rewriting one file in place makes some file systems flush it to disk.
  static int serial = 0;
  const fs::path path = dir / (std::to_string(serial++) + ".zip");
  ASSERT_TRUE(write_file(path, bytes).has_value());
  auto a = Archive::open(path);
  fs::remove(path);
  if (!a) return;
  ++t.opened;
  for (const char* name : kNames) {
    auto e = a->find(name);
    if (!e) continue;
    ++t.found;
    if (a->read_text(*e))
      ++t.read;
    else
      ++t.refused;
  }
}

TEST(ZipFuzz, DamagedArchivesAreRefusedWithoutCrashOrRunawayMemory) {
  const fs::path dir = fs::temp_directory_path() / ("ost-zip-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string bases[] = {
      read_file(fs::path(ZIP_FIXTURES) / "methods.zip").value(),
      read_file(fs::path(ZIP_FIXTURES) / "zip64.zip").value(),
  };
  Tally t;

  // Every byte of each archive inverted in turn: headers, directory and compressed data.
  for (const auto& base : bases)
    for (std::size_t i = 0; i < base.size(); ++i) {
      std::string m = base;
      m[i] = static_cast<char>(~m[i]);
      try_archive(dir, m, t);
    }

  // Random damage, the same on every run: a few bytes overwritten, sometimes a cut.
  std::mt19937 rng(20261217);
  for (int k = 0; k < 2000; ++k) {
    std::string m = bases[k % 2];
    const int changes = 1 + static_cast<int>(rng() % 6);
    for (int c = 0; c < changes; ++c) {
      std::size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0:
          m[at] = static_cast<char>(rng());
          break;
        case 1:
          m[at] = 0;
          break;
        case 2:
          m[at] = static_cast<char>(0xff);
          break;
        default:
          if (rng() % 8 == 0) m.resize(at + 1);
          break;
      }
    }
    try_archive(dir, m, t);
  }
  fs::remove_all(dir);

  // The damage reached every layer: some archives still open, some entries still read, and
  // many reads are refused.
  EXPECT_GT(t.opened, 1000);
  EXPECT_GT(t.read, 1000);
  EXPECT_GT(t.refused, 500);
  // An entry's output is reserved up front for its declared size, at most 64 MiB; a lying size
  // costs address space, not memory, and nothing larger is ever asked for.
  EXPECT_LE(largest_allocation.load(), (std::size_t{64} << 20) + 1);
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "kB";  // peak resident memory
}

}  // namespace
}  // namespace ost::zip
