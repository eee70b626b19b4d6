# The error report both programs end with on standard error.
tyrn_package(tyrn-exit-report
    SOURCES src/startup/exit_report.cpp
    DEPS errors
    PRIVATE_DEPS fmt::fmt)

# Start-up, supervision and reload.
tyrn_package(tyrn-startup
    SOURCES
        src/startup/startup_error.cpp
        src/startup/command_line.cpp
        src/startup/logger_setup.cpp
        src/startup/config_steps.cpp
        src/startup/derived_settings.cpp
        src/startup/reload.cpp
        src/startup/supervision.cpp
        src/startup/async_main.cpp
        src/startup/run_main.cpp
    DEPS tyrn-lib tyrn-incoming tyrn-control tyrn-exit-report servers-pool-pool stats runtime errors
    PRIVATE_DEPS CLI11::CLI11 metrics-collector logging fmt::fmt)

add_executable(tyrn src/bin/tyrn/main.cpp)
target_link_libraries(tyrn PRIVATE tyrn-startup build-info tyrn-warnings)

tyrn_tests(tyrn-startup-tests
    SOURCES
        tests/startup_exit_report_test.cpp
        tests/startup_supervision_test.cpp
        tests/startup_reload_test.cpp
        tests/startup_config_steps_test.cpp
    DEPS tyrn-startup testkit logging)

tyrn_tests(tyrn-process-tests
    SOURCES tests/process_test.cpp tests/process_limits_test.cpp
    DEPS testkit tyrn-control-protocol errors fmt::fmt
    LABELS process)
if(TARGET tyrn-process-tests)
    target_compile_definitions(tyrn-process-tests PRIVATE TYRN_BINARY="$<TARGET_FILE:tyrn>")
    add_dependencies(tyrn-process-tests tyrn)
endif()

# The built tyrn and the test kit's PostgreSQL answering the same start-up bytes.
tyrn_tests(tyrn-protocol-answer-tests
    SOURCES tests/protocol_answers_test.cpp
    DEPS testkit errors
    LABELS process)
if(TARGET tyrn-protocol-answer-tests)
    target_compile_definitions(tyrn-protocol-answer-tests PRIVATE TYRN_BINARY="$<TARGET_FILE:tyrn>")
    add_dependencies(tyrn-protocol-answer-tests tyrn)
endif()

# The built tyrn stopped by Ctrl-C while its stand-in Patroni cluster has no primary.
tyrn_tests(tyrn-stop-tests
    SOURCES tests/stop_without_primary_test.cpp ${PROJECT_SOURCE_DIR}/servers-pool/tests/rest_stand_in.cpp
    DEPS testkit servers-pool-cluster runtime errors
    LABELS process)
if(TARGET tyrn-stop-tests)
    target_include_directories(tyrn-stop-tests PRIVATE ${PROJECT_SOURCE_DIR}/servers-pool/tests)
    target_compile_definitions(tyrn-stop-tests PRIVATE TYRN_BINARY="$<TARGET_FILE:tyrn>")
    add_dependencies(tyrn-stop-tests tyrn)
endif()

# The control client: the control protocol and nothing of the pooler.
add_executable(tyrn-ctrl
    src/bin/ctrl/main.cpp
    src/bin/ctrl/command_line.cpp
    src/bin/ctrl/client.cpp
    src/bin/ctrl/log_line.cpp)
target_link_libraries(tyrn-ctrl PRIVATE
    tyrn-control-protocol tyrn-exit-report runtime logging connection errors CLI11::CLI11 fmt::fmt
    build-info tyrn-warnings)

tyrn_tests(tyrn-ctrl-tests
    SOURCES tests/ctrl_test.cpp tests/ctrl_pooler_test.cpp
    DEPS testkit tyrn-control-protocol connection stats-types
    LABELS process)
if(TARGET tyrn-ctrl-tests)
    target_compile_definitions(tyrn-ctrl-tests PRIVATE
        TYRN_CTRL_BINARY="$<TARGET_FILE:tyrn-ctrl>" TYRN_BINARY="$<TARGET_FILE:tyrn>")
    add_dependencies(tyrn-ctrl-tests tyrn-ctrl tyrn)
endif()

# The built tyrn under more clients than backends, with a short wait limit.
tyrn_tests(tyrn-overload-tests
    SOURCES tests/pool_overload_test.cpp
    DEPS testkit errors
    LABELS process)
if(TARGET tyrn-overload-tests)
    target_compile_definitions(tyrn-overload-tests PRIVATE TYRN_BINARY="$<TARGET_FILE:tyrn>")
    add_dependencies(tyrn-overload-tests tyrn)
endif()

# The built tyrn feeding the test kit's stand-in metrics collector.
tyrn_tests(tyrn-metrics-tests
    SOURCES tests/metrics_export_test.cpp
    DEPS testkit metrics-collector errors
    LABELS process)
if(TARGET tyrn-metrics-tests)
    target_compile_definitions(tyrn-metrics-tests PRIVATE TYRN_BINARY="$<TARGET_FILE:tyrn>")
    add_dependencies(tyrn-metrics-tests tyrn)
endif()

# `tyrn` in front of the test kit's real Patroni cluster, which these tests share.
tyrn_tests(tyrn-patroni-tests
    SOURCES tests/patroni_pooler_test.cpp
    DEPS testkit Boost::headers asio
    LABELS process
    RESOURCE_LOCK patroni)
if(TARGET tyrn-patroni-tests)
    target_compile_definitions(tyrn-patroni-tests PRIVATE TYRN_BINARY="$<TARGET_FILE:tyrn>")
    add_dependencies(tyrn-patroni-tests tyrn)
endif()

# The built tyrn on a vintrel cluster of a scripted leader, an HTTP/2
# stand-in and two scratch PostgreSQL servers: the program enters a network
# namespace of its own in main.
tyrn_tests(tyrn-vintrel-tests
    SOURCES tests/vintrel_pooler_test.cpp
    DEPS testkit kolda-cluster-test-support servers-pool-cluster msg-relay runtime errors fmt::fmt
    LABELS process)
if(TARGET tyrn-vintrel-tests)
    target_compile_definitions(tyrn-vintrel-tests PRIVATE TYRN_BINARY="$<TARGET_FILE:tyrn>"
                               TYRN_TESTKIT_SCRIPTS="${PROJECT_SOURCE_DIR}/testkit/scripts")
    target_include_directories(tyrn-vintrel-tests PRIVATE ${PROJECT_SOURCE_DIR}/servers-pool/tests)
    add_dependencies(tyrn-vintrel-tests tyrn)
endif()
