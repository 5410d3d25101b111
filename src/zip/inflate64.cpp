/*
 * Decodes Deflate64, the Deflate variant with longer matches and a larger window, with a decoder
 * of its own. Inflater::run reads each block header and hands the block to stored, fixed or
 * dynamic; the latter two build the lit_ and dist_ Huffman tables and call codes, which turns
 * symbols into literals and back-references. Bits supplies the input bit stream to all of them,
 * and the output string out_ is both the result and the window that back-references copy from.
 * room checks each addition against the declared size, so expansion stops at the limit.
 */
#include "zip/inflate64.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "zip/decode.hpp"

namespace ost::zip {

namespace {

// Longest code length the format allows; each Huffman table is sized by the longest length
// actually used, so at most 2^15 slots.
constexpr int kMaxBits = 15;
constexpr int kLitLenCodes = 288;
constexpr int kDistCodes = 32;

// Paired tables: for each length symbol (indexed by symbol minus 257) and each distance symbol, a
// base value and the number of extra bits that follow it; codes() reads those bits and adds them
// to the base.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, kDistCodes> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, kDistCodes> kDistExtra = {
    0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Order in which a dynamic header lists the code-length code lengths; entries past hclen stay
// zero.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

using Error = std::unexpected<std::string>;

Error damaged(const char* what) { return Error(std::string("damaged Deflate64 data: ") + what); }

// Bits are taken least significant first, as the format packs them.
class Bits {
 public:
  explicit Bits(std::string_view in)
      : p_(reinterpret_cast<const std::uint8_t*>(in.data())), n_(in.size()) {}

  // Loads whole bytes until at least `k` bits are buffered or the input ends.
  void fill(int k) {
    while (count_ < k && pos_ < n_) {
      // count_ stays below k+8, at most 23 bits for the largest k of 16, so the 64-bit buffer
      // never overflows.
      buf_ |= std::uint64_t{p_[pos_++]} << count_;
      count_ += 8;
    }
  }
  bool take(int k, std::uint32_t& v) {
    fill(k);
    // Fails only at the end of input, and then consumes nothing.
    if (count_ < k) return false;
    v = static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << k) - 1));
    drop(k);
    return true;
  }
  // Returns whatever is buffered even when fewer than k bits are; the missing high bits read as
  // zero, which Huffman::decode checks against available().
  std::uint32_t peek(int k) const {
    return static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << k) - 1));
  }
  int available() const { return count_; }
  void drop(int k) {
    buf_ >>= k;
    count_ -= k;
  }
  // Skips to the next byte boundary and hands back the buffered whole bytes to the input.
  void align() {
    // With 13 bits buffered, the 5 bits of the partial byte are dropped and pos_ moves back one
    // byte, so the next bytes are read from the boundary. This relies on fill loading only whole
    // bytes.
    drop(count_ % 8);
    pos_ -= static_cast<std::size_t>(count_ / 8);
    buf_ = 0;
    count_ = 0;
  }
  std::size_t remaining_bytes() const { return n_ - pos_; }
  const std::uint8_t* here() const { return p_ + pos_; }
  void skip_bytes(std::size_t k) { pos_ += k; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::uint64_t buf_ = 0;
  int count_ = 0;
};

// A canonical Huffman code as a direct lookup table indexed by the next `bits` input bits
// (bit-reversed codes, since codes are packed most significant bit first).
class Huffman {
 public:
  // False when the lengths over-subscribe the code space. An incomplete code is accepted;
  // reading one of its unused patterns is reported when it happens.
  bool build(const std::uint8_t* lengths, int n) {
    std::array<int, kMaxBits + 1> count{};
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    // Zero-length symbols are absent from the code and must not take up code space.
    count[0] = 0;
    bits_ = 0;
    for (int len = 1; len <= kMaxBits; ++len)
      if (count[len]) bits_ = len;
    // left counts the codes of each length still unused; e.g. three codes of length 1 give 2-3 =
    // -1 and are rejected, while a single code of length 1 leaves one unused and is accepted as
    // incomplete.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = left * 2 - count[len];
      if (left < 0) return false;
    }
    // A code with no symbols gets bits_ 0 and one empty slot, so every lookup returns -1.
    table_.assign(std::size_t{1} << bits_, Slot{});
    std::array<std::uint32_t, kMaxBits + 2> next{};
    std::uint32_t code = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      // Canonical code: the first code of each length follows all codes of the shorter lengths,
      // shifted left one bit.
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    for (int sym = 0; sym < n; ++sym) {
      int len = lengths[sym];
      if (!len) continue;
      std::uint32_t c = next[len]++;
      std::uint32_t rev = 0;
      for (int i = 0; i < len; ++i) rev |= ((c >> i) & 1u) << (len - 1 - i);
      // A code shorter than bits_ fills every slot whose low len bits match it, stepping by 2^len;
      // e.g. with bits_ 3, a 1-bit code reversed to 0 fills slots 0, 2, 4 and 6.
      for (std::size_t i = rev; i < table_.size(); i += std::size_t{1} << len)
        table_[i] = Slot{static_cast<std::uint16_t>(sym), static_cast<std::uint8_t>(len)};
    }
    return true;
  }

  // The next symbol, or -1 for a pattern outside the code or input that ends inside a code.
  int decode(Bits& in) const {
    in.fill(bits_);
    const Slot& s = table_[in.peek(bits_)];
    // Near the end of input fewer than bits_ bits may be buffered; the zeros peek supplied for
    // them must not complete a code longer than what is really there.
    if (s.len == 0 || s.len > in.available()) return -1;
    in.drop(s.len);
    return s.sym;
  }

 private:
  struct Slot {
    std::uint16_t sym = 0;
    std::uint8_t len = 0;
  };
  std::vector<Slot> table_{Slot{}};
  int bits_ = 0;
};

class Inflater {
 public:
  Inflater(std::string_view in, std::uint64_t limit) : in_(in), limit_(limit) {
    out_.reserve(output_reserve(limit));
  }

  std::expected<std::string, std::string> run() {
    std::uint32_t final = 0;
    do {
      std::uint32_t type = 0;
      // The last-block bit comes first in each header, then the 2-bit type.
      if (!in_.take(1, final) || !in_.take(2, type)) return damaged("stream ends early");
      std::expected<void, std::string> block;
      switch (type) {
        case 0:
          block = stored();
          break;
        case 1:
          block = fixed();
          break;
        case 2:
          block = dynamic();
          break;
        default:
          return damaged("invalid block type");
      }
      if (!block) return Error(block.error());
    } while (!final);
    return std::move(out_);
  }

 private:
  std::expected<void, std::string> room(std::uint64_t n) {
    if (out_.size() + n > limit_) return Error("data decodes to more than the declared size");
    return {};
  }

  std::expected<void, std::string> stored() {
    // Stored blocks begin at a byte boundary; align also returns bytes fill had already buffered,
    // so none of the header is skipped.
    in_.align();
    if (in_.remaining_bytes() < 4) return damaged("stream ends early");
    const std::uint8_t* h = in_.here();
    std::uint32_t len = h[0] | (h[1] << 8);
    std::uint32_t nlen = h[2] | (h[3] << 8);
    // NLEN must be the ones' complement of LEN.
    if ((len ^ 0xffffu) != nlen) return damaged("stored block length check fails");
    in_.skip_bytes(4);
    if (in_.remaining_bytes() < len) return damaged("stream ends early");
    if (auto r = room(len); !r) return r;
    out_.append(reinterpret_cast<const char*>(in_.here()), len);
    in_.skip_bytes(len);
    return {};
  }

  std::expected<void, std::string> fixed() {
    std::array<std::uint8_t, kLitLenCodes + kDistCodes> len{};
    // The format's fixed code lengths; the tables are rebuilt for each fixed block, replacing
    // those of any earlier dynamic block.
    for (int i = 0; i < 144; ++i) len[i] = 8;
    for (int i = 144; i < 256; ++i) len[i] = 9;
    for (int i = 256; i < 280; ++i) len[i] = 7;
    for (int i = 280; i < kLitLenCodes; ++i) len[i] = 8;
    for (int i = 0; i < kDistCodes; ++i) len[kLitLenCodes + i] = 5;
    lit_.build(len.data(), kLitLenCodes);
    dist_.build(len.data() + kLitLenCodes, kDistCodes);
    return codes();
  }

  std::expected<void, std::string> dynamic() {
    std::uint32_t hlit = 0, hdist = 0, hclen = 0;
    if (!in_.take(5, hlit) || !in_.take(5, hdist) || !in_.take(4, hclen))
      return damaged("stream ends early");
    // The header stores counts less their minimums: 257 literal/length codes, 1 distance code, 4
    // code-length codes.
    hlit += 257;
    hdist += 1;
    hclen += 4;
    std::array<std::uint8_t, 19> cl{};
    for (std::uint32_t i = 0; i < hclen; ++i) {
      std::uint32_t v = 0;
      if (!in_.take(3, v)) return damaged("stream ends early");
      cl[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(v);
    }
    Huffman clcode;
    if (!clcode.build(cl.data(), 19)) return damaged("invalid code lengths code");

    std::array<std::uint8_t, kLitLenCodes + kDistCodes> len{};
    // Literal/length and distance lengths are read as one sequence, so a repeat may run from one
    // table into the other.
    std::uint32_t total = hlit + hdist, i = 0;
    while (i < total) {
      int sym = clcode.decode(in_);
      if (sym < 0) return damaged("invalid code length");
      if (sym < 16) {
        len[i++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint32_t repeat = 0, value = 0, extra = 0;
      if (sym == 16) {
        // Symbol 16 repeats the previous length 3 to 6 times; 17 and 18 repeat zero (value stays
        // 0) 3 to 10 and 11 to 138 times.
        if (i == 0) return damaged("repeat with no previous length");
        value = len[i - 1];
        if (!in_.take(2, extra)) return damaged("stream ends early");
        repeat = 3 + extra;
      } else if (sym == 17) {
        if (!in_.take(3, extra)) return damaged("stream ends early");
        repeat = 3 + extra;
      } else {
        if (!in_.take(7, extra)) return damaged("stream ends early");
        repeat = 11 + extra;
      }
      // A repeat running past the declared count is rejected before writing, keeping i inside len.
      if (i + repeat > total) return damaged("code lengths overflow");
      while (repeat--) len[i++] = static_cast<std::uint8_t>(value);
    }
    // Without a code for symbol 256 the block could never end.
    if (len[256] == 0) return damaged("no end-of-block code");
    if (!lit_.build(len.data(), static_cast<int>(hlit)))
      return damaged("invalid literal/length code");
    if (!dist_.build(len.data() + hlit, static_cast<int>(hdist)))
      return damaged("invalid distance code");
    return codes();
  }

  std::expected<void, std::string> codes() {
    for (;;) {
      int sym = lit_.decode(in_);
      if (sym < 0) return damaged("invalid literal/length code");
      if (sym < 256) {
        if (auto r = room(1); !r) return r;
        out_.push_back(static_cast<char>(sym));
        continue;
      }
      if (sym == 256) return {};
      sym -= 257;
      // Symbols 286 and 287 can occur in the fixed code but stand for no length.
      if (sym >= static_cast<int>(kLengthBase.size())) return damaged("invalid length symbol");
      std::uint32_t extra = 0;
      if (!in_.take(kLengthExtra[sym], extra)) return damaged("stream ends early");
      std::uint32_t length = kLengthBase[sym] + extra;

      int dsym = dist_.decode(in_);
      if (dsym < 0) return damaged("invalid distance code");
      // dsym is below 32 because the distance table holds at most 32 symbols, so it indexes the
      // distance tables within bounds.
      if (!in_.take(kDistExtra[dsym], extra)) return damaged("stream ends early");
      std::uint32_t distance = kDistBase[dsym] + extra;
      // The whole output serves as the window, so the only limit on distance is how much has been
      // produced so far.
      if (distance > out_.size()) return damaged("distance too far back");
      // The size limit is checked before resizing, so out_ never grows past the declared size.
      if (auto r = room(length); !r) return r;

      // E.g. after "a", distance 1 and length 4 give "aaaaa": each copied byte becomes the source
      // of the next.
      std::size_t at = out_.size();
      out_.resize(at + length);
      char* d = out_.data();
      // Byte by byte: the source may overlap what is being written.
      for (std::size_t k = 0; k < length; ++k) d[at + k] = d[at - distance + k];
    }
  }

  Bits in_;
  std::uint64_t limit_;
  std::string out_;
  Huffman lit_, dist_;
};

}  // namespace

// Runs a fresh Inflater over the whole input; any bytes after the final block are ignored.
std::expected<std::string, std::string> inflate64(std::string_view in, std::uint64_t limit) {
  return Inflater(in, limit).run();
}

}  // namespace ost::zip
