# Route table, prefix stripping, body limiter, URLs and the static-file handler.
target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/limit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/helpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filecache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_${QUARN_OS}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watch_${QUARN_OS}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readdir_${QUARN_OS}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conditional.cpp
  ${CMAKE_CURRENT_LIST_DIR}/range.cpp
  ${CMAKE_CURRENT_LIST_DIR}/httpdate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sniff.cpp
)

quarn_test(http_url_test ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp LIBS quarn::platform)

# These tests need the server core's Header and server; they are declared once it is built.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/core.cmake)
  quarn_test(http_files_test
    ${CMAKE_CURRENT_LIST_DIR}/mux_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/limit_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fs_test.cpp
    LIBS quarn::platform quarn::platform_os_testing)
endif()

quarn_test(http_paths_test ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp LIBS quarn::platform)
