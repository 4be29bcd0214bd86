# The manual pages carry the project's version and the date of the sources in their footer.
#
# Included by the build, it defines add_manual_page(NAME.SECTION): the page is made from
# NAME.SECTION.in in the current source directory at every build (the date moves with each
# commit, and the file is only rewritten when it changes) and installed in manSECTION.
#
# Run as a script (cmake -P) it makes one page: -DPAGE_IN=... -DPAGE_OUT=... -DVERSION=...
# -DSOURCE_DIR=...; @VERSION@ and @DATE@ in the page are replaced.
if(CMAKE_SCRIPT_MODE_FILE)
  include("${CMAKE_CURRENT_LIST_DIR}/source-date.cmake")
  source_date_epoch(epoch "${SOURCE_DIR}")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")  # string(TIMESTAMP) reads it
  string(TIMESTAMP DATE "%Y-%m-%d" UTC)
  configure_file("${PAGE_IN}" "${PAGE_OUT}" @ONLY)
  return()
endif()

set(manual_page_script "${CMAKE_CURRENT_LIST_FILE}")

function(add_manual_page page)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${page}")
  add_custom_target(${page}_page ALL
    COMMAND "${CMAKE_COMMAND}" "-DPAGE_IN=${CMAKE_CURRENT_SOURCE_DIR}/${page}.in"
            "-DPAGE_OUT=${out}" "-DVERSION=${PROJECT_VERSION}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
            -P "${manual_page_script}"
    BYPRODUCTS "${out}"
    COMMENT "Making the manual page ${page}")
  string(REGEX REPLACE ".*\\." "" section "${page}")
  install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endfunction()
