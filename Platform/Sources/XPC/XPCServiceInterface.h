// `XPCServiceProtocol` on the bus: the service's Mach service name is its well-known name, and the
// protocol is the interface "<BUNDLE_IDENTIFIER_BASE>.XPCServiceProtocol" on the object path made from
// that name. Each selector is the member named by the selector up to its first ":". NSData travels as
// "ay", NSString as "s", NSError as "(sis)" (domain, code, localized description); a value the reply may
// leave out carries a present-flag before it: "(bay)" for data or nil, "(b(sis))" for an error or nil.
//
//  #  member                                          request   reply
//  1  getSuggestedCodeWithEditorContent               ay        (bay)(b(sis))
//  2  getNextSuggestedCodeWithEditorContent           ay        (bay)(b(sis))
//  3  getPreviousSuggestedCodeWithEditorContent       ay        (bay)(b(sis))
//  4  getSuggestionAcceptedCodeWithEditorContent      ay        (bay)(b(sis))
//  5  getSuggestionRejectedCodeWithEditorContent      ay        (bay)(b(sis))
//  6  getRealtimeSuggestedCodeWithEditorContent       ay        (bay)(b(sis))
//  7  chatWithSelectionWithEditorContent              ay        (bay)(b(sis))
//  8  promptToCodeWithEditorContent                   ay        (bay)(b(sis))
//  9  customCommandWithId                             say       (bay)(b(sis))
// 10  toggleRealtimeSuggestionWithReply               -         (b(sis))
// 11  prefetchRealtimeSuggestionsWithEditorContent    ay        -
// 12  getXPCServiceVersionWithReply                   -         ss        (version, build)
// 13  getXPCServiceAccessibilityPermissionWithReply   -         x         (raw ObservedAXStatus)
// 14  getXPCServiceExtensionPermissionWithReply       -         x         (raw ExtensionPermissionStatus)
// 15  updaterGetAutoWithReply                         -         b
// 16  updaterSetAutoWithAutoUpdate                    b         -
// 17  updaterCheckWithReply                           -         (b(sis))
//
// The "ay" of a request and the data of a reply hold the JSON of an EditorContent and an UpdatedContent.
// By hand, on the user's session bus:
//
//   busctl --user call com.orvan.tarvix.xpcservice /com/orvan/tarvix/xpcservice
//       com.orvan.tarvix.XPCServiceProtocol getXPCServiceVersionWithReply      (one command line)
//   ss "1.0.0" "1"
#pragma once

#include "XPC/XPCInterface.h"

#include <string>
#include <string_view>

namespace tarvix {

namespace xpc_service_members {
inline constexpr char getSuggestedCode[] = "getSuggestedCodeWithEditorContent";
inline constexpr char getNextSuggestedCode[] = "getNextSuggestedCodeWithEditorContent";
inline constexpr char getPreviousSuggestedCode[] = "getPreviousSuggestedCodeWithEditorContent";
inline constexpr char getSuggestionAcceptedCode[] = "getSuggestionAcceptedCodeWithEditorContent";
inline constexpr char getSuggestionRejectedCode[] = "getSuggestionRejectedCodeWithEditorContent";
inline constexpr char getRealtimeSuggestedCode[] = "getRealtimeSuggestedCodeWithEditorContent";
inline constexpr char chatWithSelection[] = "chatWithSelectionWithEditorContent";
inline constexpr char promptToCode[] = "promptToCodeWithEditorContent";
inline constexpr char customCommand[] = "customCommandWithId";
inline constexpr char toggleRealtimeSuggestion[] = "toggleRealtimeSuggestionWithReply";
inline constexpr char prefetchRealtimeSuggestions[] = "prefetchRealtimeSuggestionsWithEditorContent";
inline constexpr char getXPCServiceVersion[] = "getXPCServiceVersionWithReply";
inline constexpr char getXPCServiceAccessibilityPermission[] =
    "getXPCServiceAccessibilityPermissionWithReply";
inline constexpr char getXPCServiceExtensionPermission[] = "getXPCServiceExtensionPermissionWithReply";
inline constexpr char updaterGetAuto[] = "updaterGetAutoWithReply";
inline constexpr char updaterSetAuto[] = "updaterSetAutoWithAutoUpdate";
inline constexpr char updaterCheck[] = "updaterCheckWithReply";
}  // namespace xpc_service_members

/// The Mach service name: `bundleIdentifierBase` followed by ".xpcservice".
std::string xpcServiceName(std::string_view bundleIdentifierBase);
/// The 17 members, in the protocol's order, with the signatures above.
XPCInterface xpcServiceInterface(std::string_view bundleIdentifierBase);

}  // namespace tarvix
