#include "common/page_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older systems refuse it
#endif

namespace ost {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

}  // namespace

void populate_pages(void* begin, std::size_t size) {
  if (size == 0) return;
  static const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(begin) / page * page;
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(begin) + size;
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

PageBuffer::PageBuffer(std::size_t size, Pages pages) {
  if (size == 0) return;
  // A large page is used only where a whole aligned one lies inside the mapping, so a large
  // buffer maps one page more and starts at a boundary.
  const bool large = pages == Pages::large && size >= kLargePage;
  if (large && size > SIZE_MAX - kLargePage) throw std::bad_alloc();
  map_size_ = large ? size + kLargePage : size;
  void* map = ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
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

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() { release(); }

void PageBuffer::populate(std::size_t begin, std::size_t end) {
  if (end > size_) end = size_;
  if (begin < end) populate_pages(data_ + begin, end - begin);
}

void PageBuffer::release() noexcept {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  map_ = nullptr;
  data_ = nullptr;
  size_ = map_size_ = 0;
}

}  // namespace ost
