# Start-up, supervision and reload.
tyrn_package(tyrn-startup
    SOURCES
        src/startup/startup_error.cpp
        src/startup/exit_report.cpp
        src/startup/command_line.cpp
        src/startup/logger_setup.cpp
        src/startup/reload.cpp
        src/startup/supervision.cpp
        src/startup/async_main.cpp
        src/startup/run_main.cpp
    DEPS tyrn-lib tyrn-incoming tyrn-control servers-pool-pool stats runtime errors
    PRIVATE_DEPS CLI11::CLI11 metrics-collector logging fmt::fmt)

add_executable(tyrn src/bin/tyrn/main.cpp)
target_link_libraries(tyrn PRIVATE tyrn-startup build-info tyrn-warnings)

tyrn_tests(tyrn-startup-tests
    SOURCES
        tests/startup_exit_report_test.cpp
        tests/startup_supervision_test.cpp
        tests/startup_reload_test.cpp
    DEPS tyrn-startup testkit logging)

tyrn_tests(tyrn-process-tests
    SOURCES tests/process_test.cpp
    DEPS testkit tyrn-control-protocol errors fmt::fmt
    LABELS process)
if(TARGET tyrn-process-tests)
    target_compile_definitions(tyrn-process-tests PRIVATE TYRN_BINARY="$<TARGET_FILE:tyrn>")
    add_dependencies(tyrn-process-tests tyrn)
endif()
