# source_date_epoch(OUT SOURCE_DIR): the time the sources are from, in seconds since 1970, for
# everything that carries a date (the package's files, its changelog, the manual pages), so that
# two builds of one commit give the same bytes whenever they are made.
#
# A time the caller set in SOURCE_DATE_EPOCH (a distribution's build) wins. Otherwise it is the
# time of the last commit of SOURCE_DIR, when SOURCE_DIR is the top of a git checkout; a tree
# unpacked inside some other repository is none. Sources that are no checkout are taken to be an
# archive of one, such as `git archive` makes, which gives every file the commit's time: the top
# CMakeLists.txt's time stands in.
function(source_date_epoch out source_dir)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(${out} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND git -C "${source_dir}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  set(epoch "")
  if(status EQUAL 0 AND top)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${source_dir}" source)
    if(top STREQUAL source)
      execute_process(COMMAND git -C "${source}" log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "${source_dir}/CMakeLists.txt" epoch "%s" UTC)
  endif()
  set(${out} "${epoch}" PARENT_SCOPE)
endfunction()
