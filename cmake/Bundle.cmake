# The macOS bundle tree that the three programs are laid out in, at the top of the build folder:
#
#   Tarvix_for_Xcode.app/Contents/{Info.plist,MacOS/Tarvix_for_Xcode}
#   Tarvix_for_Xcode.app/Contents/Applications/TarvixService.app/Contents/
#       {Info.plist,MacOS/TarvixService,Resources/bin.bundle/}
#   Tarvix_for_Xcode.app/Contents/PlugIns/Tarvix.appex/Contents/{Info.plist,MacOS/Tarvix}
#   PlatformTools/   what a Mac keeps in its system folders (launchctl, pluginkit, osascript, ...)
#
# and the values that the Info.plist files carry. The programs' folders and the tests of the tree
# include this file themselves (the top level includes it only after them); it sets variables in the
# including folder's scope, so it runs once per including folder and changes nothing the second time.

set(TARVIX_BUNDLE_IDENTIFIER_BASE "com.orvan.tarvix" CACHE STRING "Bundle identifier base of the three bundles")
set(TARVIX_SHORT_VERSION "1.0.0" CACHE STRING "CFBundleShortVersionString of the three bundles")
set(TARVIX_BUILD_VERSION "1" CACHE STRING "CFBundleVersion of the three bundles")

set(TARVIX_HOST_APP_NAME "Tarvix_for_Xcode")
set(TARVIX_HOST_DISPLAY_NAME "Tarvix for Xcode")
set(TARVIX_SERVICE_NAME "TarvixService")
set(TARVIX_EXTENSION_BUNDLE_NAME "Tarvix")
# The service's bundle identifier is its Mach service name too, so one name stands for it everywhere.
set(TARVIX_XPC_BUNDLE_IDENTIFIER "${TARVIX_BUNDLE_IDENTIFIER_BASE}.xpcservice")
set(TARVIX_EDITOR_BUNDLE_IDENTIFIER "${TARVIX_BUNDLE_IDENTIFIER_BASE}.editor")
set(TARVIX_APPLICATION_SUPPORT_FOLDER "${TARVIX_BUNDLE_IDENTIFIER_BASE}")

set(TARVIX_HOST_BUNDLE "${CMAKE_BINARY_DIR}/${TARVIX_HOST_APP_NAME}.app")
set(TARVIX_SERVICE_BUNDLE "${TARVIX_HOST_BUNDLE}/Contents/Applications/${TARVIX_SERVICE_NAME}.app")
set(TARVIX_EXTENSION_BUNDLE "${TARVIX_HOST_BUNDLE}/Contents/PlugIns/${TARVIX_EXTENSION_BUNDLE_NAME}.appex")
set(TARVIX_SERVICE_RESOURCE_BUNDLE "${TARVIX_SERVICE_BUNDLE}/Contents/Resources/bin.bundle")
# The platform's tools beside the bundles (Foundation/PlatformTools.h), filled by Peers/MacTools and
# the tools that are built (launchctl, osascript, the System Settings stand-in).
set(TARVIX_PLATFORM_TOOLS_DIR "${CMAKE_BINARY_DIR}/PlatformTools")

# The maker's service addresses, each a scheme and host without a trailing slash (the update feed is a
# whole URL); the code appends the paths. Development bundles point all of them at Peers/MakerService,
# a release bundle at the maker's hosts; any one can be set on its own.
option(TARVIX_RELEASE_BUNDLE "Point the bundles' service addresses at the maker's hosts, not at Peers/MakerService" OFF)
set(TARVIX_MAKER_SERVICE_URL "http://127.0.0.1:8787" CACHE STRING "Where development bundles reach Peers/MakerService")

macro(_tarvix_service_address name release_value local_value)
  set(${name} "" CACHE STRING "Info.plist ${name}; empty: ${release_value} in a release bundle, else ${local_value}")
  if("$CACHE{${name}}" STREQUAL "")
    if(TARVIX_RELEASE_BUNDLE)
      set(${name} "${release_value}")
    else()
      set(${name} "${local_value}")
    endif()
  endif()
endmacro()

_tarvix_service_address(TARVIX_API_BASE_URL "https://tarvix.orvan.com" "${TARVIX_MAKER_SERVICE_URL}")
# The maker's internal service, for the internal platform.
_tarvix_service_address(TARVIX_INTERNAL_API_BASE_URL "https://tarvix-internal.orvan.com" "${TARVIX_MAKER_SERVICE_URL}")
# The statistics service speaks plain HTTP.
_tarvix_service_address(TARVIX_STATISTICS_BASE_URL "http://stats.orvan.com" "${TARVIX_MAKER_SERVICE_URL}")
_tarvix_service_address(TARVIX_AGENT_DOWNLOAD_BASE_URL "https://download.orvan.com" "${TARVIX_MAKER_SERVICE_URL}")
_tarvix_service_address(TARVIX_TASKWEAVE_BASE_URL "https://tarvix.orvan.com" "${TARVIX_MAKER_SERVICE_URL}")
# Taskweave on the internal platform, and the internal code-search host of its configuration calls.
_tarvix_service_address(TARVIX_TASKWEAVE_INTERNAL_BASE_URL "https://taskweave-internal.orvan.com" "${TARVIX_MAKER_SERVICE_URL}")
_tarvix_service_address(TARVIX_CODE_SEARCH_BASE_URL "https://codesearch-internal.orvan.com" "${TARVIX_MAKER_SERVICE_URL}")
# The maker's API-documentation platform and its test host: host names alone (no scheme), which
# Taskweave recognises in links.
string(REGEX REPLACE "^[A-Za-z][A-Za-z0-9+.-]*://" "" _tarvix_maker_service_host "${TARVIX_MAKER_SERVICE_URL}")
_tarvix_service_address(TARVIX_API_DOCS_HOST "drevo.orvan.com" "${_tarvix_maker_service_host}")
_tarvix_service_address(TARVIX_API_DOCS_TEST_HOST "drevo-test.orvan.com" "${_tarvix_maker_service_host}")
_tarvix_service_address(TARVIX_UPDATE_FEED_URL "https://download.orvan.com/tarvix/appcast.xml"
                        "${TARVIX_MAKER_SERVICE_URL}/appcast.xml")

function(_tarvix_xml_escape variable value)
  string(REPLACE "&" "&amp;" value "${value}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()

# tarvix_bundle_info_plist(OUTPUT file TEMPLATE file IDENTIFIER id EXECUTABLE name NAME name DISPLAY_NAME name)
# Writes an Info.plist from an XML template at configure time. The template names the values as
# @BUNDLE_IDENTIFIER@, @BUNDLE_EXECUTABLE@, @BUNDLE_NAME@, @BUNDLE_DISPLAY_NAME@, @BUNDLE_SHORT_VERSION@,
# @BUNDLE_VERSION@ and the shared keys by their own names (@BUNDLE_IDENTIFIER_BASE@, @HOST_APP_NAME@,
# @TARVIX_API_BASE_URL@, ...); every value is escaped for XML.
function(tarvix_bundle_info_plist)
  set(arguments OUTPUT TEMPLATE IDENTIFIER EXECUTABLE NAME DISPLAY_NAME)
  cmake_parse_arguments(ARG "" "${arguments}" "" ${ARGN})
  foreach(argument ${arguments})
    if(NOT ARG_${argument})
      message(FATAL_ERROR "tarvix_bundle_info_plist: ${argument} is missing")
    endif()
  endforeach()

  _tarvix_xml_escape(BUNDLE_IDENTIFIER "${ARG_IDENTIFIER}")
  _tarvix_xml_escape(BUNDLE_EXECUTABLE "${ARG_EXECUTABLE}")
  _tarvix_xml_escape(BUNDLE_NAME "${ARG_NAME}")
  _tarvix_xml_escape(BUNDLE_DISPLAY_NAME "${ARG_DISPLAY_NAME}")
  _tarvix_xml_escape(BUNDLE_SHORT_VERSION "${TARVIX_SHORT_VERSION}")
  _tarvix_xml_escape(BUNDLE_VERSION "${TARVIX_BUILD_VERSION}")
  foreach(key BUNDLE_IDENTIFIER_BASE HOST_APP_NAME EXTENSION_BUNDLE_NAME XPC_BUNDLE_IDENTIFIER
              EDITOR_BUNDLE_IDENTIFIER APPLICATION_SUPPORT_FOLDER)
    _tarvix_xml_escape(${key} "${TARVIX_${key}}")
  endforeach()
  foreach(key TARVIX_API_BASE_URL TARVIX_INTERNAL_API_BASE_URL TARVIX_STATISTICS_BASE_URL TARVIX_AGENT_DOWNLOAD_BASE_URL
              TARVIX_TASKWEAVE_BASE_URL TARVIX_TASKWEAVE_INTERNAL_BASE_URL TARVIX_CODE_SEARCH_BASE_URL
              TARVIX_API_DOCS_HOST TARVIX_API_DOCS_TEST_HOST TARVIX_UPDATE_FEED_URL)
    _tarvix_xml_escape(${key} "${${key}}")
  endforeach()
  configure_file("${ARG_TEMPLATE}" "${ARG_OUTPUT}" @ONLY)
endfunction()

# tarvix_bundle_program(NAME BUNDLE dir IDENTIFIER id DISPLAY_NAME name [TEMPLATE file] [SOURCES...] [DEPS...])
# One of the three programs: built into BUNDLE/Contents/MacOS, its Info.plist written from TEMPLATE
# (default: Info.plist.in beside the calling CMakeLists.txt) into BUNDLE/Contents.
function(tarvix_bundle_program name)
  cmake_parse_arguments(ARG "" "BUNDLE;IDENTIFIER;DISPLAY_NAME;TEMPLATE" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TEMPLATE)
    set(ARG_TEMPLATE "${CMAKE_CURRENT_SOURCE_DIR}/Info.plist.in")
  endif()
  tarvix_program(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ARG_BUNDLE}/Contents/MacOS")
  tarvix_bundle_info_plist(
    OUTPUT "${ARG_BUNDLE}/Contents/Info.plist"
    TEMPLATE "${ARG_TEMPLATE}"
    IDENTIFIER "${ARG_IDENTIFIER}"
    EXECUTABLE ${name}
    NAME ${name}
    DISPLAY_NAME "${ARG_DISPLAY_NAME}")
endfunction()
