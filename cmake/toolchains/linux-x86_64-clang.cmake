# Linux x86-64 with Debian's clang: the same sources, warnings and tests as
# the GCC build (make test-clang).  Needs: sh scripts/setup clang.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
