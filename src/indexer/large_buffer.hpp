#pragma once
// Memory for large, short-lived buffers of plain bytes or records.
#include <cstddef>
#include <string_view>

namespace ost {

// A memory mapping of its own that the system may back with large pages: filling tens of
// megabytes so costs a few dozen page faults rather than tens of thousands, which matters most
// on virtual machines, where every fault is expensive. Its memory goes back to the system when
// it is destroyed.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Room for size bytes, not yet touched (they read as zero); throws std::bad_alloc when the
  // system has none.
  explicit LargeBuffer(std::size_t size);
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer();

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  // Keeps only the first size bytes (never more than it holds); the rest stays mapped.
  void shrink(std::size_t size) {
    if (size < size_) size_ = size;
  }

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
};

}  // namespace ost
