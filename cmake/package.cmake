# What other projects see of quarn: the library targets' usage requirements (include path,
# C++20), and, when QUARN_INSTALL is on, install rules for the libraries, their public
# headers and the program, with a CMake package (find_package(quarn)) and pkg-config files.

include(GNUInstallDirs)

# The libraries, lowest first; a target that is not in this tree yet is left out.
set(quarn_libraries)
foreach(lib platform_os kettrin scrollan_logging platform_flag platform_http platform_http_files platform_websocket
            platform mirel mirel_thrift)
  if(TARGET ${lib})
    list(APPEND quarn_libraries ${lib})
  endif()
endforeach()

foreach(lib IN LISTS quarn_libraries)
  # Headers are included as "mirel/mirel.hpp", "scrollan/logging/logging.hpp", ...; once
  # installed they sit under include/quarn so that folders like platform/ stay out of the
  # shared include directory. The installed archives carry the project's name for the same
  # reason (libquarn_platform_http.a, not libplatform_http.a). quarn::platform is only the
  # sum of platform's parts, with no archive of its own.
  get_target_property(kind ${lib} TYPE)
  set(scope PUBLIC)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  target_include_directories(${lib} ${scope} $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/quarn>)
  target_compile_features(${lib} ${scope} cxx_std_20)
  set_target_properties(${lib} PROPERTIES OUTPUT_NAME quarn_${lib})
endforeach()

# The Thrift routes are exported on their own, so that the package is found, and
# quarn::mirel used, on a machine without Thrift; quarn::mirel_thrift is there when Thrift is.
set(QUARN_WITH_THRIFT OFF)
if(TARGET mirel_thrift)
  set(QUARN_WITH_THRIFT ON)
endif()
set(quarn_core_libraries ${quarn_libraries})
list(REMOVE_ITEM quarn_core_libraries mirel_thrift)

if(QUARN_INSTALL)
  include(CMakePackageConfigHelpers)
  set(quarn_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quarn)

  install(TARGETS ${quarn_core_libraries} EXPORT quarnTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(QUARN_WITH_THRIFT)
    install(TARGETS mirel_thrift EXPORT quarnThriftTargets
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(EXPORT quarnThriftTargets NAMESPACE quarn:: DESTINATION ${quarn_cmake_dir})
  endif()
  if(TARGET quarn)
    install(TARGETS quarn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()

  # Public headers only: tests, test helpers and the libraries' internal headers stay here.
  foreach(dir kettrin platform scrollan mirel)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarn
            FILES_MATCHING PATTERN "*.hpp"
            PATTERN "*_test*" EXCLUDE
            PATTERN "*testing*" EXCLUDE
            PATTERN "*internal*" EXCLUDE
            PATTERN "testdata" EXCLUDE)
  endforeach()

  install(EXPORT quarnTargets NAMESPACE quarn:: DESTINATION ${quarn_cmake_dir})
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quarnConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/quarnConfig.cmake
                                INSTALL_DESTINATION ${quarn_cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarnConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/quarnConfig.cmake ${PROJECT_BINARY_DIR}/quarnConfigVersion.cmake
          DESTINATION ${quarn_cmake_dir})

  # pkg-config: one file per library, each requiring the ones below it. The archives are
  # static, so every library they need is listed for plain (not only --static) links.
  set(QUARN_PC_platform_os_REQUIRES "")
  set(QUARN_PC_platform_os_LIBS "-pthread")
  set(QUARN_PC_kettrin_REQUIRES "zlib")
  set(QUARN_PC_kettrin_LIBS "-pthread")
  set(QUARN_PC_scrollan_logging_REQUIRES "quarn-kettrin re2 zlib")
  set(QUARN_PC_scrollan_logging_LIBS "")
  set(QUARN_PC_platform_flag_REQUIRES "quarn-kettrin")
  set(QUARN_PC_platform_flag_LIBS "")
  set(QUARN_PC_platform_http_REQUIRES "quarn-kettrin quarn-platform-os openssl")
  set(QUARN_PC_platform_http_LIBS "-lboost_context")
  set(QUARN_PC_platform_http_files_REQUIRES "quarn-platform-http")
  set(QUARN_PC_platform_http_files_LIBS "")
  set(QUARN_PC_platform_websocket_REQUIRES "quarn-platform-http openssl")
  set(QUARN_PC_platform_websocket_LIBS "")
  set(QUARN_PC_platform_REQUIRES
      "quarn-platform-flag quarn-platform-http quarn-platform-http-files quarn-platform-websocket")
  set(QUARN_PC_platform_LIBS "")
  set(QUARN_PC_mirel_REQUIRES "quarn-platform-http quarn-platform-http-files quarn-platform-websocket quarn-scrollan-logging re2")
  set(QUARN_PC_mirel_LIBS "-lboost_context")
  set(QUARN_PC_mirel_thrift_REQUIRES "quarn-mirel thrift")
  set(QUARN_PC_mirel_thrift_LIBS "")
  if(TARGET platform_os)
    string(PREPEND QUARN_PC_kettrin_REQUIRES "quarn-platform-os ")
  endif()
  # Relocatable: the prefix is found from where the file is installed.
  string(REGEX REPLACE "[^/]+" ".." QUARN_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(lib IN LISTS quarn_libraries)
    string(REPLACE "_" "-" QUARN_PC_NAME "quarn-${lib}")
    set(QUARN_PC_LIB quarn_${lib})
    set(QUARN_PC_LINK "-L\${libdir} -l${QUARN_PC_LIB}")
    get_target_property(kind ${lib} TYPE)
    if(kind STREQUAL "INTERFACE_LIBRARY")
      set(QUARN_PC_LINK "")
    endif()
    set(QUARN_PC_REQUIRES "${QUARN_PC_${lib}_REQUIRES}")
    set(QUARN_PC_LIBS "${QUARN_PC_${lib}_LIBS}")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/quarn.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${QUARN_PC_NAME}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${QUARN_PC_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endforeach()
endif()

# The consumer project (tests/consumer) built against this tree both ways an outside project
# takes it in: find_package (and pkg-config) on an install of this build, and add_subdirectory
# of the source, both as on a machine without Thrift; and its Thrift program on the install.
# The second compiles the libraries again, in the consumer's own (unoptimised) build: a few
# minutes of CPU the first time, and only what changed after that (its build stays in
# consumer/); the time-out leaves room for a busy machine. Not in a cross-build, whose
# consumer would need the same toolchain and could not run here. Not in a sanitizer or fuzz
# build either: its instrumented libraries need the same flags in the consumer's link.
if(QUARN_BUILD_TESTS AND QUARN_INSTALL AND NOT CMAKE_CROSSCOMPILING AND NOT QUARN_SANITIZE
   AND NOT QUARN_FUZZ)
  set(quarn_consumer_args -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(APPEND quarn_consumer_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  add_test(NAME consumer_installed
           COMMAND ${CMAKE_COMMAND} -E env CXX=${CMAKE_CXX_COMPILER}
                   ${PROJECT_SOURCE_DIR}/tests/consumer/run install ${PROJECT_BINARY_DIR}
                   ${PROJECT_BINARY_DIR}/consumer/find_package ${quarn_consumer_args})
  add_test(NAME consumer_add_subdirectory
           COMMAND ${PROJECT_SOURCE_DIR}/tests/consumer/run subdir ${PROJECT_SOURCE_DIR}
                   ${PROJECT_BINARY_DIR}/consumer/add_subdirectory ${quarn_consumer_args})
  set_tests_properties(consumer_installed PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  set_tests_properties(consumer_add_subdirectory PROPERTIES SKIP_RETURN_CODE 77)
  if(TARGET mirel_thrift)
    add_test(NAME consumer_thrift_installed
             COMMAND ${CMAKE_COMMAND} -E env CXX=${CMAKE_CXX_COMPILER}
                     ${PROJECT_SOURCE_DIR}/tests/consumer/run install-thrift ${PROJECT_BINARY_DIR}
                     ${PROJECT_BINARY_DIR}/consumer/thrift ${quarn_consumer_args})
    set_tests_properties(consumer_thrift_installed PROPERTIES TIMEOUT 300)
  endif()
  set_tests_properties(consumer_add_subdirectory PROPERTIES TIMEOUT 1800 PROCESSORS 2)
endif()
