# Linux x86-64 with GCC: the default build, named for a release that builds
# every platform explicitly (cmake -DCMAKE_TOOLCHAIN_FILE=this file).
# Needs: sh scripts/setup.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
