#include "indexer/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace ost {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

}  // namespace

LargeBuffer::LargeBuffer(std::size_t size) {
  if (size == 0) return;
  // A large page is used only where a whole aligned one lies inside the mapping, so a large
  // buffer maps one page more and starts at a boundary.
  const bool large = size >= kLargePage;
  if (large && size > SIZE_MAX - kLargePage) throw std::bad_alloc();
  map_size_ = large ? size + kLargePage : size;
  void* map = ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    map_size_ = 0;
    throw std::bad_alloc();
  }
  map_ = map;
  auto at = reinterpret_cast<std::uintptr_t>(map);
  if (large) {
    at = (at + kLargePage - 1) & ~(kLargePage - 1);
    // Only advice: without large pages the buffer works the same, only slower to fill.
    ::madvise(reinterpret_cast<void*>(at), reinterpret_cast<std::uintptr_t>(map) + map_size_ - at,
              MADV_HUGEPAGE);
  }
  data_ = reinterpret_cast<char*>(at);
  size_ = size;
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
  }
  return *this;
}

LargeBuffer::~LargeBuffer() { release(); }

void LargeBuffer::release() noexcept {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  map_ = nullptr;
  data_ = nullptr;
  size_ = map_size_ = 0;
}

}  // namespace ost
