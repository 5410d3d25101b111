#pragma once
// A key store kept in memory, for the suites, the fuzz targets and the bridge: it answers as the
// Secret Service does, with no session bus. Header-only and free of GoogleTest, so that the fuzz
// build (which has neither) can use it too.
#include <atomic>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/page_api.hpp"

namespace ost::test {

class MemorySecrets : public SecretStore {
 public:
  // While set, every call fails as a store whose service is missing does.
  std::atomic<bool> broken{false};

  void get(const std::string& name, GetDone done) override {
    if (broken) return done(std::unexpected("no Secret Service"));
    std::optional<std::string> value;
    {
      std::lock_guard<std::mutex> l(m_);
      if (auto it = keys_.find(name); it != keys_.end()) value = it->second;
    }
    done(std::move(value));
  }
  void set(const std::string& name, const std::string& value, SetDone done) override {
    if (broken) return done(std::unexpected("no Secret Service"));
    {
      std::lock_guard<std::mutex> l(m_);
      keys_[name] = value;
    }
    done({});
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> keys_;
};

}  // namespace ost::test
