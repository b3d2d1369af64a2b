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

# Over the real HTTP server, once that part of the platform is in the tree.
if(QUARN_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/../http/core.cmake)
  quarn_test(websocket_test ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cpp LIBS quarn::platform)
  target_compile_definitions(websocket_test PRIVATE
    WSCLIENT="${CMAKE_CURRENT_LIST_DIR}/testdata/wsclient.py")
endif()
