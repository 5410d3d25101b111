/*
 * Checks how the indexer turns files into searchable text. file_kind picks a reader from the file
 * name, strip_markup and tidy_pdf_text clean raw office XML and PDF text, and extract_text ties
 * them together for plain, office and PDF files. The Extract fixture writes each input into a
 * fresh temporary folder first. std::nullopt means the file yields no usable text, which is
 * distinct from the empty string that an empty plain file gives.
 */
#include "indexer/extract.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"
#include "doc_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ost {
namespace {
namespace fs = std::filesystem;
using test::make_pdf;
using test::make_zip;
using test::ZipPart;

class Extract : public ::testing::Test {
 protected:
  // Writes the bytes under the fixture's folder and returns the path. EXPECT_TRUE records a failed
  // write without ending the test.
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    EXPECT_TRUE(write_file(p, bytes));
    return p;
  }
  test::TempDir dir_{"ost-extract"};
};

// Only the text after the last dot counts, and ASCII letters match in any case. So "x.tar.pdf" is
// a PDF, while "x.pdf.txt", a bare ".pdf" and a trailing dot are plain.
TEST(ExtractRules, KindByExtension) {
  struct Case {
    const char* name;
    FileKind kind;
  } cases[] = {
      {"REPORT.PDF", FileKind::pdf},      {"Notes.DocX", FileKind::office},
      {"a.xlsx", FileKind::office},       {"deck.pptx", FileKind::office},
      {"notes.txt", FileKind::plain},     {"name.", FileKind::plain},
      {"noext", FileKind::plain},         {".pdf", FileKind::plain},
      {"x.tar.pdf", FileKind::pdf},       {"x.pdf.txt", FileKind::plain},
      {"x.PDF\xc3\x89", FileKind::plain},  // non-ASCII capital stays
      {"x.\xff\x66", FileKind::plain},     // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(file_kind(c.name), c.kind) << c.name;
}

// Every tag, including declarations, comments and CDATA, becomes one space, and so does a stray
// '>'. Entities stay undecoded, and an unclosed '<' drops the rest of the input.
TEST(ExtractRules, StripMarkup) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<t>Hel</t><t>lo</t>", " Hel  lo "},
      {"a > b", "a   b"},
      {"x &amp; y &#x41;", "x &amp; y &#x41;"},
      {"<?xml version=\"1.0\"?><!-- c --><![CDATA[z]]>", "   "},
      {"keep <unclosed and the rest", "keep "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_markup(c.in), c.out) << c.in;
}

// Lines end only at "\n". Each line is trimmed of whitespace, Unicode spaces included, blank lines
// are dropped, and the rest are joined with "\n" without a trailing newline.
TEST(ExtractRules, PdfLinesAreTrimmedAndBlankOnesDropped) {
  EXPECT_EQ(tidy_pdf_text("  a  \r\n\n b"), "a\nb");
  EXPECT_EQ(tidy_pdf_text("\xe3\x80\x80x\xc2\xa0\n\t\n"),
            "x");                                    // ideographic space, no-break space
  EXPECT_EQ(tidy_pdf_text("one\rtwo"), "one\rtwo");  // a lone CR ends no line
  EXPECT_EQ(tidy_pdf_text(" \n \r\n"), "");
}

TEST_F(Extract, PlainText) {
  EXPECT_EQ(extract_text(file("empty.txt", "")), std::optional<std::string>(""));
  // 100,000 bytes is the largest plain file accepted; one byte more, or bytes that are not UTF-8,
  // give std::nullopt. A byte-order mark and CRLF endings pass through unchanged.
  std::string full(100'000, 'a');
  EXPECT_EQ(extract_text(file("full.txt", full)), full);
  EXPECT_EQ(extract_text(file("over.txt", full + "a")), std::nullopt);
  EXPECT_EQ(extract_text(file("latin1.txt", "caf\xe9")), std::nullopt);
  EXPECT_EQ(extract_text(file("bom.md", "\xef\xbb\xbfhi\r\n")),
            std::optional<std::string>("\xef\xbb\xbfhi\r\n"));
  EXPECT_EQ(extract_text(dir_ / "missing.txt"), std::nullopt);
  EXPECT_EQ(extract_text(dir_.path()), std::nullopt);  // a folder is no file
}

TEST_F(Extract, OfficeDocuments) {
  const std::string body =
      "<w:document><w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo &amp; "
      "bye</w:t></w:r></w:p></w:document>";
  // The four tags between "Hel" and "lo" leave four spaces. The part's outer blanks go and a
  // newline follows it.
  EXPECT_EQ(extract_text(file("a.docx", make_zip({{"word/document.xml", body}}))),
            std::optional<std::string>("Hel    lo &amp; bye\n"));

  // A presentation gives its first slide only; parts come in their fixed order.
  EXPECT_EQ(extract_text(file("b.PPTX", make_zip({{"ppt/slides/slide2.xml", "<a>two</a>"},
                                                  {"ppt/slides/slide1.xml", "<a>one</a>"},
                                                  {"xl/sharedStrings.xml", "<si>cell</si>"}}))),
            std::optional<std::string>("cell\none\n"));

  // As the case names show, the third ZipPart field marks a part encrypted and the fourth marks it
  // damaged.
  struct Case {
    const char* name;
    std::vector<ZipPart> parts;
    std::optional<std::string> want;
  } cases[] = {
      {"no parts", {{"other.xml", "<x>text</x>"}}, std::nullopt},
      {"numbers only", {{"xl/worksheets/sheet1.xml", "<c><v>42</v></c>"}}, std::nullopt},
      {"blank parts", {{"word/document.xml", "<p> </p>"}}, std::nullopt},
      {"encrypted part skipped",
       {{"word/document.xml", "<t>secret</t>", true}, {"xl/sharedStrings.xml", "<t>ok</t>"}},
       "ok\n"},
      {"damaged part spoils all",
       {{"word/document.xml", "<t>first</t>"}, {"xl/sharedStrings.xml", "<t>bad</t>", false, true}},
       std::nullopt},
      {"unclosed tag",
       {{"word/document.xml", "<t>kept</t><broken"}, {"ppt/slides/slide1.xml", "<t>next</t>"}},
       "kept\nnext\n"},
      {"not UTF-8", {{"word/document.xml", "<t>caf\xe9</t>"}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_text(file("case.docx", make_zip(c.parts))), c.want) << c.name;

  EXPECT_EQ(extract_text(file("fake.docx", "just text")), std::nullopt);
}

TEST_F(Extract, PdfDocuments) {
  // The lines of all pages join with single newlines. An empty page, a bare header or non-PDF
  // bytes give std::nullopt.
  EXPECT_EQ(extract_text(file("a.pdf", make_pdf({{"Hello PDF", "second line"}, {"page two"}}))),
            std::optional<std::string>("Hello PDF\nsecond line\npage two"));
  EXPECT_EQ(extract_text(file("blank.PDF", make_pdf({{}}))), std::nullopt);
  EXPECT_EQ(extract_text(file("garbage.pdf", "%PDF-1.4 nothing else")), std::nullopt);
  EXPECT_EQ(extract_text(file("text.pdf", "plain words")), std::nullopt);
}

}  // namespace
}  // namespace ost
