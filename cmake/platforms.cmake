# What differs between the platforms quarn is built for.  A platform is
# chosen by a toolchain file in cmake/toolchains/ (no toolchain file: the
# machine's own compiler); this file reads what the compiler then targets.
#
#   QUARN_MODULE_NAME   the module's file name (quarn.so, quarn.dll): a
#                       release names each binary as its host's loader
#                       expects.  require "quarn" finds only the default
#                       name, so the test suite needs it.
#   QUARN_GTEST_SOURCE  a GoogleTest source tree to build the unit tests'
#                       copy from, with this build's flags, for a target
#                       the system's libgtest was not built for (x86 on an
#                       x86-64 machine)
#
# The machine picks its fast paths in the code, from what the compiler
# defines: dispatch through a label table under GCC and Clang (__GNUC__),
# else one switch; SSE2 vector scans where __SSE2__ is defined, else byte by
# byte.  QUARN_PORTABLE forces the second of each.  Every x86 target takes
# the vector scans: x86-64 always has SSE2, and the x86 toolchain file asks
# for it (-msse2); an x86 compiler without it is refused here rather than
# left to build a slower machine unnoticed.

include(CheckCXXSourceCompiles)

set(QUARN_MODULE_NAME "quarn${CMAKE_SHARED_MODULE_SUFFIX}" CACHE STRING
    "File name of the module (require \"quarn\" needs the default)")
set(QUARN_GTEST_SOURCE "" CACHE PATH
    "GoogleTest source tree to build for the unit tests (empty: the system's GoogleTest)")
set(QUARN_DEFAULT_MODULE_NAME "quarn${CMAKE_SHARED_MODULE_SUFFIX}")
# The name split as the module target takes it (no prefix).
get_filename_component(QUARN_MODULE_EXT "${QUARN_MODULE_NAME}" LAST_EXT)
get_filename_component(QUARN_MODULE_STEM "${QUARN_MODULE_NAME}" NAME_WLE)

if(QUARN_TESTS AND NOT QUARN_MODULE_NAME STREQUAL QUARN_DEFAULT_MODULE_NAME)
  message(FATAL_ERROR "quarn: the tests load the module with require \"quarn\", which finds "
                      "only ${QUARN_DEFAULT_MODULE_NAME}: build a module named "
                      "${QUARN_MODULE_NAME} with -DQUARN_TESTS=OFF")
endif()

# The target, as the compiler sees it with this build's flags.
function(quarn_compiler_defines macro out_var)
  check_cxx_source_compiles("
#ifndef ${macro}
#error ${macro} is not defined
#endif
int main() { return 0; }" ${out_var})
endfunction()
quarn_compiler_defines(__SSE2__ QUARN_TARGET_SSE2)
quarn_compiler_defines(__GNUC__ QUARN_TARGET_GNUC)
check_cxx_source_compiles("
#if !defined(__x86_64__) && !defined(__i386__) && !defined(_M_X64) && !defined(_M_IX86)
#error not x86
#endif
int main() { return 0; }" QUARN_TARGET_X86)

if(QUARN_TARGET_X86 AND NOT QUARN_TARGET_SSE2 AND NOT QUARN_PORTABLE)
  message(FATAL_ERROR "quarn: this x86 compiler does not target SSE2, which the machine's "
                      "vector scans use: add -msse2 (cmake/toolchains/linux-x86.cmake does), "
                      "or build the byte-by-byte scans with -DQUARN_PORTABLE=ON")
endif()

if(QUARN_TARGET_GNUC AND NOT QUARN_PORTABLE)
  set(dispatch "label table")
else()
  set(dispatch "switch")
endif()
if(QUARN_TARGET_SSE2 AND NOT QUARN_PORTABLE)
  set(scans "SSE2")
else()
  set(scans "byte by byte")
endif()
math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
message(STATUS "quarn: ${QUARN_MODULE_NAME} for ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR} "
               "(${bits}-bit), ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}; "
               "dispatch: ${dispatch}, scans: ${scans}")
