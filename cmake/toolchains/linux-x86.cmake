# Linux x86 (32-bit) with GCC's -m32, built and tested natively on an x86-64
# Debian machine (make test-linux32).  Needs: sh scripts/setup linux32, which
# installs g++-multilib and Debian's i386 Lua 5.1 and LuaJIT libraries
# (multiarch, beside the amd64 ones) and unpacks the i386 lua5.1 and luajit
# interpreters into /opt/quarn-i386.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

# -msse2: the machine's vector scans (x86-64 always has SSE2; i686 does
# not, so this build needs a processor with it).  -mfpmath=sse: doubles are
# computed in SSE registers, rounded as on x86-64, instead of in the x87
# unit's 80 bits.
set(QUARN_X86_FLAGS "-m32 -msse2 -mfpmath=sse")
set(CMAKE_C_FLAGS_INIT "${QUARN_X86_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QUARN_X86_FLAGS}")
foreach(kind IN ITEMS EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-m32")
endforeach()

# The i386 libraries: Debian's multiarch directory, and its pkg-config files
# (cmake/lua.cmake asks pkg-config first).
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# The interpreters the tests run, and GoogleTest built from its source with
# these flags (Debian packages libgtest for the machine's own architecture
# only).  Cache entries, so that another machine can give other paths.
set(QUARN_I386_ROOT "/opt/quarn-i386" CACHE PATH "Where scripts/setup linux32 unpacks the i386 interpreters")
set(QUARN_LUA51 "${QUARN_I386_ROOT}/usr/bin/lua5.1" CACHE FILEPATH "The i386 lua5.1 interpreter")
set(QUARN_LUAJIT "${QUARN_I386_ROOT}/usr/bin/luajit" CACHE FILEPATH "The i386 luajit interpreter")
set(QUARN_GTEST_SOURCE "/usr/src/googletest/googletest" CACHE PATH "GoogleTest source tree to build")
