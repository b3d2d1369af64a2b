# The HTTP/1.1 server core: listeners, connections, TLS and the Asio/Beast unit, the route
# table with prefix stripping, the body limiter, URLs and the small answers (errors,
# redirects).
add_library(platform_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/acceptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/balance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/balancer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/body.cpp
  ${CMAKE_CURRENT_LIST_DIR}/header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/io_threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listen_${QUARN_OS}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spares.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn_${QUARN_OS}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hijack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bytes_taken_${QUARN_OS}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_${QUARN_OS}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_conn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_detached.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/limit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/answers.cpp
)
add_library(quarn::platform_http ALIAS platform_http)
target_compile_options(platform_http PRIVATE ${QUARN_WARNINGS})
target_link_libraries(platform_http PUBLIC quarn::kettrin quarn::platform_os Threads::Threads
                      PRIVATE Boost::context OpenSSL::SSL OpenSSL::Crypto)
if(WIN32)
  # Winsock, and its extensions that Asio's accept and the file sends use (AcceptEx,
  # TransmitFile).
  target_link_libraries(platform_http PUBLIC ws2_32 mswsock)
endif()
# Tasks switch stacks, which a sanitizer must be told about (see QUARN_SANITIZE).
if(QUARN_SANITIZE)
  target_sources(platform_http PRIVATE ${PROJECT_SOURCE_DIR}/platform/sanitize/fiber_ucontext.cpp)
endif()
# Asio and Beast warn in their own headers; keep -Werror for our code only.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp PROPERTIES COMPILE_OPTIONS "-Wno-error")

# The blocking tests serve a static route over a file system that blocks, so they link the
# file server as well.
quarn_test(http_server_test ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp ${CMAKE_CURRENT_LIST_DIR}/blocking_test.cpp
           LIBS quarn::platform_http quarn::platform_http_files quarn::platform_os_testing)
# A real client's view of keep-alive, where curl is installed: not on Windows.
if(QUARN_BUILD_TESTS AND NOT WIN32)
  target_sources(http_server_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/server_curl_test.cpp)
endif()
quarn_test(http_url_test ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp ${CMAKE_CURRENT_LIST_DIR}/header_test.cpp
           LIBS quarn::platform_http)
quarn_test(http_mux_test ${CMAKE_CURRENT_LIST_DIR}/mux_test.cpp ${CMAKE_CURRENT_LIST_DIR}/limit_test.cpp
           LIBS quarn::platform_http quarn::platform_os_testing)
quarn_test(http_shutdown_test ${CMAKE_CURRENT_LIST_DIR}/shutdown_test.cpp LIBS quarn::platform_http)
# Key pairs and a TLS client made in the test process, for the tests of whatever serves TLS.
if(QUARN_BUILD_TESTS)
  add_library(platform_tls_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_testing.cpp)
  add_library(quarn::platform_tls_testing ALIAS platform_tls_testing)
  target_compile_options(platform_tls_testing PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(platform_tls_testing PUBLIC quarn::platform_http PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
# The TLS tests drive the connection's TLS layer (internal/tls_conn.hpp), which names Boost's
# error codes: they need Boost's headers, which the core keeps to itself.
quarn_test(http_tls_test ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp
           LIBS quarn::platform_http quarn::platform_tls_testing Boost::context)
quarn_test(http_next_request_test ${CMAKE_CURRENT_LIST_DIR}/next_request_test.cpp
           LIBS quarn::platform_http quarn::platform_tls_testing Boost::context)
# The connection's parts on their own: its clock and its read buffer with no socket, its
# transport over a loopback pair.
quarn_test(http_conn_parts_test ${CMAKE_CURRENT_LIST_DIR}/conn_clock_test.cpp ${CMAKE_CURRENT_LIST_DIR}/read_buffer_test.cpp
           ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp
           LIBS quarn::platform_http quarn::platform_os_testing Boost::context)
