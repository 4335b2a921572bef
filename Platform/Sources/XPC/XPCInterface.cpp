// Looking up the members of an XPC protocol's description.
#include "XPC/XPCInterface.h"

#include <algorithm>

namespace tarvix {

const XPCMember* XPCInterface::member(std::string_view memberName) const {
  auto found = std::find_if(members.begin(), members.end(),
                            [&](const XPCMember& member) { return member.name == memberName; });
  return found == members.end() ? nullptr : &*found;
}

}  // namespace tarvix
