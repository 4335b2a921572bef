// The placeholder of a dependency value that tests must replace: calling it reports the unimplemented
// use, by name, on standard error and as an `UnimplementedDependencyError`.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace tarvix {

class UnimplementedDependencyError : public std::logic_error {
 public:
  explicit UnimplementedDependencyError(const std::string& name)
      : std::logic_error("Unimplemented: " + name) {}
};

/// Writes "Unimplemented: <name>" to standard error and throws UnimplementedDependencyError.
[[noreturn]] void reportUnimplemented(const std::string& name);

namespace detail {
template <class Signature>
struct Unimplemented;
template <class Result, class... Arguments>
struct Unimplemented<Result(Arguments...)> {
  static std::function<Result(Arguments...)> make(std::string name) {
    return [name = std::move(name)](Arguments...) -> Result { reportUnimplemented(name); };
  }
};
}  // namespace detail

/// A function of the given signature that reports its every call as an unimplemented use of `name`.
template <class Signature>
std::function<Signature> unimplemented(std::string name) {
  return detail::Unimplemented<Signature>::make(std::move(name));
}

}  // namespace tarvix
