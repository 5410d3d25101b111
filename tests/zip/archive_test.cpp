/*
 * Tests ost::zip::Archive against fixture archives and against damaged copies written to a scratch
 * folder. Each read goes through Archive::open, then find by exact name, then read for raw bytes
 * or read_text for UTF-8 text; every step returns std::expected with an error string. Lookup
 * already refuses encrypted entries and unknown compression methods. Damaged data, CRC mismatches
 * and wrong declared sizes surface only when an entry is read. The last test checks that an
 * Archive holds exactly one file descriptor for as long as it lives, including after a move.
 */
#include "zip/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "support/temp_dir.hpp"

namespace ost::zip {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return fs::path(ZIP_FIXTURES) / name; }
// value() throws std::bad_expected_access when the fixture cannot be read, so such a test fails
// with an exception.
std::string bytes_of(const std::string& name) { return read_file(fixture(name)).value(); }

// A scratch folder for archives a test writes itself.
class ZipFiles : public ::testing::Test {
 protected:
  // The write is checked with EXPECT, so the path is still returned on failure, and the following
  // open then fails as well.
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    EXPECT_TRUE(write_file(p, bytes).has_value());
    return p;
  }
  ost::test::TempDir dir_{"ost-zip"};
};

// Errors gain an "open: " or "find: " prefix so a failure shows which step went wrong; read_text's
// own error passes through unchanged.
std::expected<std::string, std::string> read_text(const fs::path& archive,
                                                  const std::string& name) {
  auto a = Archive::open(archive);
  if (!a) return std::unexpected("open: " + a.error());
  auto e = a->find(name);
  if (!e) return std::unexpected("find: " + e.error());
  return a->read_text(*e);
}

TEST(ZipRead, EveryMethodGivesBackTheText) {
  const std::string text = bytes_of("text.txt");
  const std::vector<std::string> all = {"stored.txt", "deflate.txt", "deflate64.txt", "bzip2.txt",
                                        "lzma.txt",   "xz.txt",      "zstd.txt"};
  struct Case {
    const char* archive;
    std::vector<std::string> names;
  } cases[] = {
      {"methods.zip", all},
      {"zip64.zip", all},
      {"descriptor.zip", all},
      {"zip64-descriptor.zip", all},
      {"python.zip", {"stored.txt", "deflate.txt", "bzip2.txt", "lzma.txt"}},
      {"python-descriptor.zip", {"stored.txt", "deflate.txt"}},
      {"comment-trap.zip", {"stored.txt", "deflate.txt"}},
  };
  // Every listed entry in every archive must decode to the bytes of text.txt, whatever its method,
  // ZIP64 fields or data descriptor. The python archives list fewer methods.
  for (const auto& c : cases)
    for (const auto& name : c.names) {
      auto got = read_text(fixture(c.archive), name);
      ASSERT_TRUE(got.has_value()) << c.archive << " " << name << ": " << got.error();
      EXPECT_EQ(*got, text) << c.archive << " " << name;
    }
}

TEST(ZipRead, LargeEntriesFromOtherWritersAndLongDeflate64Matches) {
  struct Case {
    const char* archive;
    const char* name;
    const char* expected;
  } cases[] = {
      // 7z's Deflate64 on a text whose repeats lie about 45 KiB back.
      {"deflate64-7z.zip", "big.txt", "big.txt"},
      // 7z's LZMA without an end marker: the data ends at the declared size.
      {"lzma-7z.zip", "big.txt", "big.txt"},
      // Stored block, lengths 60000 and 65538 (code 285), 258 (code 284 + 31), distances
      // 40000, 60000 and 65536 (codes 30 and 31).
      {"faults.zip", "deflate64-long.txt", "deflate64-long.txt"},
  };
  for (const auto& c : cases) {
    auto got = read_text(fixture(c.archive), c.name);
    ASSERT_TRUE(got.has_value()) << c.archive << ": " << got.error();
    // EXPECT_TRUE on == keeps a mismatch from printing both large texts in full.
    EXPECT_TRUE(*got == bytes_of(c.expected)) << c.archive;
  }
}

TEST(ZipRead, EntriesThatCannotBeReadFailTheLookup) {
  struct Case {
    const char* archive;
    const char* name;
    const char* message;
  } cases[] = {
      {"methods.zip", "missing.txt", "no entry named missing.txt"},
      {"methods.zip", "STORED.TXT", "no entry named"},  // names compare exactly
      {"methods.zip", "stored", "no entry named"},
      {"empty.zip", "stored.txt", "no entry named"},
      {"faults.zip", "encrypted.txt", "entry encrypted.txt is encrypted"},
      {"faults.zip", "encrypted-unknown-method.bin", "is encrypted"},
      {"zipcrypto-7z.zip", "text.txt", "is encrypted"},
      {"faults.zip", "unknown-method.bin",
       "entry unknown-method.bin uses unsupported compression method 97"},
  };
  // The lookup itself must fail here. An entry that is both encrypted and of unknown method is
  // reported as encrypted.
  for (const auto& c : cases) {
    auto a = Archive::open(fixture(c.archive));
    ASSERT_TRUE(a.has_value()) << c.archive << ": " << a.error();
    auto e = a->find(c.name);
    ASSERT_FALSE(e.has_value()) << c.archive << " " << c.name;
    EXPECT_NE(e.error().find(c.message), std::string::npos) << e.error();
  }
}

TEST(ZipRead, DamagedDataIsFoundOnReadingAfterASuccessfulLookup) {
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"bad-crc.txt", "CRC-32 mismatch"},
      {"cut-deflate.txt", "ends early"},
      {"cut-zstd.txt", "ends early"},
      {"cut-xz.txt", "ends early"},
      {"cut-bzip2.txt", "ends early"},
      {"cut-lzma.txt", "ends early"},
      {"garbage-deflate64.txt", "damaged Deflate64 data"},
      {"d64-distance-too-far.txt", "distance too far back"},
      {"d64-symbol-286.txt", "invalid length symbol"},
      // Declared sizes that disagree with what the data decodes to.
      {"small-stored.txt", "declared size"},
      {"small-deflate.txt", "more than the declared size"},
      {"small-deflate64.txt", "more than the declared size"},
      {"small-bzip2.txt", "more than the declared size"},
      {"small-lzma.txt", "more than the declared size"},
      {"small-xz.txt", "more than the declared size"},
      {"small-zstd.txt", "more than the declared size"},
      {"large-stored.txt", "declared size"},
      {"large-deflate.txt", "less than the declared size"},
      {"large-deflate64.txt", "less than the declared size"},
      {"large-bzip2.txt", "less than the declared size"},
      {"large-lzma.txt", "less than the declared size"},
      {"large-xz.txt", "less than the declared size"},
      {"large-zstd.txt", "less than the declared size"},
  };
  auto a = Archive::open(fixture("faults.zip"));
  ASSERT_TRUE(a.has_value()) << a.error();
  // All cases share one open archive, so each failed read must leave later lookups and reads
  // working.
  for (const auto& c : cases) {
    auto e = a->find(c.name);
    ASSERT_TRUE(e.has_value()) << e.error();
    auto bytes = a->read(*e);
    ASSERT_FALSE(bytes.has_value()) << c.name;
    // Read errors start with "entry NAME: " followed by the cause, and read_text must fail for the
    // same entry.
    EXPECT_NE(bytes.error().find(std::string("entry ") + c.name + ": "), std::string::npos)
        << bytes.error();
    EXPECT_NE(bytes.error().find(c.message), std::string::npos) << bytes.error();
    EXPECT_FALSE(a->read_text(*e).has_value()) << c.name;
  }
}

TEST(ZipRead, TextMustBeUtf8AndIsGivenUnchanged) {
  auto a = Archive::open(fixture("faults.zip"));
  ASSERT_TRUE(a.has_value()) << a.error();

  auto latin1 = a->find("latin1.txt").value();
  // read returns the stored bytes unchanged even when they are not UTF-8; only read_text checks
  // the encoding.
  EXPECT_EQ(a->read(latin1).value(), "caf\xe9 cr\xe8me\n");
  auto text = a->read_text(latin1);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "entry latin1.txt: content is not valid UTF-8");

  // A UTF-8 byte order mark is kept as part of the text, and an empty entry gives an empty string
  // rather than an error.
  EXPECT_EQ(a->read_text(a->find("bom.txt").value()).value(),
            "\xef\xbb\xbf"
            "bom\n");
  EXPECT_EQ(a->read_text(a->find("empty.txt").value()).value(), "");
}

TEST_F(ZipFiles, FilesThatAreNoArchivesFailToOpen) {
  const std::string good = bytes_of("methods.zip");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"text", "just some text, not an archive\n"},
      {"zeros", std::string(4096, '\0')},
      {"first byte only", good.substr(0, 1)},
      {"first half", good.substr(0, good.size() / 2)},
      {"end record cut short", good.substr(0, good.size() - 1)},
      {"end record alone", good.substr(good.size() - 22)},
      {"directory cut off the front", good.substr(good.size() - 200)},
  };
  // Every truncation must fail. The end record is the last 22 bytes of a comment-free archive, so
  // dropping one byte breaks it. Keeping only the end record or the last 200 bytes leaves offsets
  // that no longer fit the shorter file.
  for (const auto& c : cases) {
    auto a = Archive::open(put("case.zip", c.bytes));
    EXPECT_FALSE(a.has_value()) << c.what;
  }
  EXPECT_FALSE(Archive::open(dir_ / "no-such-file.zip").has_value());
  EXPECT_FALSE(Archive::open(dir_.path()).has_value());
  // A named pipe with no writer: refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.zip").c_str(), 0600), 0);
  EXPECT_FALSE(Archive::open(dir_ / "pipe.zip").has_value());
}

TEST_F(ZipFiles, DamagedEndRecordsFailToOpen) {
  // Fields of the end record, counted from the end of an archive without a comment.
  const std::string good = bytes_of("methods.zip");
  // In zip64.zip, the 20-byte ZIP64 locator precedes the end record, and the 56-byte ZIP64 end
  // record precedes the locator. 22 + 12 back is the locator's pointer to that record. Offsets 32
  // and 52 into the record are its total entry count and the fifth byte of its directory offset,
  // so writing 1 there adds 2^32.
  const std::string good64 = bytes_of("zip64.zip");
  // patch overwrites bytes counted back from the end of a copy. In the 22-byte end record, 18 back
  // is the disk number, 12 back the total entry count, 10 back the directory size and 6 back the
  // directory offset, all little-endian.
  auto patch = [](std::string s, std::size_t from_end, std::string_view bytes) {
    s.replace(s.size() - from_end, bytes.size(), bytes);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"more entries than the directory holds", patch(good, 12, "\x08\x00")},
      {"directory larger than the file", patch(good, 10, "\xff\xff\x00\x00")},
      {"directory offset beyond the file", patch(good, 6, "\xff\xff\x00\x00")},
      {"second volume", patch(good, 18, "\x01")},
      {"ZIP64 end record moved", patch(good64, 22 + 12, "\x01")},
      {"ZIP64 entry count too high", patch(good64, 22 + 20 + 56 - 32, "\x09")},
      {"ZIP64 directory offset beyond the file", patch(good64, 22 + 20 + 56 - 52, "\x01")},
  };
  for (const auto& c : cases) {
    auto a = Archive::open(put("case.zip", c.bytes));
    EXPECT_FALSE(a.has_value()) << c.what;
  }
}

TEST_F(ZipFiles, ALocalHeaderThatIsNotThereIsDamage) {
  std::string bytes = bytes_of("methods.zip");
  bytes[0] = 'X';  // the first entry's local header signature
  auto a = Archive::open(put("case.zip", bytes));
  // Open and find rely on the central directory, so they still succeed. The broken signature is
  // found only when the entry is read, and the other entries stay readable.
  ASSERT_TRUE(a.has_value()) << a.error();
  auto e = a->find("stored.txt");
  ASSERT_TRUE(e.has_value()) << e.error();
  auto got = a->read(*e);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "entry stored.txt: bad local header signature");
  EXPECT_TRUE(a->read(a->find("deflate.txt").value()).has_value());
}

int open_descriptors() {
  int n = 0;
  // The count comes from /proc/self/fd, a Linux procfs path. The iterator's own descriptor is
  // counted in every call alike, so only differences between calls are compared.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ZipRead, TheFileIsOpenOnlyWhileTheArchiveLives) {
  const int before = open_descriptors();
  {
    auto a = Archive::open(fixture("methods.zip"));
    ASSERT_TRUE(a.has_value());
    // An open Archive holds one descriptor. Moving it into another Archive neither opens a second
    // one nor closes it, and leaving the scope closes it.
    EXPECT_EQ(open_descriptors(), before + 1);
    Archive moved = std::move(*a);
    EXPECT_TRUE(moved.read(moved.find("xz.txt").value()).has_value());
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);
  // A file that is not an archive fails to open without leaving a descriptor behind.
  EXPECT_FALSE(Archive::open(fixture("text.txt")).has_value());
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace ost::zip
