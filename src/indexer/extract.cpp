/*
 * Turns one file into index text, picking the reader by lower-cased extension: PDFs page by page
 * through poppler, docx/xlsx/pptx by reading fixed XML parts from the ZIP archive and stripping
 * their tags, anything else as a size-capped UTF-8 file. extract_text dispatches through
 * file_kind, and each reader turns any failure or empty result into no text.
 */
#include "indexer/extract.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "zip/archive.hpp"

namespace ost {
namespace fs = std::filesystem;

namespace {

// Only these parts are read, so a presentation gives its first slide alone; parts are joined in
// this order.
constexpr const char* kOfficeParts[] = {"word/document.xml", "xl/sharedStrings.xml",
                                        "ppt/slides/slide1.xml"};

std::optional<std::string> plain_text(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);  // follows links
  // A file of exactly kPlainTextLimit bytes is still read; one byte more, or an unreadable size,
  // gives nothing.
  if (ec || size > kPlainTextLimit) return std::nullopt;
  auto text = read_file(path);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> office_text(const fs::path& path) {
  auto archive = zip::Archive::open(path);
  if (!archive) return std::nullopt;
  std::string result;
  for (const char* part : kOfficeParts) {
    auto entry = archive->find(part);
    if (!entry) continue;  // missing, encrypted or not decodable: the next part
    auto xml = archive->read_text(*entry);
    if (!xml) return std::nullopt;  // damaged: the whole file gives nothing
    std::string stripped = strip_markup(*xml);
    std::string_view trimmed = trim_unicode_space(stripped);
    if (!trimmed.empty()) {
      result += trimmed;
      result += '\n';
    }
  }
  if (result.empty()) return std::nullopt;
  return result;
}

void quiet_pdf_errors() {
  // A function-local static is initialised once even with concurrent callers, so the handler is
  // installed on the first PDF only.
  static const bool once = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)once;
}

std::optional<std::string> pdf_text(const fs::path& path) {
  quiet_pdf_errors();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  // A password-locked document gives nothing, as do a file poppler cannot load and one with no
  // pages.
  if (!doc || doc->is_locked()) return std::nullopt;
  int pages = doc->pages();
  if (pages <= 0) return std::nullopt;
  std::string all;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // One page that cannot be opened drops the whole document, not just that page.
    if (!page) return std::nullopt;
    auto bytes = page->text().to_utf8();
    if (i > 0) all += '\n';
    all.append(bytes.begin(), bytes.end());
  }
  std::string tidy = tidy_pdf_text(lossy_utf8(all));
  if (tidy.empty()) return std::nullopt;
  return tidy;
}

}  // namespace

std::optional<std::string> file_extension(const fs::path& path) {
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  // A leading dot is no extension: ".bashrc" gives nothing, "a.tar.gz" gives "gz", and "name."
  // gives an empty string, which file_kind treats as plain.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> lower_extension(const fs::path& path) {
  auto ext = file_extension(path);
  if (!ext || !valid_utf8(*ext)) return std::nullopt;
  for (char& c : *ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

FileKind file_kind(const fs::path& path) {
  auto ext = lower_extension(path);
  if (!ext || ext->empty()) return FileKind::plain;
  if (*ext == "pdf") return FileKind::pdf;
  if (*ext == "docx" || *ext == "xlsx" || *ext == "pptx") return FileKind::office;
  return FileKind::plain;
}

std::optional<std::string> extract_text(const fs::path& path) {
  switch (file_kind(path)) {
    case FileKind::pdf:
      return pdf_text(path);
    case FileKind::office:
      return office_text(path);
    case FileKind::plain:
      return plain_text(path);
  }
  return std::nullopt;
}

// "<w:t>Hi</w:t>" becomes " Hi ": the blanks keep words from adjacent tags apart, and office_text
// trims the ends.
std::string strip_markup(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  for (std::size_t i = 0; i < xml.size(); ++i) {
    char c = xml[i];
    if (c == '<') {
      auto close = xml.find('>', i + 1);
      if (close == std::string_view::npos) break;
      out += ' ';
      i = close;
    } else if (c == '>') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string tidy_pdf_text(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The test is <= so that empty text, or text ending in LF, still yields one last empty line,
  // which is dropped before the break ends the loop.
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = trim_unicode_space(text.substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

}  // namespace ost
