/*
 * Keeps API keys in the desktop Secret Service through libsecret's asynchronous calls, one item
 * per provider name. Each method moves its completion callback to the heap and passes it as user
 * data. The reply takes it back into a unique_ptr, so it is run and freed once.
 */
#include "shell/secrets.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>

namespace ost {
namespace {

// Built once on first use. Lookups and stores both match items only by the provider attribute.
const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.brellik.ostrelle.ApiKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"provider", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Takes ownership of e and frees it; a null error gives the text "unknown error".
std::string error_text(const char* what, GError* e) {
  std::string s = fmt::format("{}: {}", what, e ? e->message : "unknown error");
  if (e) g_error_free(e);
  return s;
}

}  // namespace

void SecretServiceStore::get(const std::string& name, GetDone done) {
  auto* d = new GetDone(std::move(done));
  secret_password_lookup(
      key_schema(), nullptr,
      [](GObject*, GAsyncResult* res, gpointer p) {
        std::unique_ptr<GetDone> done(static_cast<GetDone*>(p));
        GError* err = nullptr;
        gchar* pw = secret_password_lookup_finish(res, &err);
        if (err)
          return (*done)(std::unexpected(error_text("the Secret Service cannot be read", err)));
        // No error and no password means nothing is stored under that name, which is reported as
        // an empty optional, not a failure.
        if (!pw) return (*done)(std::optional<std::string>{});
        std::string value(pw);
        secret_password_free(pw);
        (*done)(std::optional<std::string>{std::move(value)});
      },
      d, "provider", name.c_str(), nullptr);
}

void SecretServiceStore::set(const std::string& name, const std::string& value, SetDone done) {
  auto* d = new SetDone(std::move(done));
  // The item's label: a name x gives "Ostrelle x API key".
  std::string label = fmt::format("Ostrelle {} API key", name);
  secret_password_store(
      key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
      [](GObject*, GAsyncResult* res, gpointer p) {
        std::unique_ptr<SetDone> done(static_cast<SetDone*>(p));
        GError* err = nullptr;
        if (!secret_password_store_finish(res, &err))
          return (*done)(
              std::unexpected(error_text("the Secret Service cannot store the key", err)));
        (*done)({});
      },
      d, "provider", name.c_str(), nullptr);
}

}  // namespace ost
