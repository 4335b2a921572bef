// The member table of `XPCServiceProtocol` on the bus.
#include "XPC/XPCServiceInterface.h"

#include <algorithm>

namespace tarvix {

// Everything the bus needs to know about the service is built here from one bundle identifier
// base. The service name is the base plus a suffix, the object path is derived from that name, and
// the interface name comes from the base alone. xpcServiceInterface puts these together with the
// member table, so both ends must start from the same base to meet.
std::string xpcServiceName(std::string_view bundleIdentifierBase) {
  return std::string(bundleIdentifierBase) + ".xpcservice";
}

namespace {

// The object path spells the service's name: "com.orvan.tarvix.xpcservice" lives at
// "/com/orvan/tarvix/xpcservice".
std::string objectPath(const std::string& serviceName) {
  std::string path = "/" + serviceName;
  std::replace(path.begin(), path.end(), '.', '/');
  // A bus name may contain '-', but an object path element may not: "com.my-app.xpcservice"
  // becomes "/com/my_app/xpcservice".
  std::replace(path.begin(), path.end(), '-', '_');
  return path;
}

// Each name labels one complete type of the signature. The reply holds two structs, so it takes
// two names, not one for each flag and value.
XPCMember editorRequest(const char* name) {
  return {name, "ay", "(bay)(b(sis))", {"editorContent"}, {"updatedContent", "error"}};
}

}  // namespace

XPCInterface xpcServiceInterface(std::string_view bundleIdentifierBase) {
  namespace m = xpc_service_members;
  return {
      std::string(bundleIdentifierBase) + ".XPCServiceProtocol",
      objectPath(xpcServiceName(bundleIdentifierBase)),
      {
          editorRequest(m::getSuggestedCode),
          editorRequest(m::getNextSuggestedCode),
          editorRequest(m::getPreviousSuggestedCode),
          editorRequest(m::getSuggestionAcceptedCode),
          editorRequest(m::getSuggestionRejectedCode),
          editorRequest(m::getRealtimeSuggestedCode),
          editorRequest(m::chatWithSelection),
          editorRequest(m::promptToCode),
          {m::customCommand, "say", "(bay)(b(sis))", {"id", "editorContent"}, {"updatedContent", "error"}},
          {m::toggleRealtimeSuggestion, "", "(b(sis))", {}, {"error"}},
          {m::prefetchRealtimeSuggestions, "ay", "", {"editorContent"}, {}},
          {m::getXPCServiceVersion, "", "ss", {}, {"version", "build"}},
          {m::getXPCServiceAccessibilityPermission, "", "x", {}, {"status"}},
          {m::getXPCServiceExtensionPermission, "", "x", {}, {"status"}},
          {m::updaterGetAuto, "", "b", {}, {"autoUpdate"}},
          {m::updaterSetAuto, "b", "", {"autoUpdate"}, {}},
          {m::updaterCheck, "", "(b(sis))", {}, {"error"}},
      }};
}

}  // namespace tarvix
