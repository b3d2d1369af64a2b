# Thrift processor routes: a library of their own, quarn::mirel_thrift, so that only a
# program that serves Thrift needs Thrift. Built when Thrift is found; without it the rest
# of the framework still builds, and registering a processor route fails to link.
if(TARGET PkgConfig::THRIFT)
  add_library(mirel_thrift STATIC ${CMAKE_CURRENT_LIST_DIR}/processor.cpp)
  add_library(quarn::mirel_thrift ALIAS mirel_thrift)
  target_compile_options(mirel_thrift PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(mirel_thrift PUBLIC quarn::mirel PkgConfig::THRIFT)

  find_program(QUARN_THRIFT_COMPILER thrift)
  if(QUARN_BUILD_TESTS AND QUARN_THRIFT_COMPILER)
    # The tests' service, generated at build time. Generated code is compiled apart, without
    # our warning flags, which it was not written for.
    set(gen ${CMAKE_CURRENT_BINARY_DIR}/processor_test_gen)
    add_custom_command(
      OUTPUT ${gen}/ProcessorTest.cpp ${gen}/ProcessorTest.h ${gen}/processor_test_types.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
      COMMAND ${QUARN_THRIFT_COMPILER} --gen cpp:no_skeleton -out ${gen}
              ${CMAKE_CURRENT_LIST_DIR}/processor_test.thrift
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/processor_test.thrift
      VERBATIM)
    add_library(mirel_processor_test_gen STATIC ${gen}/ProcessorTest.cpp)
    target_include_directories(mirel_processor_test_gen PUBLIC ${gen})
    target_link_libraries(mirel_processor_test_gen PUBLIC PkgConfig::THRIFT)

    quarn_test(processor_test ${CMAKE_CURRENT_LIST_DIR}/processor_test.cpp
               LIBS quarn::mirel_thrift mirel_processor_test_gen)
  endif()
endif()
