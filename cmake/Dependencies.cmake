# Every third-party library and program the build uses, found once, here: a module or a test names
# the imported target or the variable, never looks for it itself. scripts/setup installs each one.
# Their headers are SYSTEM so that their warnings never fail the build.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(GTest REQUIRED)

add_library(tarvix_boost INTERFACE)
target_include_directories(tarvix_boost SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})
target_compile_definitions(tarvix_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(tarvix_boost INTERFACE Threads::Threads)

find_package(nlohmann_json 3.11 REQUIRED)
find_package(simdjson REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark)
pkg_check_modules(TREESITTER REQUIRED IMPORTED_TARGET tree-sitter)
pkg_check_modules(LMDB IMPORTED_TARGET lmdb)
# The windows ask the X server themselves whether a compositing manager runs (XFixes selection owner).
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(XCB_XFIXES REQUIRED IMPORTED_TARGET xcb-xfixes)

find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets WebEngineWidgets WebChannel)
set(CMAKE_AUTOMOC OFF)

# Programs. ripgrep is copied into the service's resource bundle "bin"; Node.js runs the chat engine
# and the script that drives the chat page in the end-to-end tests.
find_program(TARVIX_RIPGREP rg DOC "ripgrep, copied into the service's resource bundle \"bin\"")
find_program(TARVIX_NODE node REQUIRED DOC "Node.js, for the chat page driver of the end-to-end tests")

if(TARVIX_BENCHMARKS)
  find_package(benchmark REQUIRED)
  # The HTTP client's bench serves gzip bodies.
  find_package(ZLIB REQUIRED)
endif()
