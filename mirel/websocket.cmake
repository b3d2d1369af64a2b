# WebSocket routes.
target_sources(mirel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp)
