# Install layout (cmake --install, make install, the LuaRocks build):
#
#   quarn.so                 QUARN_INSTALL_CMOD   lib/lua/5.1  (QUARN_MODULE_NAME)
#   lua/quarn/* companions   QUARN_INSTALL_LMOD   share/lua/5.1  (+ /quarn)
#   quarn-host, -jit         QUARN_INSTALL_BIN    bin
#   the documentation        QUARN_INSTALL_DOC    share/doc/quarn
#
# The first two are where stock lua5.1 and luajit look under a prefix
# (package.cpath and package.path).  Relative paths are under
# CMAKE_INSTALL_PREFIX; LuaRocks passes absolute ones.
#
# The documentation keeps the source tree's layout below QUARN_INSTALL_DOC
# (README.md, doc/*.md, examples/, the benchmark charts in bench/), so that
# every link of a page resolves in the install as in the tree.
#
# The install keeps its own manifest, QUARN_INSTALL_DOC/install_manifest.txt:
# cmake/uninstall.cmake reads it, so uninstalling needs no build tree.

set(QUARN_INSTALL_CMOD "lib/lua/5.1" CACHE STRING "Directory for quarn.so")
set(QUARN_INSTALL_LMOD "share/lua/5.1" CACHE STRING "Directory holding the quarn/ companion modules")
set(QUARN_INSTALL_BIN "bin" CACHE STRING "Directory for the host stand-ins")
set(QUARN_INSTALL_DOC "share/doc/quarn" CACHE STRING "Directory for the manual")

if(TARGET quarn)
  install(TARGETS quarn LIBRARY DESTINATION "${QUARN_INSTALL_CMOD}")
endif()

# The whole directory, read at install time: every companion module and the
# data files beside them.
install(DIRECTORY "${CMAKE_SOURCE_DIR}/lua/quarn/"
        DESTINATION "${QUARN_INSTALL_LMOD}/quarn"
        OPTIONAL
        PATTERN ".*" EXCLUDE)

install(DIRECTORY "${CMAKE_SOURCE_DIR}/doc/"
        DESTINATION "${QUARN_INSTALL_DOC}/doc"
        FILES_MATCHING PATTERN "*.md")
foreach(file IN ITEMS README.md CHANGELOG.md LICENSE)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${file}")
    install(FILES "${CMAKE_SOURCE_DIR}/${file}" DESTINATION "${QUARN_INSTALL_DOC}")
  endif()
endforeach()
# The examples page and its programs, which run from here as from the tree.
install(DIRECTORY "${CMAKE_SOURCE_DIR}/examples/"
        DESTINATION "${QUARN_INSTALL_DOC}/examples"
        FILES_MATCHING PATTERN "*.md" PATTERN "*.lua")
# The charts that doc/performance.md shows.
install(DIRECTORY "${CMAKE_SOURCE_DIR}/bench/"
        DESTINATION "${QUARN_INSTALL_DOC}/bench"
        FILES_MATCHING PATTERN "results-*.svg")

# An installed stand-in finds the installed module by this path from its own
# directory (in the build tree, quarn.so sits beside it).  Both ends relative
# to the prefix keep it right for any --prefix and DESTDIR.
function(quarn_install_path var out)
  if(IS_ABSOLUTE "${${var}}")
    set(${out} "${${var}}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${${var}}" PARENT_SCOPE)
  endif()
endfunction()
quarn_install_path(QUARN_INSTALL_BIN bin_dir)
quarn_install_path(QUARN_INSTALL_CMOD cmod_dir)
file(RELATIVE_PATH QUARN_MODULE_FROM_BIN "${bin_dir}" "${cmod_dir}/${QUARN_MODULE_NAME}")

quarn_install_path(QUARN_INSTALL_LMOD lmod_dir)
file(RELATIVE_PATH QUARN_LUA_FROM_BIN "${bin_dir}" "${lmod_dir}")
if(QUARN_LUA_FROM_BIN STREQUAL "")
  set(QUARN_LUA_FROM_BIN ".")
endif()

# Each stand-in finds the module and the companion modules that go with it:
# the build tree's, or, installed, those of the same install.
foreach(host IN ITEMS quarn-host quarn-host-jit)
  if(TARGET ${host})
    target_compile_definitions(${host} PRIVATE
      "QUARN_HOST_INSTALLED_MODULE=\"${QUARN_MODULE_FROM_BIN}\""
      "QUARN_HOST_INSTALLED_LUA=\"${QUARN_LUA_FROM_BIN}\""
      "QUARN_HOST_TREE_LUA=\"${CMAKE_SOURCE_DIR}/lua\"")
    install(TARGETS ${host} RUNTIME DESTINATION "${QUARN_INSTALL_BIN}")
  endif()
endforeach()

# Last of the install rules, so that the manifest lists every file before
# it: the install's own manifest, with the paths as the install wrote them
# (without DESTDIR), then quarn's own directories, which uninstalling
# removes once they are empty.  Shared directories such as lib/lua/5.1 or
# bin are not among them.
# (@NAME@ is filled in now; the rest runs at install time.)
set(quarn_manifest_code [==[
  set(quarn_dirs "")
  foreach(dir IN ITEMS "@QUARN_INSTALL_LMOD@/quarn" "@QUARN_INSTALL_DOC@")
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    list(APPEND quarn_dirs "${dir}")
  endforeach()
  list(GET quarn_dirs 1 quarn_doc)
  set(quarn_manifest "${quarn_doc}/install_manifest.txt")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${quarn_manifest}")
  set(quarn_lines "# what an install of quarn @PROJECT_VERSION@ wrote: its files, then its own directories\n")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(APPEND quarn_lines "file ${file}\n")
  endforeach()
  foreach(dir IN LISTS quarn_dirs)
    string(APPEND quarn_lines "dir ${dir}\n")
  endforeach()
  message(STATUS "Installing: $ENV{DESTDIR}${quarn_manifest}")
  file(WRITE "$ENV{DESTDIR}${quarn_manifest}" "${quarn_lines}")
]==])
string(CONFIGURE "${quarn_manifest_code}" quarn_manifest_code @ONLY)
install(CODE "${quarn_manifest_code}")

add_custom_target(uninstall
  COMMAND "${CMAKE_COMMAND}" "-DQUARN_PREFIX=${CMAKE_INSTALL_PREFIX}"
          "-DQUARN_INSTALL_DOC=${QUARN_INSTALL_DOC}"
          -P "${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake"
  COMMENT "Removing the files of the install under ${CMAKE_INSTALL_PREFIX}"
  VERBATIM)
