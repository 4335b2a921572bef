// `EffectID`: the cancellation id of an effect, made from any value that compares equal (and, unless
// it is an empty type, hashes with std::hash). Ids of different types never match.
//
//   struct CancelID { bool operator==(const CancelID&) const = default; };
//   return Effect<Action>::run(...).cancellable(CancelID{}, /*cancelInFlight=*/true);
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeindex>

namespace tarvix {

template <class ID>
concept EffectIdentifier = std::equality_comparable<ID> && std::copy_constructible<ID> &&
    (std::is_empty_v<ID> || requires(const ID& id) {
      { std::hash<ID>{}(id) } -> std::convertible_to<std::size_t>;
    });

class EffectID {
 public:
  // The copy constructor is excluded first, so that checking the concept never asks about EffectID.
  template <class ID>
  requires(!std::same_as<std::remove_cvref_t<ID>, EffectID> && EffectIdentifier<ID>)
      EffectID(const ID& id)  // NOLINT: implicit, so that any id value can be passed where one is wanted
      : type_(typeid(ID)), value_(std::make_shared<const ID>(id)), equal_(&equalValues<ID>) {
    if constexpr (std::is_empty_v<ID>) {
      hash_ = type_.hash_code();
    } else {
      hash_ = type_.hash_code() ^ (std::hash<ID>{}(id) + 0x9e3779b97f4a7c15ull + (type_.hash_code() << 6));
    }
  }

  bool operator==(const EffectID& other) const {
    return type_ == other.type_ && equal_(value_.get(), other.value_.get());
  }
  std::size_t hash() const { return hash_; }

 private:
  template <class ID>
  static bool equalValues(const void* lhs, const void* rhs) {
    return *static_cast<const ID*>(lhs) == *static_cast<const ID*>(rhs);
  }

  std::type_index type_;
  std::shared_ptr<const void> value_;
  bool (*equal_)(const void*, const void*);
  std::size_t hash_ = 0;
};

}  // namespace tarvix

template <>
struct std::hash<tarvix::EffectID> {
  std::size_t operator()(const tarvix::EffectID& id) const noexcept { return id.hash(); }
};
