# The cluster side of the pool: the HTTP client for REST APIs, Patroni
# primary discovery, the primary watch and its down receiver, and the
# vintrel join with its watch task.
tyrn_package(servers-pool-cluster
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/src/cluster/http_client.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/src/cluster/down_receiver.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/src/cluster/patroni.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/src/cluster/patroni_side.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/src/cluster/vintrel_init.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/src/cluster/vintrel_watch.cpp
    DEPS servers-pool kolda-init kolda-rest kolda-healthcheck runtime connection errors Boost::url
    PRIVATE_DEPS logging fmt::fmt)

tyrn_tests(servers-pool-cluster-tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/rest_stand_in.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/http_client_test.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/patroni_discovery_test.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/master_watch_test.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/patroni_side_test.cpp
    DEPS servers-pool-cluster testkit)

# Against the test kit's real Patroni cluster, which these tests share.
tyrn_tests(servers-pool-patroni-tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/rest_stand_in.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/patroni_cluster_test.cpp
    DEPS servers-pool-cluster testkit
    RESOURCE_LOCK patroni)

# The vintrel join and watch task over real multicast, against a scripted
# leader and HTTP/2 stand-ins: the program enters a network namespace of its
# own in main.
tyrn_tests(servers-pool-vintrel-tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/vintrel_test_main.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/vintrel_join_test.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/vintrel_watch_test.cpp
    DEPS servers-pool-cluster kolda-cluster-test-support logging testkit)
