# Read by cpack before it makes the package: sets SOURCE_DATE_EPOCH, the time that CPack gives
# every file in the package and that finish-tree.cmake dates the changelog with, to the time of
# the commit the sources come from. A time the caller set (a distribution's build) is kept.
#
# Sources that are no git checkout are taken to be an archive of one, such as `git archive`
# makes, which gives every file the commit's time: the top CMakeLists.txt's time stands in.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
if(NOT CPACK_TREE_SOURCE_DIR)
  message(FATAL_ERROR "CPACK_TREE_SOURCE_DIR must name the source tree")
endif()

# The commit of this source tree only: a tree unpacked inside some other repository is none.
execute_process(COMMAND git -C "${CPACK_TREE_SOURCE_DIR}" rev-parse --show-toplevel
                OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_QUIET)
set(epoch "")
if(status EQUAL 0 AND top)
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${CPACK_TREE_SOURCE_DIR}" source)
  if(top STREQUAL source)
    execute_process(COMMAND git -C "${source}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  file(TIMESTAMP "${CPACK_TREE_SOURCE_DIR}/CMakeLists.txt" epoch "%s" UTC)
endif()
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
