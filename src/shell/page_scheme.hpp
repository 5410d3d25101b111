#pragma once
// The window's ostrelle:// URI scheme: the page's files from the program itself.
#include <webkit2/webkit2.h>

#include "app/startup.hpp"

namespace ost {

inline constexpr const char* kPageScheme = "ostrelle";
inline constexpr const char* kPageUri = "ostrelle://app/index.html";

// Answers a request of the scheme from `files`: each file with the media type of its extension
// and the page's Content-Security-Policy; any other path is an error.
void serve_page_file(WebKitURISchemeRequest* request, const AssetTable& files);

// Registers the scheme on `web` as a secure one, served from `files` (which must outlive `web`).
void register_page_scheme(WebKitWebContext* web, const AssetTable& files);

}  // namespace ost
