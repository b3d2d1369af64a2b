# Settings of the Windows build, included by the top-level CMakeLists.txt before any target
# is defined. quarn_windows_finish() runs after every target is.

# Windows 10 API; no min/max macros from <windows.h> (they break std::min and friends), and
# none of its rarely used headers.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# Coroutines run on Windows fibers, which is how scripts/install-windows-deps builds
# Boost.Context: an exception thrown on a stack switched by Boost's own assembly is not
# dispatched under Wine. Every unit that includes Boost.Context must agree on it.
add_compile_definitions(BOOST_USE_WINFIB)

# FindBoost warns that it does not know 1.81's components; Boost.Context needs none.
set(Boost_NO_WARN_NEW_VERSIONS ON)

if(CMAKE_CROSSCOMPILING)
  # Tests run under Wine, in a prefix of this build's own. The wrapper keeps Wine quiet (its
  # own messages would land in the standard error that tests read) and sets the prefix up
  # once, before the first program runs in it.
  find_program(QUARN_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(QUARN_WINE wine64)
  if(NOT QUARN_WINE)
    message(WARNING "wine64 not found: the Windows tests cannot run (scripts/install-windows-deps installs it)")
    set(QUARN_WINE wine64)
  endif()
  get_filename_component(_wine_dir ${QUARN_WINE} DIRECTORY)
  set(QUARN_WINE_RUN ${PROJECT_BINARY_DIR}/wine-run)
  file(CONFIGURE OUTPUT ${QUARN_WINE_RUN} @ONLY CONTENT [=[
#!/bin/sh
# Runs a Windows program under Wine in this build's own prefix.
export WINEPREFIX="@PROJECT_BINARY_DIR@/wine-prefix"
export WINEDEBUG=-all
# No prompts to install Wine's .NET and HTML engines, which console programs never use.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  (flock 9 && { [ -f "$WINEPREFIX/system.reg" ] || "@QUARN_WINE@" wineboot --init >/dev/null 2>&1; }) \
    9>"$WINEPREFIX.lock"
fi
exec "@QUARN_WINE@" "$@"
]=])
  file(CHMOD ${QUARN_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                           WORLD_READ WORLD_EXECUTE)
  find_program(QUARN_WINESERVER wineserver PATHS ${_wine_dir} NO_DEFAULT_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARN_WINE_RUN})
  # Listing a test program's cases means starting Wine: do it when ctest runs, not in every
  # build, so that building needs no Wine.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# Libraries, programs and test programs that do not build for Windows yet, while their
# ports are under way. Each one leaves the Windows build together with everything that links
# it and their tests; `cmake --build <dir> --target <name>` still builds one to see where it
# stands. Remove an entry once its port lands.
set(QUARN_WINDOWS_PENDING)

# Targets defined in dir and the folders below it.
function(_quarn_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _quarn_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Sets out to TRUE when target t is listed in QUARN_WINDOWS_PENDING or links (directly or
# through another of our libraries) or depends on one that is.
function(quarn_windows_pending t out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT TARGET ${t})
    return()
  endif()
  get_target_property(real ${t} ALIASED_TARGET)
  if(real)
    set(t ${real})
  endif()
  if(t IN_LIST QUARN_WINDOWS_PENDING)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  get_target_property(imported ${t} IMPORTED)
  if(imported)
    return()
  endif()
  get_target_property(links ${t} LINK_LIBRARIES)
  get_target_property(ilinks ${t} INTERFACE_LINK_LIBRARIES)
  get_target_property(deps ${t} MANUALLY_ADDED_DEPENDENCIES)
  foreach(l ${links} ${ilinks} ${deps})
    quarn_windows_pending(${l} p)
    if(p)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Leaves every pending target out of the build and its tests out of ctest, and names them at
# configure time.
function(quarn_windows_finish)
  _quarn_targets_below(${PROJECT_SOURCE_DIR} all)
  set(pending)
  foreach(t ${all})
    quarn_windows_pending(${t} p)
    if(NOT p)
      continue()
    endif()
    list(APPEND pending ${t})
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    # A port may name its Windows files before they are written; such a target must still
    # let the rest configure.
    get_target_property(sources ${t} SOURCES)
    get_target_property(src_dir ${t} SOURCE_DIR)
    set(kept)
    foreach(s ${sources})
      get_filename_component(path ${s} ABSOLUTE BASE_DIR ${src_dir})
      get_source_file_property(generated ${path} TARGET_DIRECTORY ${t} GENERATED)
      if(s MATCHES "^\\$<" OR EXISTS ${path} OR generated)
        list(APPEND kept ${s})
      endif()
    endforeach()
    set_target_properties(${t} PROPERTIES SOURCES "${kept}")
    # Its discovered tests would otherwise run as failures "<name>_NOT_BUILT".
    get_target_property(dir ${t} BINARY_DIR)
    get_property(includes DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES)
    list(FILTER includes EXCLUDE REGEX "/${t}\\[[0-9]+\\]_include\\.cmake$")
    set_property(DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES ${includes})
  endforeach()
  if(pending)
    list(SORT pending)
    list(JOIN pending " " text)
    message(STATUS "Not built for Windows yet: ${text}")
  endif()
endfunction()
