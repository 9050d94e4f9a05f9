# Tests of the Windows build: GoogleTest built from source with the cross
# compiler, every test program run under Wine (CMAKE_CROSSCOMPILING_EMULATOR)
# in a Wine prefix of the build's own, created by the build.

set(VARNOCK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources to build with the cross compiler (Debian package googletest)")
if(NOT EXISTS ${VARNOCK_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${VARNOCK_GOOGLETEST_SOURCE} "
                      "(install the Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${VARNOCK_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

find_program(VARNOCK_WINE NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
find_program(VARNOCK_WINE NAMES wine64 wine)
find_program(VARNOCK_WINEBOOT NAMES wineboot)
find_program(VARNOCK_WINESERVER NAMES wineserver PATHS /usr/lib/wine)
if(NOT VARNOCK_WINE OR NOT VARNOCK_WINEBOOT OR NOT VARNOCK_WINESERVER)
  message(FATAL_ERROR "The Windows tests need Wine (Debian packages wine and wine64)")
endif()

# One prefix per user: Wine refuses a prefix that another user owns.
set(VARNOCK_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.in ${PROJECT_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)

# wineboot leaves the registry to the server, which writes it when it ends;
# mono and gecko are not wanted (and would ask).
add_custom_command(
  OUTPUT ${VARNOCK_WINE_PREFIX}/system.reg
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${VARNOCK_WINE_PREFIX} WINEDEBUG=-all
          "WINEDLLOVERRIDES=mscoree,mshtml=" setarch -R ${VARNOCK_WINEBOOT} --init
  COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${VARNOCK_WINE_PREFIX} ${VARNOCK_WINESERVER} -w
  COMMENT "Creating the Wine prefix for the tests"
  VERBATIM)
add_custom_target(wine_prefix ALL DEPENDS ${VARNOCK_WINE_PREFIX}/system.reg)

# Test programs are listed when CTest starts, under Wine, so the build
# itself never starts one.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# The Wine server, started before the tests and ended after them, apart from
# every test (cmake/wine-session.sh tells why). Every test requires it.
add_test(NAME wine_session_start COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/wine-session.sh start
         ${VARNOCK_WINE_PREFIX} ${VARNOCK_WINE} ${VARNOCK_WINESERVER})
add_test(NAME wine_session_stop COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/wine-session.sh stop
         ${VARNOCK_WINE_PREFIX} ${VARNOCK_WINESERVER})
set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine_session TIMEOUT 120)
set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine_session)
set(VARNOCK_TEST_PROPERTIES FIXTURES_REQUIRED wine_session)
