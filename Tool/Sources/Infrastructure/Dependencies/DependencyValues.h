// Dependency values: how code reaches its side effects (raising toasts, activating apps) so that
// tests can replace them.
//
// A key names one value and gives its defaults:
//
//   struct ClipboardDependencyKey {
//     using Value = std::function<void(std::string)>;
//     static Value liveValue();                                         // the real thing
//     static Value testValue() { return unimplemented<void(std::string)>("clipboard"); }
//     // optional: static Value previewValue();                        // defaults to liveValue()
//   };
//
//   auto copy = DependencyValues::current().get<ClipboardDependencyKey>();
//
// A key's default is chosen by the values' context: live, preview or test. Overrides set on a
// `DependencyValues` win over the defaults; `DependencyScope` installs overrides process-wide for
// as long as it lives (a test's scope), so code on every thread and executor sees them.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <typeindex>

namespace tarvix {

enum class DependencyContext { live, preview, test };

template <class Key>
concept DependencyKey = requires {
  typename Key::Value;
  { Key::liveValue() } -> std::convertible_to<typename Key::Value>;
  { Key::testValue() } -> std::convertible_to<typename Key::Value>;
};

class DependencyValues {
 public:
  /// Live defaults and no overrides.
  DependencyValues() = default;

  /// The values in force: those of the innermost living `DependencyScope`, else the live defaults.
  static DependencyValues current();

  DependencyContext context() const { return context_; }
  void setContext(DependencyContext context) { context_ = context; }

  /// The overridden value, else the key's default for this context.
  template <DependencyKey Key>
  typename Key::Value get() const {
    if (auto found = overrides_.find(typeid(Key)); found != overrides_.end()) {
      return *std::static_pointer_cast<const typename Key::Value>(found->second);
    }
    return defaultValue<Key>();
  }

  template <DependencyKey Key>
  void set(typename Key::Value value) {
    overrides_[typeid(Key)] = std::make_shared<const typename Key::Value>(std::move(value));
  }

 private:
  template <DependencyKey Key>
  typename Key::Value defaultValue() const {
    switch (context_) {
      case DependencyContext::test:
        return Key::testValue();
      case DependencyContext::preview:
        if constexpr (requires { Key::previewValue(); }) return Key::previewValue();
        return Key::liveValue();
      case DependencyContext::live:
        break;
    }
    return Key::liveValue();
  }

  DependencyContext context_ = DependencyContext::live;
  std::map<std::type_index, std::shared_ptr<const void>> overrides_;
};

/// Overrides dependency values for the whole process while it lives; scopes nest, the innermost
/// wins. Made for tests, which run one at a time.
///
///   DependencyScope scope([&](DependencyValues& values) {
///     values.setContext(DependencyContext::test);
///     values.set<ToastControllerDependencyKey>(controller);
///   });
class DependencyScope {
 public:
  explicit DependencyScope(const std::function<void(DependencyValues&)>& update);
  ~DependencyScope();
  DependencyScope(const DependencyScope&) = delete;
  DependencyScope& operator=(const DependencyScope&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace tarvix
