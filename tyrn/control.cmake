# The control protocol: messages, their wire form and the frame codec. The
# control client links this and nothing of the pooler.
tyrn_package(tyrn-control-protocol
    SOURCES
        src/control/protocol.cpp
        src/control/wire.cpp
        src/control/codec.cpp
        src/control/framed.cpp
        src/control/pretty.cpp
    DEPS stats-types connection fixed-wire errors fmt::fmt)

# The shutdown task, the termination channel, the control listener and sessions.
tyrn_package(tyrn-control
    SOURCES
        src/terminate.cpp
        src/control/listener.cpp
        src/control/session.cpp
    DEPS tyrn-control-protocol stats runtime connection errors
    PRIVATE_DEPS logging)

tyrn_tests(tyrn-control-tests
    SOURCES
        tests/control_codec_test.cpp
        tests/control_listener_test.cpp
        tests/terminate_test.cpp
    DEPS tyrn-control testkit logging)
