# Compiler and linker flags for everything this project builds, set on the directory so that
# every library, program and test below it gets them.
#
# With SANITIZE on, every object and every link gets ASan and UBSan: a build for the tests.
#
# Otherwise optimised builds carry Debian's hardening, the set that dpkg-buildflags gives on
# Debian 12 with hardening=+all, since these programs talk to the network and start other
# programs: fortified C library calls, the strong stack protector, format strings checked, a
# position-independent executable, and relocations made read-only after they are all bound at
# start (full RELRO, BIND_NOW). Two more that Debian 13 adds: stack clash protection (a large
# frame is probed page by page, so it cannot jump over the guard page) and control-flow
# protection (an ENDBR64 at every indirect-branch target, shadow-stack-compatible code). The
# linker marks a program as CET-ready only when every object in it is marked, and Debian 12's
# C start files (Scrt1.o, crti.o, crtn.o from libc6-dev) are not; the code is ours and the
# static C++ runtime's is built so all the same, ready for a C library that is. -fPIE is given by hand instead of through CMake's
# POSITION_INDEPENDENT_CODE, which compiles static libraries with -fPIC: that would make every
# function of ours interposable and keep it from being inlined.
#
# Optimised builds also keep build paths out of the objects (__FILE__, debug information), so
# that two builds of one commit in different directories give the same bytes. A build
# directory may lie inside the source tree, and GCC takes the last matching map, so the build
# directory's comes last.

set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")

if(SANITIZE)
  add_compile_options(${SANITIZER_FLAGS})
  add_link_options(${SANITIZER_FLAGS})
else()
  # _FORTIFY_SOURCE does nothing without optimisation. Some compilers define it already, at a
  # level of their own: undefined first, so that the level is always Debian's.
  add_compile_options(
    "$<${optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2;-fstack-protector-strong;-fstack-clash-protection;-fcf-protection=full;-Wformat;-Werror=format-security;-fPIE>")
  add_link_options("$<${optimised}:-pie;LINKER:-z,relro,-z,now>")
endif()

add_compile_options(
  "$<${optimised}:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.;-ffile-prefix-map=${PROJECT_BINARY_DIR}=.>")
