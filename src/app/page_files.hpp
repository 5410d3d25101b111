#pragma once
// How the page's files are served, by the window's URI scheme and by the test bridge alike.
#include <string_view>

namespace ost {

// The media type of a page file by its extension: "text/html", "text/css", "text/javascript";
// "application/octet-stream" for any other. The files are UTF-8 text.
std::string_view page_media_type(std::string_view path);

// The Content-Security-Policy every page file is served with. Only the program's own scripts
// run: no inline script, event-handler attribute or javascript: URL. Style sheets come only from
// the program too; style attributes are allowed, because the editor's content carries its
// formatting in them (pasted text, opened documents) and a style attribute cannot run code or,
// with every other source closed, load anything. Images come from the program or are the data:
// URLs of dropped pictures and opened documents. No fonts, connections, frames, plugins or
// forms, and the page cannot be framed.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace ost
