// The kind of a wrapped Accessibility structure.
#include "Accessibility/AXValue.h"

namespace tarvix {

// Tells which structure a value wraps by visiting the variant. Each stored type needs its own
// overload in Kind, so a new structure without one does not compile; `illegal` is never returned.
AXValueType AXValue::type() const {
  struct Kind {
    AXValueType operator()(const CGPoint&) const { return AXValueType::cgPoint; }
    AXValueType operator()(const CGSize&) const { return AXValueType::cgSize; }
    AXValueType operator()(const CGRect&) const { return AXValueType::cgRect; }
    AXValueType operator()(const CFRange&) const { return AXValueType::cfRange; }
    AXValueType operator()(const AXError&) const { return AXValueType::axError; }
  };
  return std::visit(Kind{}, storage_);
}

}  // namespace tarvix
