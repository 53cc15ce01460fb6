# Stream server tests. The helpers go into one small library shared by the test executables.
add_library(tidewarden_server_test_support STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/ServerTestSupport.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/AvahiTestDaemons.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/TestPhone.cpp)
target_link_libraries(tidewarden_server_test_support PUBLIC tidewarden_core GTest::gtest PRIVATE tidewarden_warnings)

tidewarden_add_test(server_facade_test SOURCES ServerFacadeTest.cpp
  LIBS tidewarden_server_test_support LABELS core concurrency)
tidewarden_add_test(server_peer_test SOURCES ServerPeerTest.cpp
  LIBS tidewarden_server_test_support LABELS core)
tidewarden_add_test(server_end_to_end_test SOURCES ServerEndToEndTest.cpp
  LIBS tidewarden_server_test_support LABELS core concurrency)
tidewarden_add_test(server_interop_test SOURCES ServerInteropTest.cpp
  LIBS tidewarden_server_test_support LABELS core)
# Advertising keeps a process-wide "mDNS refused" flag, so the two cases run as two processes.
tidewarden_add_test(server_mdns_test SOURCES ServerMdnsTest.cpp
  LIBS tidewarden_server_test_support LABELS core concurrency LOCKS avahi-daemon)
tidewarden_add_test(server_no_mdns_test SOURCES ServerNoMdnsTest.cpp
  LIBS tidewarden_server_test_support LABELS core concurrency)
tidewarden_add_test(streaming_fold_down_test SOURCES StreamingFoldDownTest.cpp LABELS core)
tidewarden_add_test(write_clock_test SOURCES WriteClockTest.cpp LABELS core)
tidewarden_add_test(streaming_engine_test SOURCES StreamingEngineTest.cpp
  LIBS tidewarden_server_test_support LABELS core concurrency)
tidewarden_add_test(pairing_flow_test SOURCES PairingFlowTest.cpp
  LIBS tidewarden_server_test_support LABELS core concurrency)
tidewarden_add_test(tls_client_connection_test SOURCES TlsClientConnectionTest.cpp
  LIBS tidewarden_server_test_support LABELS core)
# Through real TLS (a handshake per input: slow, but the whole path), and the peer handlers alone
# over established sessions (thousands of inputs a second).
tidewarden_add_fuzzer(server_handlers_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ServerHandlersFuzzer.cpp)
tidewarden_add_fuzzer(server_peer_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ServerPeerFuzzer.cpp)
