# Cross-build for Windows on x86-64 with Debian's MinGW-w64 (POSIX thread model).
#
# QUARN_WINDOWS_DEPS names the prefix that scripts/install-windows-deps filled (OpenSSL,
# Boost.Context, RE2, GoogleTest built for this target). Without it only the compilers are
# set, which is how that script builds the libraries themselves.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-ranlib CACHE FILEPATH "")

# One self-contained program: the C++ runtime, libgcc and winpthread are linked in, so the
# result needs only the DLLs that come with Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# try_compile() projects read this file again; they need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARN_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
if(QUARN_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QUARN_WINDOWS_DEPS})
  # Boost's headers are Debian's own (/usr/include/boost, the same for both systems),
  # reached through a directory that holds nothing else, so that no other Linux header can
  # be picked up in place of a Windows one.
  set(BOOST_INCLUDEDIR ${QUARN_WINDOWS_DEPS}/boost-include)
  set(BOOST_LIBRARYDIR ${QUARN_WINDOWS_DEPS}/lib)
  set(Boost_NO_BOOST_CMAKE ON)
  set(Boost_NO_SYSTEM_PATHS ON)
  set(Boost_USE_STATIC_LIBS ON)
  set(OPENSSL_ROOT_DIR ${QUARN_WINDOWS_DEPS})
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(ZLIB_USE_STATIC_LIBS ON)
  # pkg-config sees only the libraries built for this target (RE2), never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${QUARN_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: an import library (libz.dll.a) would make the program need its DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
