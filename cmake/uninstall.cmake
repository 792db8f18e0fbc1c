# Removes what an install of quarn wrote, from the manifest that the install
# keeps with itself (see cmake/install.cmake), so that no build tree is
# needed:
#
#   cmake [-DQUARN_PREFIX=/usr/local] [-DQUARN_INSTALL_DOC=share/doc/quarn]
#         [-DQUARN_MANIFEST=FILE] -P cmake/uninstall.cmake
#
# The manifest is QUARN_MANIFEST, else install_manifest.txt in the install's
# documentation directory (QUARN_INSTALL_DOC, under QUARN_PREFIX when it is
# relative).  Every file it lists is removed (under $DESTDIR when that is
# set, as for the install: the manifest holds the paths without it), then
# each directory below quarn's own directories (the manifest's `dir` lines:
# share/lua/5.1/quarn and share/doc/quarn) that this leaves empty, and those
# directories themselves.  Shared directories such as lib/lua/5.1 or bin
# stay.
if(NOT QUARN_PREFIX)
  set(QUARN_PREFIX "/usr/local")
endif()
if(NOT QUARN_INSTALL_DOC)
  set(QUARN_INSTALL_DOC "share/doc/quarn")
endif()
if(NOT QUARN_MANIFEST)
  if(IS_ABSOLUTE "${QUARN_INSTALL_DOC}")
    set(QUARN_MANIFEST "${QUARN_INSTALL_DOC}/install_manifest.txt")
  else()
    set(QUARN_MANIFEST "${QUARN_PREFIX}/${QUARN_INSTALL_DOC}/install_manifest.txt")
  endif()
endif()

set(manifest "$ENV{DESTDIR}${QUARN_MANIFEST}")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "uninstall: ${manifest} does not exist: "
                      "quarn is not installed there (give the PREFIX and "
                      "DESTDIR of the install)")
endif()

file(STRINGS "${manifest}" lines)
set(files "")
set(own_dirs "")
foreach(line IN LISTS lines)
  if(line MATCHES "^file (.+)$")
    list(APPEND files "$ENV{DESTDIR}${CMAKE_MATCH_1}")
  elseif(line MATCHES "^dir (.+)$")
    list(APPEND own_dirs "$ENV{DESTDIR}${CMAKE_MATCH_1}")
  endif()
endforeach()

# The directories from a file's own up to the own directory that holds it.
set(dirs "")
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
  foreach(own IN LISTS own_dirs)
    string(FIND "${file}" "${own}/" at)
    if(at EQUAL 0)
      get_filename_component(dir "${file}" DIRECTORY)
      while(NOT dir STREQUAL own)
        list(APPEND dirs "${dir}")
        get_filename_component(dir "${dir}" DIRECTORY)
      endwhile()
      list(APPEND dirs "${own}")
    endif()
  endforeach()
endforeach()

# Deepest first, so that a directory emptied by removing its subdirectories
# goes too.
list(REMOVE_DUPLICATES dirs)
list(SORT dirs)
list(REVERSE dirs)
foreach(dir IN LISTS dirs)
  file(GLOB left "${dir}/*" "${dir}/.*")
  if(IS_DIRECTORY "${dir}" AND NOT left)
    message(STATUS "Removing ${dir}/")
    file(REMOVE_RECURSE "${dir}")
  endif()
endforeach()
