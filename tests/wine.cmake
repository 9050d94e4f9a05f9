# The end-to-end suite of the Windows build: the Linux harness
# (tests/e2e/wine), built with the machine's own compiler, starts varnock.exe
# through Wine. A start under Wine costs about 0.07 s, so the suite runs in
# shards, side by side.
include(ExternalProject)

# The Win32 host's order of entries, for the harness (platformOrder).
add_executable(list_entries e2e/wine/list_entries.cc)
target_link_libraries(list_entries PRIVATE host_win32 shell32)

set(e2e_build ${CMAKE_CURRENT_BINARY_DIR}/e2e-wine)
ExternalProject_Add(e2e_wine
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/e2e/wine
  BINARY_DIR ${e2e_build}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)
add_dependencies(e2e_wine varnock list_entries)

# Permission cases run as uid 65534 when the tests run as root; Wine wants a
# prefix of that user's own, made once before the shards.
string(MD5 build_key ${PROJECT_BINARY_DIR})
set(unprivileged_home /tmp/varnock-wine-65534-${build_key})
add_test(NAME e2e_wine_unprivileged_prefix
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/e2e/wine/unprivileged-prefix.sh create
          ${unprivileged_home} ${VARNOCK_WINEBOOT} ${VARNOCK_WINESERVER})
add_test(NAME e2e_wine_unprivileged_prefix_removal
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/e2e/wine/unprivileged-prefix.sh remove
          ${unprivileged_home})
set_tests_properties(e2e_wine_unprivileged_prefix PROPERTIES
  FIXTURES_SETUP wine_unprivileged TIMEOUT 120)
set_tests_properties(e2e_wine_unprivileged_prefix_removal PROPERTIES
  FIXTURES_CLEANUP wine_unprivileged)

# The Wine server of the uid 65534 prefix, as cmake/WindowsTesting.cmake
# starts the build's own (cmake/wine-session.sh tells why).
set(session ${PROJECT_SOURCE_DIR}/cmake/wine-session.sh)
add_test(NAME e2e_wine_unprivileged_session_start COMMAND sh ${session} start
         ${unprivileged_home}/prefix ${VARNOCK_WINE} ${VARNOCK_WINESERVER} ${unprivileged_home})
add_test(NAME e2e_wine_unprivileged_session_stop COMMAND sh ${session} stop
         ${unprivileged_home}/prefix ${VARNOCK_WINESERVER} ${unprivileged_home})
set_tests_properties(e2e_wine_unprivileged_session_start PROPERTIES
  FIXTURES_SETUP wine_unprivileged_session FIXTURES_REQUIRED wine_unprivileged TIMEOUT 120)
set_tests_properties(e2e_wine_unprivileged_session_stop PROPERTIES
  FIXTURES_CLEANUP wine_unprivileged_session FIXTURES_REQUIRED wine_unprivileged)

set(E2E_SHARDS 8)
math(EXPR last_shard "${E2E_SHARDS} - 1")
foreach(shard RANGE ${last_shard})
  add_test(NAME e2e_wine_shard_${shard} COMMAND ${e2e_build}/e2e_wine_test)
  set_tests_properties(e2e_wine_shard_${shard} PROPERTIES
    ENVIRONMENT
      "GTEST_TOTAL_SHARDS=${E2E_SHARDS};GTEST_SHARD_INDEX=${shard};VARNOCK_BINARY=$<TARGET_FILE:varnock>;VARNOCK_EMULATOR=${VARNOCK_WINE};VARNOCK_ENTRY_LISTER=$<TARGET_FILE:list_entries>;WINEPREFIX=${VARNOCK_WINE_PREFIX};WINEDEBUG=-all;LANG=C.UTF-8;LC_ALL=C.UTF-8;VARNOCK_UNPRIVILEGED_WINEPREFIX=${unprivileged_home}/prefix"
    FIXTURES_REQUIRED "wine_unprivileged;wine_unprivileged_session;wine_session"
    FAIL_REGULAR_EXPRESSION "${VARNOCK_NOTHING_RAN}"
    TIMEOUT 300)
endforeach()
