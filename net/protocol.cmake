# The wire protocol: framing, stream parser, message records and audio packets.
target_sources(tidewarden_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/ProtocolFraming.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ProtocolParser.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ProtocolMessages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ProtocolAudio.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ProtocolInt24.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/StreamFormatCheck.cpp)
