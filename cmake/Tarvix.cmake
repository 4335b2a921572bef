# Helpers that give every module, test and program the same shape.

set(TARVIX_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports false -Wrestrict errors on `"literal" + std::string` in optimised builds.
  list(APPEND TARVIX_WARNINGS -Wno-restrict)
endif()

add_library(tarvix_options INTERFACE)
target_compile_options(tarvix_options INTERFACE ${TARVIX_WARNINGS})
if(TARVIX_SANITIZE)
  target_compile_options(tarvix_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(tarvix_options INTERFACE -fsanitize=address,undefined)
  # The sanitizers' static data makes every test program carry millions of relative relocations;
  # packed, they take a few megabytes instead of about a third of each program on disk. Their debug
  # sections are compressed for the same reason.
  include(CheckLinkerFlag)
  foreach(flag "-Wl,-z,pack-relative-relocs" "-Wl,--compress-debug-sections=zlib")
    string(MAKE_C_IDENTIFIER "TARVIX_LINKER${flag}" known)
    check_linker_flag(CXX "${flag}" ${known})
    if(${known})
      target_link_options(tarvix_options INTERFACE "${flag}")
    endif()
  endforeach()
endif()

# Adds every direct subfolder of DIR that holds a CMakeLists.txt.
function(tarvix_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# tarvix_module(NAME [SOURCES files...] [DEPS targets...] [PRIVATE_DEPS targets...])
# One library per module folder. Without SOURCES it takes every .cpp in the folder.
# Headers are included as "<Module>/<Header>.h": the layer's Sources folder is on the include path.
function(tarvix_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/..")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE tarvix_options ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/..")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tarvix_test(NAME [SOURCES files...] [DEPS targets...] [LABELS labels...] [ENVIRONMENT vars...])
# A GoogleTest program registered with CTest. Without SOURCES it takes every .cpp in the folder.
# The label defaults to the folder's module name (FooTests -> Foo).
function(tarvix_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(NOT ARG_LABELS)
    get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
    string(REGEX REPLACE "Tests$" "" label "${folder}")
    set(ARG_LABELS ${label})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarvix_options TestSupport ${ARG_DEPS})
  add_test(NAME ${name} COMMAND ${name})
  set(env "ASAN_OPTIONS=detect_leaks=1:new_delete_type_mismatch=0" "UBSAN_OPTIONS=print_stacktrace=1"
          "QT_QPA_PLATFORM=offscreen" ${ARG_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

# tarvix_program(NAME [SOURCES files...] [DEPS targets...]): an executable of ours (programs, stand-ins, tools).
function(tarvix_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarvix_options ${ARG_DEPS})
endfunction()
