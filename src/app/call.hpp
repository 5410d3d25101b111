#pragma once
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace ost {

// One page call as a shell hands it over: the command name, the named arguments and the means to
// answer. Exactly one of resolve/reject is called for every accepted call, from any thread; an
// implementation that must answer on a particular thread moves the answer there itself.
class Call {
 public:
  virtual ~Call() = default;
  virtual const std::string& name() const = 0;
  virtual const nlohmann::json& payload() const = 0;
  // Objects of the reply keep their keys in the order they were inserted (records such as a
  // model list entry are written in declaration order); plain nlohmann::json values convert.
  virtual void resolve(nlohmann::ordered_json value) = 0;
  virtual void reject(std::string text) = 0;
};

using CallPtr = std::unique_ptr<Call>;

// A Call whose answers go to two callbacks; for tests and the headless bridge.
class FunctionCall : public Call {
 public:
  using Resolve = std::function<void(nlohmann::ordered_json)>;
  using Reject = std::function<void(std::string)>;
  FunctionCall(std::string name, nlohmann::json payload, Resolve ok, Reject err)
      : name_(std::move(name)),
        payload_(std::move(payload)),
        ok_(std::move(ok)),
        err_(std::move(err)) {}
  const std::string& name() const override { return name_; }
  const nlohmann::json& payload() const override { return payload_; }
  void resolve(nlohmann::ordered_json value) override { ok_(std::move(value)); }
  void reject(std::string text) override { err_(std::move(text)); }

 private:
  std::string name_;
  nlohmann::json payload_;
  Resolve ok_;
  Reject err_;
};

}  // namespace ost
