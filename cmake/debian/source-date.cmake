# Read by cpack before it makes the package: sets SOURCE_DATE_EPOCH, the time that CPack gives
# every file in the package and that finish-tree.cmake dates the changelog with, to the time the
# sources are from (cmake/source-date.cmake).
if(NOT CPACK_TREE_SOURCE_DIR)
  message(FATAL_ERROR "CPACK_TREE_SOURCE_DIR must name the source tree")
endif()
include("${CPACK_TREE_SOURCE_DIR}/cmake/source-date.cmake")
source_date_epoch(epoch "${CPACK_TREE_SOURCE_DIR}")
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
