# The commit id of the source tree, fixed when the programs are built.
# A custom target rewrites the header on every build, but only touches it
# when the id changed, so nothing recompiles needlessly.
set(TYRN_COMMIT_ID_DIR ${CMAKE_BINARY_DIR}/generated/build_info)
add_custom_target(commit-id-header
    COMMAND ${CMAKE_COMMAND}
        -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
        -DOUTPUT=${TYRN_COMMIT_ID_DIR}/build_info/commit_id.hpp
        -P ${CMAKE_SOURCE_DIR}/cmake/WriteCommitId.cmake
    BYPRODUCTS ${TYRN_COMMIT_ID_DIR}/build_info/commit_id.hpp
    COMMENT "Recording the commit id")
add_library(build-info INTERFACE)
add_dependencies(build-info commit-id-header)
target_include_directories(build-info INTERFACE ${TYRN_COMMIT_ID_DIR})
