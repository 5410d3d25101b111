// The ZIP reader and the office documents' text: the input is written to a .docx file, its text
// extracted, and every entry name of the seeds looked up and read through the archive directly.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "indexer/extract.hpp"
#include "zip/archive.hpp"

namespace {

std::filesystem::path input_path() {
  namespace fs = std::filesystem;
  // A memory file system where there is one: every input is written once.
  std::error_code ec;
  fs::path dir = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  return dir / ("ostrelle-fuzz-" + std::to_string(::getpid()) + ".docx");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path path = input_path();
  static const char* const kNames[] = {
      "word/document.xml", "xl/sharedStrings.xml", "ppt/slides/slide1.xml",
      "stored.txt",        "deflate.txt",          "deflate64.txt",
      "bzip2.txt",         "lzma.txt",             "xz.txt",
      "zstd.txt",          "a.txt",                "text.txt"};
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  (void)ost::extract_text(path);
  if (auto archive = ost::zip::Archive::open(path)) {
    for (const char* name : kNames) {
      auto entry = archive->find(name);
      if (!entry) continue;
      auto bytes = archive->read(*entry);
      if (bytes && bytes->size() != entry->size) std::abort();
      (void)archive->read_text(*entry);
    }
  }
  std::filesystem::remove(path);
  return 0;
}
