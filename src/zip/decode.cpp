/*
 * Decodes the compressed data of one ZIP entry into a string, choosing a decoder by the method
 * number stored for the entry. Each decoder wraps zlib, bzip2, liblzma or zstd (Deflate64 goes to
 * inflate64), feeding input in pieces and draining output through a 64 KiB stack buffer into an
 * Output that refuses to grow past the declared size. Each decoder holds its library state in a
 * unique_ptr guard, so early failure returns still release it. A stream that stops before its end
 * while the input is used up is reported as truncated, and output beyond the declared size as too
 * long.
 */
#include "zip/decode.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "common/result.hpp"
#include "zip/inflate64.hpp"

namespace ost::zip {

namespace {

// Size of the stack buffer each decoder drains into per call; no library call writes more than
// this at once.
constexpr std::size_t kChunk = 1 << 16;
// The most memory the LZMA and XZ decoders may take for their dictionaries and tables.
constexpr std::uint64_t kLzmaMemLimit = std::uint64_t{256} << 20;
// The largest piece of input handed to the zlib and bzip2 decoders at once (their counters
// are 32-bit).
constexpr std::size_t kMaxFeed = std::size_t{1} << 30;

const char* const kTooLong = "data decodes to more than the declared size";
const char* const kTruncated = "compressed data ends early";

// Collects decoded output, refusing to grow beyond the declared size.
class Output {
 public:
  explicit Output(std::uint64_t limit) : limit_(limit) { out_.reserve(output_reserve(limit)); }
  bool append(const char* p, std::size_t n) {
    // out_ never exceeds limit_, so the subtraction cannot wrap; e.g. with limit 100 and 90 bytes
    // held, n up to 10 is accepted. A refused append leaves out_ unchanged.
    if (n > limit_ - out_.size()) return false;
    out_.append(p, n);
    return true;
  }
  std::string take() { return std::move(out_); }

 private:
  std::uint64_t limit_;
  std::string out_;
};

Result<std::string> stored(std::string_view data, std::uint64_t size) {
  // Stored data must match exactly: both shorter and longer data fail, since no decoder runs that
  // would notice either.
  if (data.size() != size) return fail("stored size differs from the declared size");
  return std::string(data);
}

Result<std::string> inflate_raw(std::string_view data, std::uint64_t size) {
  z_stream z{};
  // Negative window bits select raw Deflate, with no zlib header or checksum, which is how ZIP
  // stores it.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("cannot start the Deflate decoder");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  Output out(size);
  auto next = reinterpret_cast<const Bytef*>(data.data());
  std::size_t left = data.size();
  char buf[kChunk];
  for (;;) {
    // Input is refilled only once the previous piece is fully consumed, in pieces of at most
    // kMaxFeed, so the 32-bit avail_in never truncates a larger entry.
    if (z.avail_in == 0 && left > 0) {
      std::size_t feed = std::min(left, kMaxFeed);
      z.next_in = const_cast<Bytef*>(next);
      z.avail_in = static_cast<uInt>(feed);
      next += feed;
      left -= feed;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    // Output is appended before the return code is checked, so the bytes produced by the final
    // call are kept.
    if (!out.append(buf, sizeof buf - z.avail_out)) return fail(kTooLong);
    if (rc == Z_STREAM_END) break;
    // All input handed over and output room left, yet no stream end: the data stopped mid-stream.
    bool starved = z.avail_in == 0 && left == 0 && z.avail_out != 0;
    if (rc == Z_BUF_ERROR || (rc == Z_OK && starved)) return fail(kTruncated);
    if (rc != Z_OK) return fail(fmt::format("damaged Deflate data: {}", z.msg ? z.msg : "error"));
  }
  return out.take();
}

Result<std::string> bunzip2(std::string_view data, std::uint64_t size) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return fail("cannot start the bzip2 decoder");
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&s, BZ2_bzDecompressEnd);
  Output out(size);
  const char* next = data.data();
  std::size_t left = data.size();
  char buf[kChunk];
  for (;;) {
    if (s.avail_in == 0 && left > 0) {
      std::size_t feed = std::min(left, kMaxFeed);
      s.next_in = const_cast<char*>(next);
      s.avail_in = static_cast<unsigned>(feed);
      next += feed;
      left -= feed;
    }
    s.next_out = buf;
    s.avail_out = sizeof buf;
    int rc = BZ2_bzDecompress(&s);
    if (!out.append(buf, sizeof buf - s.avail_out)) return fail(kTooLong);
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK) return fail(fmt::format("damaged bzip2 data (code {})", rc));
    // Checked after the error test: BZ_OK with all input gone and room still free means the stream
    // ended without reaching its end.
    if (s.avail_in == 0 && left == 0 && s.avail_out != 0) return fail(kTruncated);
  }
  return out.take();
}

// Shared loop for both liblzma decoders; it takes over an already initialised stream and ends it
// on every return path. LZMA_FINISH is passed from the first call because all input is given at
// once (avail_in is a size_t, so no piecewise feed is needed).
Result<std::string> run_lzma(lzma_stream& s, std::string_view data, std::uint64_t size,
                             const char* kind) {
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  Output out(size);
  s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  s.avail_in = data.size();
  char buf[kChunk];
  for (;;) {
    s.next_out = reinterpret_cast<std::uint8_t*>(buf);
    s.avail_out = sizeof buf;
    lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    if (!out.append(buf, sizeof buf - s.avail_out)) return fail(kTooLong);
    if (rc == LZMA_STREAM_END) break;
    if (rc == LZMA_OK) continue;
    // Under LZMA_FINISH a buffer error means the decoder can make no progress with the input it
    // has, so the data ends early.
    if (rc == LZMA_BUF_ERROR) return fail(kTruncated);
    if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR)
      return fail(fmt::format("{} data needs more memory than allowed", kind));
    return fail(fmt::format("damaged {} data (code {})", kind, static_cast<int>(rc)));
  }
  return out.take();
}

// ZIP's LZMA data: a 2-byte encoder version, a 2-byte properties size, the properties (the
// lc/lp/pb byte and the dictionary size), then raw LZMA. It is decoded as the classic
// 13-byte-header format with the header made up here.
Result<std::string> unlzma(std::string_view data, std::uint64_t size, bool end_marker) {
  // The fixed 4-byte prefix must be present before the properties size is read from bytes 2 and 3.
  if (data.size() < 4) return fail(kTruncated);
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
  std::size_t props_size = b(2) | (b(3) << 8);
  if (props_size != 5) return fail("damaged LZMA data: properties are not 5 bytes");
  if (data.size() < 4 + props_size) return fail(kTruncated);
  std::uint32_t dict = b(5) | (b(6) << 8) | (b(7) << 16) | (std::uint32_t{b(8)} << 24);
  // Matches never reach further back than the output's start, so a dictionary larger than the
  // output is never used; capping it keeps a lying header from reserving memory.
  dict = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(dict, std::max<std::uint64_t>(size, 4096)));
  // Builds the classic header: the properties byte, the 4-byte little-endian dictionary size and
  // the 8-byte uncompressed size, then the raw stream from byte 9. For example, a 1000-byte entry
  // whose header claims an 8 MiB dictionary gets 4096 written here.
  std::string alone;
  alone.reserve(13 + data.size() - 9);
  alone.push_back(static_cast<char>(b(4)));
  for (int i = 0; i < 4; ++i) alone.push_back(static_cast<char>(dict >> (8 * i)));
  // An all-ones size field tells the alone decoder the size is unknown and the stream ends with an
  // end marker; otherwise it stops after exactly the declared size.
  std::uint64_t known = end_marker ? UINT64_MAX : size;
  for (int i = 0; i < 8; ++i) alone.push_back(static_cast<char>(known >> (8 * i)));
  alone.append(data.substr(9));

  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&s, kLzmaMemLimit) != LZMA_OK)
    return fail("cannot start the LZMA decoder");
  return run_lzma(s, alone, size, "LZMA");
}

Result<std::string> unxz(std::string_view data, std::uint64_t size) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, kLzmaMemLimit, 0) != LZMA_OK)
    return fail("cannot start the XZ decoder");
  return run_lzma(s, data, size, "XZ");
}

Result<std::string> unzstd(std::string_view data, std::uint64_t size) {
  // The context keeps the library's default window limit (128 MiB), which bounds its memory.
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return fail("cannot start the Zstandard decoder");
  Output out(size);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  char buf[kChunk];
  for (;;) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    std::size_t rc = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(rc))
      return fail(fmt::format("damaged Zstandard data: {}", ZSTD_getErrorName(rc)));
    if (!out.append(buf, o.pos)) return fail(kTooLong);
    // A return of 0 only says a frame is finished; decoding goes on while input remains, so
    // concatenated frames are all decoded.
    if (rc == 0 && in.pos == in.size) break;  // the last frame is complete
    // All input consumed with output room still free means the frame is unfinished; when the
    // buffer filled instead, the loop runs again to flush it.
    if (in.pos == in.size && o.pos < o.size) return fail(kTruncated);
  }
  return out.take();
}

}  // namespace

bool method_supported(std::uint16_t method) {
  // Numbers that match no enumerator fall out of the switch to false.
  switch (static_cast<Method>(method)) {
    case Method::stored:
    case Method::deflate:
    case Method::deflate64:
    case Method::bzip2:
    case Method::lzma:
    case Method::zstd:
    case Method::xz:
      return true;
  }
  return false;
}

// The cases mirror method_supported; a method number not listed reaches the failure below instead
// of any decoder.
Result<std::string> decode(std::uint16_t method, std::string_view data, std::uint64_t size,
                           bool lzma_end_marker) {
  switch (static_cast<Method>(method)) {
    case Method::stored:
      return stored(data, size);
    case Method::deflate:
      return inflate_raw(data, size);
    case Method::deflate64:
      return inflate64(data, size);
    case Method::bzip2:
      return bunzip2(data, size);
    case Method::lzma:
      return unlzma(data, size, lzma_end_marker);
    case Method::zstd:
      return unzstd(data, size);
    case Method::xz:
      return unxz(data, size);
  }
  return fail(fmt::format("unsupported compression method {}", method));
}

}  // namespace ost::zip
