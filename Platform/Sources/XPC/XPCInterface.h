// The description of an XPC protocol on the bus: one D-Bus interface on one object path, a member per
// selector with the D-Bus signatures of its request and its reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

struct XPCMember {
  /// The selector up to its first ":", e.g. "getXPCServiceVersionWithReply".
  std::string name;
  /// The request's arguments and the reply's values, e.g. "ay" and "(bay)(b(sis))".
  std::string inSignature;
  std::string outSignature;
  /// Names for introspection, one per complete type of each signature.
  std::vector<std::string> inNames = {};
  std::vector<std::string> outNames = {};
};

struct XPCInterface {
  /// The D-Bus interface name.
  std::string name;
  std::string objectPath;
  std::vector<XPCMember> members;

  /// The member called `name`, or null.
  const XPCMember* member(std::string_view memberName) const;
};

}  // namespace tarvix
