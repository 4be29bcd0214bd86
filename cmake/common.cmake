# What the main build and the fuzz tree (tests/fuzz/project) share: the two interface targets
# that every library and program of ours links, and the sanitizer flags.

# Warnings on, and our own code kept free of them.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)

# Sources include headers from the root: "common/print.h", "platform/http/client.h".
add_library(project_root INTERFACE)
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH project_root_dir)
target_include_directories(project_root INTERFACE ${project_root_dir})

# ASan and UBSan, every report fatal; frame pointers keep their stack traces whole. For the
# compiler and the linker alike.
set(SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
