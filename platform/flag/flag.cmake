# The command-line option parser.
add_library(platform_flag STATIC ${CMAKE_CURRENT_LIST_DIR}/flag.cpp)
add_library(quarn::platform_flag ALIAS platform_flag)
target_compile_options(platform_flag PRIVATE ${QUARN_WARNINGS})
target_link_libraries(platform_flag PUBLIC quarn::kettrin)

quarn_test(platform_flag_test ${CMAKE_CURRENT_LIST_DIR}/flag_test.cpp LIBS quarn::platform_flag)
