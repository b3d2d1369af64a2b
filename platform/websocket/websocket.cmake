# The WebSocket server: handshake (websocket.cpp), the connection's frame reader and writer
# (conn.cpp) and the frame codec (frame.cpp).
add_library(platform_websocket STATIC
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp)
add_library(quarn::platform_websocket ALIAS platform_websocket)
target_compile_options(platform_websocket PRIVATE ${QUARN_WARNINGS})
target_link_libraries(platform_websocket PUBLIC quarn::platform_http PRIVATE OpenSSL::Crypto)

quarn_test(websocket_frame_test
  ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn_test.cpp
  LIBS quarn::platform_websocket)

# Over the real HTTP server; the tests' own WebSocket client serves the framework's tests too.
if(QUARN_BUILD_TESTS)
  add_library(platform_websocket_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/client_testing.cpp)
  add_library(quarn::platform_websocket_testing ALIAS platform_websocket_testing)
  target_compile_options(platform_websocket_testing PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(platform_websocket_testing PUBLIC quarn::platform_tls_testing PRIVATE OpenSSL::Crypto)
  quarn_test(websocket_test ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cpp
             LIBS quarn::platform_websocket quarn::platform_tls_testing quarn::platform_websocket_testing)
endif()
