# The manual pages carry the project's version and day in their footer.
#
# add_manual_page(NAME.SECTION [FILLED_BY TOOL]): the page is made from NAME.SECTION.in in the
# current source directory, with @VERSION@ and @DATE@ replaced, and installed in manSECTION.
# With FILLED_BY, the program TOOL (a target of this build) then makes the page at build time:
# `TOOL page IN OUT` writes it from the configured text IN, filling in what it knows.
include("${CMAKE_CURRENT_LIST_DIR}/source-date.cmake")

function(add_manual_page page)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILLED_BY" "")
  set(VERSION "${PROJECT_VERSION}")
  source_day(DATE "${PROJECT_DATE}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${page}")
  if(arg_FILLED_BY)
    configure_file("${CMAKE_CURRENT_SOURCE_DIR}/${page}.in" "${out}.configured" @ONLY)
    add_custom_command(OUTPUT "${out}"
      COMMAND "$<TARGET_FILE:${arg_FILLED_BY}>" page "${out}.configured" "${out}"
      DEPENDS ${arg_FILLED_BY} "${out}.configured"
      COMMENT "Making the manual page ${page}")
    add_custom_target(${page}_page ALL DEPENDS "${out}")
  else()
    configure_file("${CMAKE_CURRENT_SOURCE_DIR}/${page}.in" "${out}" @ONLY)
  endif()
  string(REGEX REPLACE ".*\\." "" section "${page}")
  install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endfunction()
