#pragma once
#include "app/page_api.hpp"

namespace ost {

// The API keys in the user's Secret Service (libsecret). Callbacks run on the GTK main thread.
class SecretServiceStore : public SecretStore {
 public:
  void get(const std::string& name, GetDone done) override;
  void set(const std::string& name, const std::string& value, SetDone done) override;
};

}  // namespace ost
