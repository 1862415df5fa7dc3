// Read access to the process environment, injected so that tests can point
// every folder of the launcher at a temporary tree instead of the real home.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tavix::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value of a variable; nullopt when it is not set.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

// The environment of this process.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
};

// A fixed set of variables (tests, or a child process's view).
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}

  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
  std::optional<std::string> get(const std::string& name) const override;

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace tavix::platform
