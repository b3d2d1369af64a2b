# WebSocket routes.
target_sources(mirel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp)

# End to end over the real HTTP server.
quarn_test(mirel_websocket_test ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cpp
           LIBS quarn::mirel quarn::platform_websocket_testing quarn::platform_os_testing)
