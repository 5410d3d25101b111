#pragma once
// Memory taken straight from the system, page by page, for large buffers of plain bytes.
#include <cstddef>
#include <string_view>

namespace ost {

// Backs bytes [begin, begin + size) of a writable private mapping with memory now, in one call
// rather than a fault per page. Only a speed-up: where the system cannot (Linux before 5.14) the
// pages come when first written, as always.
void populate_pages(void* begin, std::size_t size);

// A private anonymous mapping of its own. Its room reads as zero and takes memory only where it
// is written, so a buffer may reserve more than it will use; the memory goes back to the system
// when the buffer is destroyed.
//
// With Pages::large, room of 2 MiB or more starts on a 2 MiB boundary and the system is asked to
// back it with large pages: filling tens of megabytes then costs a few dozen page faults instead
// of tens of thousands (on a virtual machine each costs 10-25 us), and readers miss the address
// translation cache less. A large page takes its 2 MiB at the first write into it, so a buffer
// filled piece by piece over a long time (a key/value cache) asks for Pages::normal.
class PageBuffer {
 public:
  enum class Pages { normal, large };

  PageBuffer() = default;
  // Room for size bytes; throws std::bad_alloc when the system has no address space for it.
  explicit PageBuffer(std::size_t size, Pages pages = Pages::large);
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  // Keeps only the first size bytes (never more than it holds); the rest stays mapped.
  void shrink(std::size_t size) {
    if (size < size_) size_ = size;
  }
  // Backs bytes [begin, end) with memory now (see populate_pages); end is clamped to the size.
  void populate(std::size_t begin, std::size_t end);

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
};

}  // namespace ost
