# Run by CPack on the staged package tree before it is packed into the .deb: takes the
# .comment section out of the programs, compresses the manual pages and adds the Debian
# changelog, as Debian's policy asks. Compressed with -9n: best compression and no name or time
# stamp, so the same sources make the same package.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

if(NOT CPACK_TREE_BINDIR OR NOT CPACK_TREE_STRIP)
  message(FATAL_ERROR "CPACK_TREE_BINDIR and CPACK_TREE_STRIP must name the programs' directory "
                      "and the strip tool")
endif()
# CPack has stripped the symbols already; every object linked in (ours, the C start files, the
# static C++ runtime) also leaves the compiler's identification in .comment, which nothing reads.
file(GLOB programs "${root}/${CPACK_TREE_BINDIR}/*")
if(NOT programs)
  message(FATAL_ERROR "no programs under ${root}/${CPACK_TREE_BINDIR}")
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_TREE_STRIP}" --remove-section=.comment "${program}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_TREE_STRIP} --remove-section=.comment ${program} failed: ${status}")
  endif()
endforeach()

function(gzip_in_place path)
  execute_process(COMMAND gzip -9nf "${path}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9nf ${path} failed: ${status}")
  endif()
endfunction()

if(NOT CPACK_TREE_MANDIR OR NOT CPACK_TREE_DOCDIR)
  message(FATAL_ERROR "CPACK_TREE_MANDIR and CPACK_TREE_DOCDIR must name the staged directories")
endif()
file(GLOB_RECURSE pages "${root}/${CPACK_TREE_MANDIR}/man*/*.[1-9]")
if(NOT pages)
  message(FATAL_ERROR "no manual pages under ${root}/${CPACK_TREE_MANDIR}")
endif()
foreach(page IN LISTS pages)
  gzip_in_place("${page}")
endforeach()

# A native package keeps its changelog as changelog.gz: one entry for the packaged version,
# dated with the sources' time (string(TIMESTAMP) reads SOURCE_DATE_EPOCH), not the build's.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set: source-date.cmake should have set it")
endif()
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog "${root}/${CPACK_TREE_DOCDIR}/changelog")
file(WRITE "${changelog}"
     "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
     " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
gzip_in_place("${changelog}")
