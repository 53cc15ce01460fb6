# Wire protocol tests and fuzz targets.
tidewarden_add_test(protocol_framing_test SOURCES ProtocolFramingTest.cpp LABELS core)
tidewarden_add_test(protocol_parser_test SOURCES ProtocolParserTest.cpp LABELS core)
tidewarden_add_test(protocol_messages_test SOURCES ProtocolMessagesTest.cpp LABELS core)
tidewarden_add_test(protocol_audio_test SOURCES ProtocolAudioTest.cpp LABELS core)
tidewarden_add_test(stream_format_check_test SOURCES StreamFormatCheckTest.cpp LABELS core)

# Any crash input is kept under fuzz/regressions/<target>/ and replayed by scripts/fuzz.
tidewarden_add_fuzzer(protocol_parser_fuzzer SOURCES fuzz/ProtocolParserFuzzer.cpp)
tidewarden_add_fuzzer(protocol_decoder_fuzzer SOURCES fuzz/ProtocolDecoderFuzzer.cpp)
