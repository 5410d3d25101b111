#pragma once
// The text of one file for the document index: PDF documents through the PDF reader, office
// documents (docx, xlsx, pptx) through the ZIP reader with their markup stripped, anything else
// as UTF-8 text. Every failure gives no text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ost {

inline constexpr std::uintmax_t kPlainTextLimit = 100'000;

enum class FileKind { pdf, office, plain };

// The extension after the last '.', when the name has one that is not its first character.
std::optional<std::string> file_extension(const std::filesystem::path& path);
// The extension lower-cased in ASCII, or nothing when it is missing or not valid UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& path);
FileKind file_kind(const std::filesystem::path& path);

std::optional<std::string> extract_text(const std::filesystem::path& path);

// One pass over the characters: a tag (from '<' to the next '>') and a lone '>' become one blank;
// an unclosed '<' drops the rest.
std::string strip_markup(std::string_view xml);
// The lines of a PDF's text, each trimmed, blank ones dropped, joined by LF.
std::string tidy_pdf_text(std::string_view text);

}  // namespace ost
