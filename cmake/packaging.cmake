# The Debian package of both programs: `cpack -G DEB` in a build directory makes
# clipfetch-kindler_<version>_<arch>.deb, installable with `apt-get install ./<file>`.
# The programs' own install() rules say what goes where; this adds what Debian asks of a
# package around them.
include(GNUInstallDirs)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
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

# Two builds of one commit give the same package, byte for byte, wherever and whenever they are
# made: every file in it, and the changelog's date, carry the time of the commit. CPack and
# string(TIMESTAMP) both take that time from SOURCE_DATE_EPOCH, which a script run by cpack
# sets from the source tree unless the caller has set it already. CPack already sorts the
# archive members and names root as their owner; the compiler flags keep build paths out of
# the programs (cmake/build-flags.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian/source-date.cmake)
set(CPACK_TREE_SOURCE_DIR ${PROJECT_SOURCE_DIR})

include(CPack)
