# The Windows archive: cpack in the build directory makes
# varnock-VERSION-win64.zip holding varnock.exe, README.txt (a short text for
# the Windows user, with the CR LF line ends of Windows) and LICENSE.

install(TARGETS varnock RUNTIME DESTINATION .)

# doc/README-windows.txt is kept with LF line ends like every other source;
# the archive's copy gets CR LF.
set(VARNOCK_WINDOWS_README ${PROJECT_BINARY_DIR}/README.txt)
configure_file(${PROJECT_SOURCE_DIR}/doc/README-windows.txt ${VARNOCK_WINDOWS_README}
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${VARNOCK_WINDOWS_README} ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME varnock)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Varnock developers")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(BUILD_TESTING)
  # The text in the archive: CR LF after every line, and every option of the
  # help screen explained in it.
  add_test(NAME windows_readme
           COMMAND ${CMAKE_COMMAND} -DTEXT=${VARNOCK_WINDOWS_README}
                   -P ${PROJECT_SOURCE_DIR}/tests/packaging/windows_readme_test.cmake)
endif()
