/*
 * Serves the page's files to the web view from an in-memory table keyed by path.
 * register_page_scheme installs serve_page_file as the scheme's handler, and that handler answers
 * each request from the table or with an error.
 */
#include "shell/page_scheme.hpp"

#include <string>

#include "app/page_files.hpp"

namespace ost {

void serve_page_file(WebKitURISchemeRequest* request, const AssetTable& files) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is looked up as the empty path, which leads to the not-found error
  // below.
  auto it = files.find(std::string_view(path ? path : ""));
  if (it == files.end()) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset at %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // With no destroy function, the stream reads the table's bytes in place, so the table must
  // outlive every response.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      it->second.data(), static_cast<gssize>(it->second.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(it->second.size()));
  webkit_uri_scheme_response_set_content_type(response,
                                              std::string(page_media_type(it->first)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPagePolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void register_page_scheme(WebKitWebContext* web, const AssetTable& files) {
  // The captureless lambda converts to the C callback type. The table is passed as user data with
  // no destroy function, so the context never frees it.
  webkit_web_context_register_uri_scheme(
      web, kPageScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        serve_page_file(request, *static_cast<const AssetTable*>(data));
      },
      const_cast<AssetTable*>(&files), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace ost
