# The server pool: start-up, the pool handle and the pool actor.
tyrn_package(servers-pool-pool
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/src/pool/pool_errors.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/src/pool/pool_run.cpp
    DEPS servers-pool runtime errors
    PRIVATE_DEPS logging fmt::fmt)
