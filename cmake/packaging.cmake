# The Debian package of both programs: `cpack -G DEB` in a build directory makes
# clipfetch-kindler_<version>_<arch>.deb, installable with `apt-get install ./<file>`.
# The programs' own install() rules say what goes where; this adds what Debian asks of a
# package around them.
include(GNUInstallDirs)

# debian_package_of(OUT FILE): the Debian package that installed FILE, a library the programs
# link (a symbolic link is followed to the library itself), looked up as given and in its other
# /usr form (Debian 12 ships /lib files that merged-/usr systems reach as /usr/lib). Unknown,
# with a warning, where dpkg knows no owner: a package built there would name no dependency
# either.
function(debian_package_of out file)
  file(REAL_PATH "${file}" real)
  string(REGEX REPLACE "^/usr(/.*)$" "\\1" other "${real}")
  if(other STREQUAL real)
    set(other "/usr${real}")
  endif()
  foreach(candidate IN ITEMS "${real}" "${other}")
    execute_process(COMMAND dpkg-query -S "${candidate}" OUTPUT_VARIABLE owners ERROR_QUIET
                    RESULT_VARIABLE status)
    # "package[:arch]: path" lines; a diverted file also has "diversion by ..." lines.
    string(REGEX MATCH "(^|\n)([^: \n]+)(:[a-z0-9]+)?: " owner "${owners}")
    if(status EQUAL 0 AND owner)
      set(${out} "${CMAKE_MATCH_2}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(WARNING "No Debian package owns ${real}: the copyright file names it as unknown")
  set(${out} "unknown" PARENT_SCOPE)
endfunction()

# The copyright file names the package of every library the programs link, as this release
# calls it (libssl3 on Debian 12, libssl3t64 on Debian 13; the compiler's runtime by its version).
function(compiler_file out name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
# The linker finds the same libraries by these names (platform/http/CMakeLists.txt).
find_library(LIBSSL_FILE NAMES ssl)
find_library(LIBNGHTTP2_FILE NAMES nghttp2)
find_library(LIBISAL_FILE NAMES isal)
compiler_file(libc libc.so.6)
compiler_file(libstdcxx libstdc++.a)
compiler_file(libgcc libgcc.a)
debian_package_of(PACKAGE_LIBSSL "${LIBSSL_FILE}")
debian_package_of(PACKAGE_LIBNGHTTP2 "${LIBNGHTTP2_FILE}")
debian_package_of(PACKAGE_LIBISAL "${LIBISAL_FILE}")
debian_package_of(PACKAGE_LIBC "${libc}")
debian_package_of(PACKAGE_LIBSTDCXX "${libstdcxx}")
debian_package_of(PACKAGE_LIBGCC "${libgcc}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# lintian's fortify check counts only checked calls; the file says why these programs have none
# that it counts.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides RENAME clipfetch-kindler
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME clipfetch-kindler)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "clipfetch-kindler maintainers <maintainers@clipfetch-kindler.example>"
    CACHE STRING "Maintainer named in the Debian package: Name <address>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "save a Douyin video page and start detached commands")
set(CPACK_PACKAGE_DESCRIPTION
    "Two small command-line tools.\n"
    "clipfetch fetches one built-in Douyin video page over HTTPS into video.mp4\n"
    "in the current directory and prints one line saying how it went.\n"
    "kindler starts a command with its standard streams on /dev/null, echoes\n"
    "what it starts and exits without waiting for it.")
# Lines of the extended description stay under 80 columns, as dpkg shows them unwrapped.
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

# Debian's layout: programs in /usr/bin, no debug symbols in the package.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies are read off the binaries by dpkg-shlibdeps (from dpkg-dev), so they
# name whatever libssl, libnghttp2 and libisal this machine built against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Debian wants manual pages gzipped, a changelog beside the copyright and no .comment section
# (the compiler's name and version) in the programs. Debian's own tools (dh_compress,
# dh_installchangelogs, dh_strip) do that for their packages and CPack does not, so a script
# finishes the staged tree before it is packed; a plain `cmake --install` keeps the pages and
# programs as they are. The directories tell the script where to look.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/finish-tree.cmake)
set(CPACK_TREE_BINDIR ${CMAKE_INSTALL_BINDIR})
set(CPACK_TREE_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_TREE_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_TREE_STRIP ${CMAKE_STRIP})

# Two builds of one version give the same package, byte for byte, wherever and whenever they
# are made: every file in it, and the changelog's date, carry the project's day. CPack and
# string(TIMESTAMP) both take that time from SOURCE_DATE_EPOCH, which a script run by cpack
# sets from the day unless the caller has set it already. CPack already sorts the
# archive members and names root as their owner; the compiler flags keep build paths out of
# the programs (cmake/build-flags.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian/source-date.cmake)
set(CPACK_TREE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_TREE_DATE ${PROJECT_DATE})

include(CPack)
