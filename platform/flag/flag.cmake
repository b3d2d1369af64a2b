target_sources(platform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/flag/flag.cpp)
quarn_test(platform_flag_test ${CMAKE_CURRENT_SOURCE_DIR}/flag/flag_test.cpp LIBS quarn::platform)
