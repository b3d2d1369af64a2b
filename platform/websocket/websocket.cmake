# The WebSocket server: handshake (websocket.cpp), the connection's frame reader and writer
# (conn.cpp) and the frame codec (frame.cpp).
target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp)

quarn_test(websocket_frame_test
  ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn_test.cpp
  LIBS quarn::platform)

# Over the real HTTP server, once that part of the platform is in the tree; the tests' own
# WebSocket client serves the framework's tests too.
if(QUARN_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/../http/core.cmake)
  add_library(platform_websocket_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/client_testing.cpp)
  add_library(quarn::platform_websocket_testing ALIAS platform_websocket_testing)
  target_compile_options(platform_websocket_testing PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(platform_websocket_testing PUBLIC quarn::platform_tls_testing PRIVATE OpenSSL::Crypto)
  quarn_test(websocket_test ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cpp
             LIBS quarn::platform quarn::platform_tls_testing quarn::platform_websocket_testing)
endif()
