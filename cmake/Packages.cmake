# tyrn_package(<name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
#   One static library per package directory. Headers live in
#   <package>/include/<namespace>/, sources in <package>/src/.
#   DEPS are the packages and libraries its headers expose.
function(tyrn_package NAME)
    cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    if(P_SOURCES)
        add_library(${NAME} STATIC ${P_SOURCES})
        target_include_directories(${NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_link_libraries(${NAME} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS} tyrn-warnings)
    else()
        add_library(${NAME} INTERFACE)
        target_include_directories(${NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_link_libraries(${NAME} INTERFACE ${P_DEPS})
    endif()
endfunction()

# tyrn_tests(<name> SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK ...])
#   One GoogleTest program per package; each test case becomes a CTest test.
#   Tests that share a RESOURCE_LOCK (an outside fixture such as the scratch
#   Patroni cluster) never run at the same time.
function(tyrn_tests NAME)
    if(NOT TYRN_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
    add_executable(${NAME} ${T_SOURCES})
    target_link_libraries(${NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main tyrn-warnings)
    set(properties TIMEOUT 300)
    if(T_LABELS)
        list(APPEND properties LABELS "${T_LABELS}")
    endif()
    if(T_RESOURCE_LOCK)
        list(APPEND properties RESOURCE_LOCK "${T_RESOURCE_LOCK}")
    endif()
    gtest_discover_tests(${NAME}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${properties})
endfunction()

add_library(tyrn-warnings INTERFACE)
target_compile_options(tyrn-warnings INTERFACE -Wall -Wextra)
