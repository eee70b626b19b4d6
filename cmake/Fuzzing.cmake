# The fuzzing build (TYRN_FUZZ=ON): clang with libFuzzer. Every target carries
# the fuzzer's coverage instrumentation and ASan and UBSan, so that the
# parsers the fuzz targets call are instrumented as the targets are; only the
# fuzz programs link libFuzzer's driver. Normal builds are unchanged.
if(TYRN_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TYRN_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-16)")
    endif()
    if(TYRN_SANITIZE)
        message(FATAL_ERROR "TYRN_FUZZ brings its own sanitizers: leave TYRN_SANITIZE empty")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    # libstdc++ 12 offers std::expected only when __cpp_concepts says C++20's
    # final concepts; clang 16 implements what <expected> uses but still
    # reports the earlier value.
    add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
    # The rest of what clang 16 lacks, for every source of this build only.
    add_compile_options(-include ${CMAKE_CURRENT_LIST_DIR}/fuzz_compat.hpp)
    include_directories(${PROJECT_SOURCE_DIR}/errors/include)
    message(STATUS "tyrn: fuzzing build (libFuzzer, address, undefined)")
endif()
