# Read by cpack before it makes the package: sets SOURCE_DATE_EPOCH, the time that CPack gives
# every file in the package and that finish-tree.cmake dates the changelog with, to the
# project's day (cmake/source-date.cmake) unless the caller has set it already.
if(NOT CPACK_TREE_SOURCE_DIR OR NOT CPACK_TREE_DATE)
  message(FATAL_ERROR "CPACK_TREE_SOURCE_DIR and CPACK_TREE_DATE must name the source tree and its day")
endif()
include("${CPACK_TREE_SOURCE_DIR}/cmake/source-date.cmake")
source_date_epoch(epoch "${CPACK_TREE_DATE}")
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
