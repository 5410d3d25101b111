/*
 * Builds small binary fixtures in memory for the document readers. `make_zip` writes a
 * stored-entry ZIP archive, and `ZipPart` flags can mark an entry as encrypted or give it a wrong
 * checksum. `make_pdf` writes a PDF with one text page for each entry of `pages`. Offsets for the
 * ZIP central directory and the PDF cross-reference table are taken from the output length as each
 * piece is appended, so the pieces must be written in the order shown.
 */
#pragma once
// Small documents written at test time: ZIP archives with stored entries (office documents are
// ZIP archives of XML parts) and one-page PDF files.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ost::test {

struct ZipPart {
  std::string name;
  std::string data;
  // Sets bit 0 of the general-purpose flags; the data itself is written as plain text either way.
  bool encrypted = false;
  // Corrupts only the stored checksum, so the data still reads back but fails verification.
  bool bad_crc = false;
};

// Little-endian, as ZIP fields are: 0x1234 is written as 0x34 then 0x12.
inline void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v & 0xffff));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}

// A ZIP archive whose entries are stored without compression.
inline std::string make_zip(const std::vector<ZipPart>& parts) {
  std::string out, central;
  for (const auto& p : parts) {
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(p.data.data()), static_cast<uInt>(p.data.size())));
    // Any nonzero mask works here, since it only makes the stored value differ from the real CRC.
    if (p.bad_crc) crc ^= 0xdeadbeef;
    std::uint16_t flags = p.encrypted ? 1 : 0;
    // The byte position of this entry's local header, which its central directory record must
    // point back to.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    // Method 0 with zero time and date; the fields after the CRC hold the compressed and
    // uncompressed sizes, equal because the data is stored as is.
    put16(out, 0);  // stored
    put16(out, 0);
    put16(out, 0);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(p.data.size()));
    put32(out, static_cast<std::uint32_t>(p.data.size()));
    put16(out, static_cast<std::uint16_t>(p.name.size()));
    put16(out, 0);
    out += p.name;
    out += p.data;

    // This central record repeats the local header's flags, CRC, sizes and name, and ends with the
    // local header's offset.
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, flags);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(p.data.size()));
    put32(central, static_cast<std::uint32_t>(p.data.size()));
    put16(central, static_cast<std::uint16_t>(p.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += p.name;
  }
  // Taken before the central records are appended: they begin right after the last entry's data.
  std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  // The end record gives the entry count twice (this disk and in total), then the central
  // directory's size and start offset, then an empty comment. Counts above 65535 would wrap in the
  // 16-bit fields.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(parts.size()));
  put16(out, static_cast<std::uint16_t>(parts.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// A PDF with one page per entry of `pages`, each showing its lines in Helvetica.
inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objects;  // object i+1
  std::string kids;
  const std::size_t n = pages.size();
  // 1: catalog, 2: pages, 3: font, then per page: page object, content stream.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  // Page i is object 4+2i and its content stream is 5+2i: two pages give Kids "4 0 R 6 0 R " and
  // contents 5 and 7.
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    // Sets Helvetica at 12 points, starts at (72, 720) with 14-point leading; each `T*` then moves
    // down one line.
    std::string content = "BT /F1 12 Tf 72 720 Td 14 TL\n";
    for (const auto& line : pages[i]) content += "(" + line + ") Tj T*\n";
    content += "ET\n";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
        ">> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    // /Length is the byte count of the stream data, "ET\n" included.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "endstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  // Entry 0 is the usual free-list head. Each entry that follows is exactly 20 bytes, the width
  // PDF readers expect, with the offset zero-padded to ten digits.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  // /Size counts object 0 as well. startxref gives the byte offset of the "xref" keyword.
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace ost::test
