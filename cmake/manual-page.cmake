# The manual pages carry the project's version and day in their footer.
#
# add_manual_page(NAME.SECTION): the page is made from NAME.SECTION.in in the current source
# directory, with @VERSION@ and @DATE@ replaced, and installed in manSECTION.
include("${CMAKE_CURRENT_LIST_DIR}/source-date.cmake")

function(add_manual_page page)
  set(VERSION "${PROJECT_VERSION}")
  source_day(DATE "${PROJECT_DATE}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${page}")
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/${page}.in" "${out}" @ONLY)
  string(REGEX REPLACE ".*\\." "" section "${page}")
  install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endfunction()
