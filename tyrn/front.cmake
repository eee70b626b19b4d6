# The client front end: cancel keys, the client handshake and
# authentication, the client session and the incoming-connections task.
tyrn_package(tyrn-handshake
    SOURCES
        src/handshake/cancel_registry.cpp
        src/handshake/handshake_error.cpp
        src/handshake/client_handshake.cpp
        src/handshake/client_authentication.cpp
    DEPS tyrn-lib relay msg-relay protocol postgre-sql-errors scram-sha-256 connection c-strings runtime logging errors asio
    PRIVATE_DEPS fmt::fmt)

tyrn_package(tyrn-incoming
    SOURCES
        src/relay_helper/client_session.cpp
        src/relay_helper/session_relay.cpp
        src/incoming_helper/incoming_task.cpp
    DEPS tyrn-handshake tyrn-lib servers-pool-pool stats async-fixed-arena connection runtime errors
    PRIVATE_DEPS relay asio logging fmt::fmt)

tyrn_tests(tyrn-front-tests
    SOURCES
        tests/cancel_registry_test.cpp
        tests/client_handshake_test.cpp
    DEPS tyrn-handshake testkit logging)

tyrn_tests(tyrn-front-end-tests
    SOURCES tests/front_end_test.cpp
    DEPS tyrn-incoming testkit logging)
