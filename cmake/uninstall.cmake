# Removes what an install of quarn wrote.  build/quarn_uninstall.cmake, made
# by cmake/install.cmake, sets QUARN_OWN_DIRS and includes this file:
#
#   cmake [-DQUARN_MANIFEST=FILE] -P build/quarn_uninstall.cmake
#
# Every file the manifest lists is removed (under $DESTDIR when that is set,
# as for the install: the manifest holds the paths without it), then each
# directory of quarn's own (QUARN_OWN_DIRS: share/lua/5.1/quarn,
# share/doc/quarn and whatever lies below them) that this leaves empty.
# Shared directories such as lib/lua/5.1 or bin stay.
if(NOT EXISTS "${QUARN_MANIFEST}")
  message(FATAL_ERROR "uninstall: ${QUARN_MANIFEST} does not exist: "
                      "nothing was installed from this build tree")
endif()

file(STRINGS "${QUARN_MANIFEST}" files)
set(dirs "")
foreach(file IN LISTS files)
  set(file "$ENV{DESTDIR}${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
  foreach(own IN LISTS QUARN_OWN_DIRS)
    if(NOT own MATCHES "^/")
      set(own "/${own}")
    endif()
    string(FIND "${file}" "${own}/" at)
    if(at GREATER_EQUAL 0)
      string(LENGTH "${own}" own_length)
      math(EXPR end "${at} + ${own_length}")
      # The file's directories from its own up to the own directory (the
      # first `end` characters of its path).
      get_filename_component(dir "${file}" DIRECTORY)
      string(LENGTH "${dir}" dir_length)
      while(dir_length GREATER_EQUAL end)
        list(APPEND dirs "${dir}")
        get_filename_component(dir "${dir}" DIRECTORY)
        string(LENGTH "${dir}" dir_length)
      endwhile()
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
