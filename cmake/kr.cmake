# Helpers shared by the package and test CMakeLists.txt files.

# kr_package_target(<out-var>): the library target name of the current package,
# its path from the top with "/" turned into "_" (platform/errors -> platform_errors).
function(kr_package_target out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# kr_library(SOURCES a.cc b.cc DEPS other_target ...)
# Defines the static library of the current package (an INTERFACE library when it
# has no sources).
function(kr_library)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  kr_package_target(name)
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    # In the optimised product build, a section per function and per
    # variable, so that the executables' link can place the code a start runs
    # together (app/startup-order.ld) rather than whole files of it, and drop
    # what nothing uses (kr_startup_link).
    target_compile_options(${name} PRIVATE "$<$<CONFIG:Release,MinSizeRel>:-ffunction-sections;-fdata-sections>")
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kr_test(<name> SOURCES a_test.cc ... DEPS target ... [LABELS l ...] [TIMEOUT seconds])
# A GoogleTest program whose cases are registered with CTest one by one.
# TIMEOUT replaces ctest's default limit for each of its cases.
function(kr_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # The discovery script flattens list-valued properties (only the first label
  # would survive), so labels and the time limit are set by a second script
  # that ctest includes after the discovered list (${name}_TESTS).
  if(ARG_LABELS OR ARG_TIMEOUT)
    set(props "")
    if(ARG_LABELS)
      string(APPEND props " LABELS \"${ARG_LABELS}\"")
    endif()
    if(ARG_TIMEOUT)
      string(APPEND props " TIMEOUT ${ARG_TIMEOUT}")
    endif()
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${script}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${props})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# kr_fuzzer(<name> SOURCES f.cc DEPS target ... [CORPUS dir]): a libFuzzer
# program, built only with -DKR_FUZZ=ON and clang. Every fuzzer is listed in
# <build>/fuzzers.txt ("<name> <seed folder> <source folder>" a line), which is
# how scripts/fuzz finds them all whatever they are called. The seed folder is
# CORPUS, by default corpus/ next to the sources.
function(kr_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT KR_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS corpus)
  endif()
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY KR_FUZZERS "${name} ${corpus} ${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# kr_write_fuzzer_list(): writes <build>/fuzzers.txt once every kr_fuzzer() ran.
function(kr_write_fuzzer_list)
  get_property(fuzzers GLOBAL PROPERTY KR_FUZZERS)
  list(SORT fuzzers)
  set(text "")
  foreach(f ${fuzzers})
    string(APPEND text "${f}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${text}")
endfunction()

# kr_static_runtime(<target>): links an executable's language runtimes into it,
# so that a start loads no shared object beyond the C library. As shared
# libraries the C++ runtime costs every start (a help page, a completion
# request) some 1,700 symbol relocations, and libgcc_s and libm one more object
# each to map, relocate and initialise (a dozen page faults, each some tens of
# microseconds in a virtual machine). Nothing the executables load at start-up
# needs the shared runtimes (the C++ libraries they use are opened on first use,
# see platform/dynlib), so no C++ object or exception crosses between two
# copies. libm is needed only for the rounding-mode functions the C++ runtime's
# floating-point formatting calls: those two come from the static archive and
# --as-needed drops the shared libm. Sanitizer and fuzzing builds keep the
# shared runtimes their interceptors expect.
function(kr_static_runtime target)
  if(KR_SANITIZE OR KR_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed
    -Wl,-u,fegetround -Wl,-u,fesetround "SHELL:-Wl,--push-state,-Bstatic,-lm,--pop-state")
endfunction()

# kr_startup_link(<target> <out-var>): links a product executable the way its
# start-up wants it, and sets <out-var> to TRUE when it is linked at the fixed
# address (app/CMakeLists.txt takes the linker's script for that kind).
#
# At the linker's fixed address rather than as a position-independent
# executable: such an executable is relocated by the loader at every start, its
# vtables, type information and pointer tables (.data.rel.ro, some 60 KB of the
# plug-in) written once each, and every page written is a copy-on-write fault,
# a copy and a TLB flush, followed by the mprotect of the relocated range,
# itself a flush. In a virtual machine with shadow page tables each flush is a
# call to the hypervisor: together about a sixth of what a help page cost. At a
# fixed address those pages are never written, and what a start reads of them
# is mapped from the page cache as it is. The shared libraries (the C library
# and what platform/dynlib opens) keep their random placement, and so do the
# stack and the heap.
#
# With the sections nothing refers to dropped (the libraries are compiled with
# a section per function and variable, see kr_library): a smaller file, and
# less unrelated code between the pieces a start runs.
#
# With the C library's folder as the first place to look for shared objects
# (DT_RUNPATH): the loader finds libc.so.6 there, where it would otherwise open,
# map, read and unmap its cache (/etc/ld.so.cache), the unmapping being one
# more TLB flush. A system that keeps the library elsewhere falls back on the
# cache as before, and so does whatever the libraries opened later need.
#
# Sanitizer and fuzzing builds keep the compiler's defaults.
function(kr_startup_link target out)
  set(${out} FALSE PARENT_SCOPE)
  if(KR_SANITIZE OR KR_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.so.6
                  OUTPUT_VARIABLE libc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(IS_ABSOLUTE "${libc}" AND EXISTS "${libc}")
    file(REAL_PATH "${libc}" libc)
    get_filename_component(libdir "${libc}" DIRECTORY)
    target_link_options(${target} PRIVATE "-Wl,-rpath,${libdir}")
  endif()
  include(CheckLinkerFlag)
  check_linker_flag(CXX -no-pie KR_LINKER_NO_PIE)
  if(KR_LINKER_NO_PIE)
    target_link_options(${target} PRIVATE -no-pie)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()
