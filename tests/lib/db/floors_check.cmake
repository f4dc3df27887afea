# The floors of the object database's base wing, read from the sources'
# includes: the ground floor (base/core/) includes nothing of src/ above
# it, and the modules under the frame floor (sequence counters and system
# records, transactions, the hash cache, statistics, settings, strings)
# include only each other and the ground floor.  Fails naming each include
# that breaks a floor.
#   cmake -DSRC=<lib/db/src> -P floors_check.cmake
cmake_minimum_required(VERSION 3.25)
set(floors
    "base/core|base/core"
    "base/sys base/trans base/cache base/stats base/conf strings/str|base/core base/sys base/trans base/cache base/stats base/conf strings/str")
set(broken "")
foreach(floor IN LISTS floors)
  string(REPLACE "|" ";" parts "${floor}")
  list(GET parts 0 dirs)
  list(GET parts 1 allowed)
  separate_arguments(dirs)
  separate_arguments(allowed)
  foreach(dir IN LISTS dirs)
    if(NOT IS_DIRECTORY ${SRC}/${dir})
      message(FATAL_ERROR "no folder ${SRC}/${dir}: the floors changed, change this check too")
    endif()
    file(GLOB sources ${SRC}/${dir}/*.h ${SRC}/${dir}/*.cpp)
    foreach(src IN LISTS sources)
      file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
        # Headers outside src/ (the face, the schema headers, other
        # libraries) stand below every floor.
        if(NOT EXISTS ${SRC}/${inc})
          continue()
        endif()
        string(REGEX REPLACE "/[^/]+$" "" inc_dir "${inc}")
        if(NOT inc_dir IN_LIST allowed)
          file(RELATIVE_PATH rel ${SRC} ${src})
          string(APPEND broken "\n  ${rel} includes ${inc}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(broken)
  message(FATAL_ERROR "includes above their floor:${broken}")
endif()
