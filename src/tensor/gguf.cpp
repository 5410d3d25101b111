/*
 * Maps a model file read-only, parses its GGUF header into metadata values and tensor
 * descriptions, and hands out tensors that point straight into the file's bytes. MappedFile holds
 * either a private mmap of a file or an owned byte vector. gguf_parse walks those bytes with a
 * bounds-checked Cursor and returns a message on malformed input instead of reading past the end.
 * Every tensor's byte range is checked against the size at parse time. Each QuantizedTensor keeps
 * a shared_ptr to its file, so the bytes live as long as any tensor reading them.
 */
#include "tensor/gguf.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/result.hpp"

namespace ost::tensor {

// ---- the mapping ----------------------------------------------------------------------------

std::expected<std::shared_ptr<const MappedFile>, std::string> MappedFile::open(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  // Only regular files are mapped; a directory or device has no usable size.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  std::shared_ptr<MappedFile> f(new MappedFile());
  f->size_ = size_t(st.st_size);
  // An empty file is not mapped: data_ keeps its default and mapped_ stays false, so the
  // destructor does not unmap.
  if (f->size_ > 0) {
    // Populate now: a model is read whole by its first forward pass anyway, and page faults
    // during decoding would cost more than faulting everything in one go here.
    void* p = ::mmap(nullptr, f->size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
      std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    f->data_ = static_cast<const uint8_t*>(p);
    f->mapped_ = true;
  }
  ::close(fd);
  return std::shared_ptr<const MappedFile>(std::move(f));
}

std::shared_ptr<const MappedFile> MappedFile::from_bytes(std::vector<uint8_t> bytes) {
  std::shared_ptr<MappedFile> f(new MappedFile());
  f->owned_ = std::move(bytes);
  // mapped_ stays false for owned bytes, so release ignores them and the destructor leaves the
  // vector to free itself.
  f->data_ = f->owned_.data();
  f->size_ = f->owned_.size();
  return f;
}

// Drops only whole pages inside [p, p + n), with begin rounded up and end rounded down. With
// 4096-byte pages, p = 0x1100 and n = 0x3000 give begin 0x2000 and end 0x4000, which is two pages.
// The mapping is private and read-only, so a dropped page is read from the file again if touched.
void MappedFile::release(const uint8_t* p, size_t n) const {
  if (!mapped_ || p < data_ || p + n > data_ + size_) return;
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (uintptr_t(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (uintptr_t(p) + n) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (mapped_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

// ---- values ---------------------------------------------------------------------------------

namespace {
const char* type_label(GgufType t) {
  switch (t) {
    case GgufType::U8:
      return "u8";
    case GgufType::I8:
      return "i8";
    case GgufType::U16:
      return "u16";
    case GgufType::I16:
      return "i16";
    case GgufType::U32:
      return "u32";
    case GgufType::I32:
      return "i32";
    case GgufType::F32:
      return "f32";
    case GgufType::Bool:
      return "bool";
    case GgufType::String:
      return "string";
    case GgufType::Array:
      return "array";
    case GgufType::U64:
      return "u64";
    case GgufType::I64:
      return "i64";
    case GgufType::F64:
      return "f64";
  }
  return "?";
}
}  // namespace

std::string gguf_value_text(const GgufValue& v) {
  const char* t = type_label(v.type);
  return std::visit(
      [&](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          // Strings are cut to 60 characters plus "...", and arrays show only their count and
          // element type, which keeps the text to one line.
          std::string s = x.size() > 60 ? x.substr(0, 60) + "..." : x;
          return fmt::format("{} \"{}\"", t, s);
        } else if constexpr (std::is_same_v<X, GgufArray>) {
          return fmt::format("array of {} {}", x.items.size(), type_label(x.elem_type));
        } else if constexpr (std::is_same_v<X, bool>) {
          return fmt::format("{} {}", t, x ? "true" : "false");
        } else {
          return fmt::format("{} {}", t, x);
        }
      },
      v.value);
}

std::expected<uint32_t, std::string> gguf_value_to_u32(const GgufValue& v) {
  if (v.type != GgufType::U32)
    return std::unexpected(fmt::format("not a u32 {}", gguf_value_text(v)));
  // Only an exact u32 is accepted. Unsigned scalars are held as uint64_t, so a value read as u32
  // narrows back without loss.
  return uint32_t(std::get<uint64_t>(v.value));
}

std::expected<float, std::string> gguf_value_to_f32(const GgufValue& v) {
  if (v.type != GgufType::F32)
    return std::unexpected(fmt::format("not a f32 {}", gguf_value_text(v)));
  return float(std::get<double>(v.value));
}

// ---- parsing --------------------------------------------------------------------------------

namespace {

// Reads the header in order. Each read checks the bytes left first, so a failed read leaves pos
// unchanged.
struct Cursor {
  std::span<const uint8_t> bytes;
  size_t pos = 0;

  size_t left() const { return bytes.size() - pos; }

  template <class T>
  std::expected<T, std::string> get(const char* what) {
    if (left() < sizeof(T))
      return std::unexpected(
          fmt::format("unexpected end of file reading {} at byte {}", what, pos));
    T v;
    // memcpy is used because pos has no alignment; values come out in the host's byte order.
    std::memcpy(&v, bytes.data() + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }

  std::expected<std::string, std::string> string(const char* what) {
    auto len = get<uint64_t>(what);
    if (!len) return std::unexpected(len.error());
    // The length is checked before the string is built, so a huge declared length fails with a
    // message instead of a huge allocation.
    if (*len > left())
      return std::unexpected(
          fmt::format("{} length {} at byte {} runs past the end of the file", what, *len, pos));
    std::string s(reinterpret_cast<const char*>(bytes.data() + pos), size_t(*len));
    pos += size_t(*len);
    return s;
  }
};

std::expected<GgufValue, std::string> read_value(Cursor& c, uint32_t type_id, int depth);

std::expected<GgufValue, std::string> read_scalar(Cursor& c, GgufType t) {
  // Each successful case replaces the placeholder and widens what it read: unsigned to uint64_t,
  // signed to int64_t, floats to double, and any nonzero byte to true.
  GgufValue v{t, uint64_t(0)};
#define OST_READ(T, store)                 \
  {                                        \
    auto x = c.get<T>("a metadata value"); \
    if (!x) return fail(x.error());        \
    v.value = store;                       \
    return v;                              \
  }
  switch (t) {
    case GgufType::U8:
      OST_READ(uint8_t, uint64_t(*x));
    case GgufType::I8:
      OST_READ(int8_t, int64_t(*x));
    case GgufType::U16:
      OST_READ(uint16_t, uint64_t(*x));
    case GgufType::I16:
      OST_READ(int16_t, int64_t(*x));
    case GgufType::U32:
      OST_READ(uint32_t, uint64_t(*x));
    case GgufType::I32:
      OST_READ(int32_t, int64_t(*x));
    case GgufType::F32:
      OST_READ(float, double(*x));
    case GgufType::Bool:
      OST_READ(uint8_t, *x != 0);
    case GgufType::U64:
      OST_READ(uint64_t, uint64_t(*x));
    case GgufType::I64:
      OST_READ(int64_t, int64_t(*x));
    case GgufType::F64:
      OST_READ(double, double(*x));
    case GgufType::String: {
      auto s = c.string("a string value");
      if (!s) return fail(s.error());
      v.value = std::move(*s);
      return v;
    }
    // Arrays never reach here because read_value handles them first, so this case only falls
    // through to the internal error.
    case GgufType::Array:
      break;
  }
#undef OST_READ
  return fail("internal: not a scalar type");
}

std::expected<GgufValue, std::string> read_value(Cursor& c, uint32_t type_id, int depth) {
  if (type_id > uint32_t(GgufType::F64))
    return std::unexpected(
        fmt::format("unknown metadata value type {} at byte {}", type_id, c.pos));
  GgufType t = GgufType(type_id);
  if (t != GgufType::Array) return read_scalar(c, t);
  // A top-level value has depth 0, so arrays nest at most four levels and a fifth level is
  // refused, which bounds the recursion.
  if (depth >= 4) return std::unexpected("metadata arrays nested too deeply");
  auto et = c.get<uint32_t>("an array type");
  if (!et) return std::unexpected(et.error());
  auto n = c.get<uint64_t>("an array length");
  if (!n) return std::unexpected(n.error());
  if (*et > uint32_t(GgufType::F64))
    return std::unexpected(fmt::format("unknown array element type {}", *et));
  // Every element takes at least one byte, so a count beyond the bytes left is malformed.
  if (*n > c.left())
    return std::unexpected(fmt::format("array length {} runs past the end of the file", *n));
  GgufArray arr{GgufType(*et), {}};
  // The reserve is bounded by the length check above, so a forged count cannot ask for more than
  // the bytes left.
  arr.items.reserve(size_t(*n));
  for (uint64_t i = 0; i < *n; ++i) {
    auto item = read_value(c, *et, depth + 1);
    if (!item) return std::unexpected(item.error());
    arr.items.push_back(std::move(*item));
  }
  return GgufValue{GgufType::Array, std::move(arr)};
}

}  // namespace

const GgufTensorInfo* GgufContent::find(const std::string& name) const {
  auto it = tensor_index.find(name);
  return it == tensor_index.end() ? nullptr : &tensors[it->second];
}

std::expected<GgufContent, std::string> gguf_read_content(const MappedFile& file) {
  return gguf_parse({file.data(), file.size()});
}

std::expected<GgufContent, std::string> gguf_parse(std::span<const uint8_t> bytes) {
  Cursor c{bytes};
  GgufContent out;
  auto magic = c.get<uint32_t>("the magic");
  if (!magic) return std::unexpected(magic.error());
  if (*magic != 0x46554747u) return std::unexpected("not a GGUF file (bad magic)");
  auto version = c.get<uint32_t>("the version");
  if (!version) return std::unexpected(version.error());
  // Version 1 gets its own message; only versions 2 and 3 are parsed.
  if (*version == 1) return std::unexpected("GGUF version 1 is not supported");
  if (*version != 2 && *version != 3)
    return std::unexpected(fmt::format("unsupported GGUF version {}", *version));
  out.version = *version;
  auto n_tensors = c.get<uint64_t>("the tensor count");
  if (!n_tensors) return std::unexpected(n_tensors.error());
  auto n_kv = c.get<uint64_t>("the metadata count");
  if (!n_kv) return std::unexpected(n_kv.error());

  // The counts are not bounded up front, but every iteration consumes bytes, so a forged count
  // ends in an end-of-file error.
  for (uint64_t i = 0; i < *n_kv; ++i) {
    auto key = c.string("a metadata key");
    if (!key) return std::unexpected(key.error());
    if (key->empty()) return std::unexpected(fmt::format("metadata key {} is empty", i));
    auto type = c.get<uint32_t>("a metadata type");
    if (!type) return std::unexpected(type.error());
    auto value = read_value(c, *type, 0);
    if (!value) return std::unexpected(fmt::format("metadata {}: {}", *key, value.error()));
    // A repeated key is an error; neither value wins.
    if (out.metadata.contains(*key))
      return std::unexpected(fmt::format("duplicate metadata key {}", *key));
    out.metadata.emplace(std::move(*key), std::move(*value));
  }

  if (auto it = out.metadata.find("general.alignment"); it != out.metadata.end()) {
    // The value must be a u32. The test below relies on x & (x - 1) clearing the lowest set bit,
    // which leaves zero only for a power of two: 32 passes, while 24 gives 16 and fails.
    auto a = gguf_value_to_u32(it->second);
    if (!a) return std::unexpected(fmt::format("general.alignment: {}", a.error()));
    // Tensor data is read in place as blocks of up to 8-byte values, so anything below 8
    // would place blocks at addresses they cannot be read from.
    if (*a < 8 || (*a & (*a - 1)) != 0)
      return std::unexpected(
          fmt::format("general.alignment {} is not a power of two of at least 8", *a));
    out.alignment = *a;
  }

  for (uint64_t i = 0; i < *n_tensors; ++i) {
    GgufTensorInfo info;
    auto name = c.string("a tensor name");
    if (!name) return std::unexpected(name.error());
    info.name = std::move(*name);
    auto n_dims = c.get<uint32_t>("a tensor rank");
    if (!n_dims) return std::unexpected(n_dims.error());
    if (*n_dims > 4)
      return std::unexpected(
          fmt::format("tensor {} has {} dimensions (at most 4)", info.name, *n_dims));
    uint64_t elems = 1;
    for (uint32_t d = 0; d < *n_dims; ++d) {
      auto dim = c.get<uint64_t>("a tensor dimension");
      if (!dim) return std::unexpected(dim.error());
      // Each dimension and the running product are capped at 2^62, and the multiply is
      // overflow-checked, so elems is exact. Two dimensions of 2^31 reach 2^62 and pass; a third
      // dimension of 2 is refused.
      if (*dim > (uint64_t(1) << 62) || __builtin_mul_overflow(elems, *dim, &elems) ||
          elems > (uint64_t(1) << 62))
        return std::unexpected(fmt::format("tensor {} is too large", info.name));
      info.dims.push_back(*dim);
    }
    // A rank-0 tensor counts as one element with row length 1; a zero dimension is refused here.
    if (elems == 0) return std::unexpected(fmt::format("tensor {} has no elements", info.name));
    auto type = c.get<uint32_t>("a tensor type");
    if (!type) return std::unexpected(type.error());
    info.type = *type;
    auto offset = c.get<uint64_t>("a tensor offset");
    if (!offset) return std::unexpected(offset.error());
    info.offset = *offset;

    // A null name marks an unknown id and zero block_elems a retired type. Whether a type is
    // supported is only checked at load.
    TypeTraits tt = type_traits(info.type);
    if (!tt.name)
      return std::unexpected(fmt::format("tensor {} has unknown type id {}", info.name, info.type));
    if (tt.block_elems == 0)
      return std::unexpected(
          fmt::format("tensor {} has type {}, which is no longer used", info.name, tt.name));
    uint64_t ne0 = info.dims.empty() ? 1 : info.dims[0];
    // Blocks never span rows: a 4096-element row of a 32-element type is 128 blocks, while a row
    // of 4100 is refused.
    if (ne0 % tt.block_elems != 0)
      return std::unexpected(fmt::format("tensor {}: row length {} is not a multiple of {} for {}",
                                         info.name, ne0, tt.block_elems, tt.name));
    // Exact because ne0 divides elems. A 4096 x 4096 tensor of 32-element, 18-byte blocks is
    // 524288 blocks, or 9437184 bytes.
    info.nbytes = elems / tt.block_elems * tt.block_bytes;
    // Offsets are relative to data_start, which is aligned below, so an aligned offset gives an
    // aligned position in the file.
    if (info.offset % out.alignment != 0)
      return std::unexpected(fmt::format("tensor {}: offset {} is not aligned to {}", info.name,
                                         info.offset, out.alignment));
    if (out.tensor_index.contains(info.name))
      return std::unexpected(fmt::format("duplicate tensor name {}", info.name));
    out.tensor_index.emplace(info.name, out.tensors.size());
    out.tensors.push_back(std::move(info));
  }

  // Pads up to the next multiple of the alignment. With pos 1000 and alignment 32, pad is 24 and
  // data starts at 1024; the outer % makes pad 0 rather than 32 when pos is already aligned.
  uint64_t pad = (out.alignment - c.pos % out.alignment) % out.alignment;
  out.data_start = c.pos + pad;
  const uint64_t size = bytes.size();
  for (const GgufTensorInfo& t : out.tensors) {
    uint64_t end;
    // The overflow-aware sums stop a forged offset near 2^64 from wrapping round to a small end
    // that would pass the size check.
    if (out.data_start > size || __builtin_add_overflow(out.data_start, t.offset, &end) ||
        __builtin_add_overflow(end, t.nbytes, &end) || end > size)
      return std::unexpected(fmt::format("tensor {} lies beyond the end of the file", t.name));
  }
  return out;
}

// An empty shape gives 1, matching the parser's rank-0 case.
size_t QuantizedTensor::elems() const {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return n;
}

std::expected<QuantizedTensor, std::string> gguf_load_tensor(
    const GgufContent& content, const std::shared_ptr<const MappedFile>& reader,
    const std::string& name, const ComputeDevice& device) {
  const GgufTensorInfo* info = content.find(name);
  if (!info) return std::unexpected(fmt::format("cannot find tensor info for {}", name));
  TypeTraits tt = type_traits(info->type);
  if (!tt.supported)
    return std::unexpected(fmt::format("tensor {} has element type {}, which is not supported",
                                       name, type_name(info->type)));
  if (!device.is_cpu()) return std::unexpected(std::string("only the CPU device is available"));
  // reader is passed separately from content, so the range is checked again against this file's
  // size.
  uint64_t end = content.data_start + info->offset + info->nbytes;
  if (content.data_start + info->offset < content.data_start || end > reader->size())
    return std::unexpected(fmt::format("tensor {}: cannot read {} bytes at offset {}", name,
                                       info->nbytes, content.data_start + info->offset));
  QuantizedTensor t;
  t.type = ElemType(info->type);
  // The file lists the row length first, but shape is stored outermost first, so dims [4096,
  // 11008] become shape {11008, 4096}.
  for (size_t i = info->dims.size(); i-- > 0;) t.shape.push_back(size_t(info->dims[i]));
  // No copy is made: data points into the file's bytes, and t.file holds the file so those bytes
  // stay valid as long as the tensor.
  t.data = reader->data() + content.data_start + info->offset;
  t.nbytes = size_t(info->nbytes);
  t.file = reader;
  t.device = device;
  return t;
}

}  // namespace ost::tensor
