# Install layout (cmake --install, make install, the LuaRocks build):
#
#   quarn.so                 QUARN_INSTALL_CMOD   lib/lua/5.1
#   lua/quarn/* companions   QUARN_INSTALL_LMOD   share/lua/5.1  (+ /quarn)
#   quarn-host, -jit         QUARN_INSTALL_BIN    bin
#   doc/*.md, README, ...    QUARN_INSTALL_DOC    share/doc/quarn
#
# The first two are where stock lua5.1 and luajit look under a prefix
# (package.cpath and package.path).  Relative paths are under
# CMAKE_INSTALL_PREFIX; LuaRocks passes absolute ones.  `make uninstall` (or
# the uninstall target) removes what the last install wrote, from
# install_manifest.txt.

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
        DESTINATION "${QUARN_INSTALL_DOC}"
        FILES_MATCHING PATTERN "*.md")
foreach(file IN ITEMS README.md CHANGELOG.md LICENSE)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${file}")
    install(FILES "${CMAKE_SOURCE_DIR}/${file}" DESTINATION "${QUARN_INSTALL_DOC}")
  endif()
endforeach()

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
file(RELATIVE_PATH QUARN_MODULE_FROM_BIN "${bin_dir}" "${cmod_dir}/quarn.so")

foreach(host IN ITEMS quarn-host quarn-host-jit)
  if(TARGET ${host})
    target_compile_definitions(${host} PRIVATE
      "QUARN_HOST_INSTALLED_MODULE=\"${QUARN_MODULE_FROM_BIN}\"")
    install(TARGETS ${host} RUNTIME DESTINATION "${QUARN_INSTALL_BIN}")
  endif()
endforeach()

# build/quarn_uninstall.cmake: the uninstall script with this layout's own
# directories filled in (absolute ones as they are, relative ones matched
# under whatever prefix the install used).
set(QUARN_OWN_DIRS "${QUARN_INSTALL_LMOD}/quarn" "${QUARN_INSTALL_DOC}")
file(WRITE "${CMAKE_BINARY_DIR}/quarn_uninstall.cmake"
  "# Made by cmake/install.cmake; run with cmake -P.\n"
  "if(NOT QUARN_MANIFEST)\n"
  "  set(QUARN_MANIFEST \"${CMAKE_BINARY_DIR}/install_manifest.txt\")\n"
  "endif()\n"
  "set(QUARN_OWN_DIRS \"${QUARN_OWN_DIRS}\")\n"
  "include(\"${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake\")\n")
add_custom_target(uninstall
  COMMAND "${CMAKE_COMMAND}" -P "${CMAKE_BINARY_DIR}/quarn_uninstall.cmake"
  COMMENT "Removing the files of the last install"
  VERBATIM)
