# The stream server: facade, peers, pairing, streaming, and the Linux transport on Asio + Avahi.
find_package(PkgConfig REQUIRED)
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)

# Asio is header-only (libasio-dev): standalone, without the deprecated interfaces.
add_library(tidewarden_asio INTERFACE)
target_compile_definitions(tidewarden_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# ThreadSanitizer does not understand the standalone fences that Asio adds around handler calls
# (GCC refuses them under -fsanitize=thread). Handlers cross threads through the scheduler's
# mutex anyway, which ThreadSanitizer does see.
if(TIDEWARDEN_SANITIZE MATCHES "thread")
  target_compile_definitions(tidewarden_asio INTERFACE ASIO_DISABLE_FENCED_BLOCK)
endif()

target_sources(tidewarden_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/ServerStats.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/StreamServer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/PeerConnections.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/PairingFlow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/StreamingEngine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/WriteClock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/LocalAddress_linux.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/MdnsAdvertiser_linux.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/StreamServer_linux.cpp)
target_link_libraries(tidewarden_core PUBLIC tidewarden_asio PkgConfig::AVAHI_CLIENT)
target_sources(tidewarden_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/FoldDown.cpp)
target_sources(tidewarden_core PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/PairingLink.cpp)
