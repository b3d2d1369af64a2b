# The static-file handler: files and listings under a root, conditional and range answers,
# content types, and the open-file cache with its change watchers. It stands on the HTTP
# core's public header and nothing else of it.
set(quarn_files_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(platform_http_files STATIC
  ${quarn_files_dir}/fs.cpp
  ${quarn_files_dir}/filecache.cpp
  ${quarn_files_dir}/file_${QUARN_OS}.cpp
  ${quarn_files_dir}/watch_${QUARN_OS}.cpp
  ${quarn_files_dir}/readdir_${QUARN_OS}.cpp
  ${quarn_files_dir}/listing.cpp
  ${quarn_files_dir}/content.cpp
  ${quarn_files_dir}/conditional.cpp
  ${quarn_files_dir}/range.cpp
  ${quarn_files_dir}/httpdate.cpp
  ${quarn_files_dir}/mime.cpp
  ${quarn_files_dir}/sniff.cpp
)
add_library(quarn::platform_http_files ALIAS platform_http_files)
target_compile_options(platform_http_files PRIVATE ${QUARN_WARNINGS})
target_link_libraries(platform_http_files PUBLIC quarn::platform_http PRIVATE quarn::platform_os Threads::Threads)

quarn_test(http_files_test ${quarn_files_dir}/fs_test.cpp
           LIBS quarn::platform_http_files quarn::platform_os_testing)
quarn_test(http_paths_test ${quarn_files_dir}/paths_test.cpp LIBS quarn::platform_http_files)
