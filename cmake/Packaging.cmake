# Installation in the usual Linux places and the Debian package.
#
#   cmake --install <build> [--prefix /usr/local]
#   cd <build> && cpack -G DEB
#
# The program goes to bin, the man page to share/man/man1 and the bash
# completion to share/bash-completion/completions, where bash-completion
# loads it the first time "varnock" is completed.

include(GNUInstallDirs)

# Who answers for the program: the package's maintainer and the licence's
# contact, the developers' mailing list under the name the licence gives
# them.
set(VARNOCK_CONTACT "The Varnock developers <varnock-devel@lists.varnock.org>")

set(VARNOCK_MAN_PAGE ${PROJECT_SOURCE_DIR}/doc/varnock.1)
set(VARNOCK_COMPLETION ${PROJECT_SOURCE_DIR}/completion/varnock)

install(TARGETS varnock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages are installed compressed on Debian; -n keeps the name and time
# out of the archive, so the package is the same on every build.
find_program(VARNOCK_GZIP gzip)
if(VARNOCK_GZIP)
  set(compressed_page ${PROJECT_BINARY_DIR}/doc/varnock.1.gz)
  add_custom_command(
    OUTPUT ${compressed_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${CMAKE_COMMAND} -E copy ${VARNOCK_MAN_PAGE} ${PROJECT_BINARY_DIR}/doc/varnock.1
    COMMAND ${VARNOCK_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/doc/varnock.1
    DEPENDS ${VARNOCK_MAN_PAGE}
    COMMENT "Compressing the man page"
    VERBATIM)
  add_custom_target(varnock_man_page ALL DEPENDS ${compressed_page})
  install(FILES ${compressed_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${VARNOCK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(FILES ${VARNOCK_COMPLETION}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The licence travels with the program as share/doc/varnock/copyright, in
# Debian's machine-readable form, made from LICENSE so that the two cannot
# differ. Debian calls the MIT licence "Expat"; in a field's text every line
# is indented by one space and an empty line is written " .".
set(VARNOCK_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VARNOCK_LICENSE})
file(READ ${VARNOCK_LICENSE} license_text)
if(NOT license_text MATCHES "Copyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE holds no line \"Copyright (c) ...\"")
endif()
set(license_holders ${CMAKE_MATCH_1})
string(FIND "${license_text}" "Permission is hereby granted" license_start)
if(license_start EQUAL -1)
  message(FATAL_ERROR "LICENSE does not hold the MIT permission text")
endif()
string(SUBSTRING "${license_text}" ${license_start} -1 license_terms)
string(STRIP "${license_terms}" license_terms)
string(REPLACE "\n\n" "\n.\n" license_terms "${license_terms}")
string(REPLACE "\n" "\n " license_terms "${license_terms}")
set(VARNOCK_COPYRIGHT ${PROJECT_BINARY_DIR}/doc/copyright)
file(CONFIGURE OUTPUT ${VARNOCK_COPYRIGHT} @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: varnock
Upstream-Contact: ${VARNOCK_CONTACT}

Files: *
Copyright: ${license_holders}
License: Expat

License: Expat
 ${license_terms}
")
install(FILES ${VARNOCK_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(BUILD_TESTING)
  # The man page must render without a single warning; groff prints its
  # warnings on the standard error and nothing else with -z, so any output
  # at all fails the test. The second run renders it as man does on an
  # 80-column terminal, where lines that cannot be broken would show.
  find_program(VARNOCK_GROFF groff)
  if(VARNOCK_GROFF)
    add_test(NAME man_page_lint COMMAND ${VARNOCK_GROFF} -man -ww -z ${VARNOCK_MAN_PAGE})
    add_test(NAME man_page_lint_terminal
             COMMAND ${VARNOCK_GROFF} -man -ww -z -Tutf8 -rLL=78n ${VARNOCK_MAN_PAGE})
    set_tests_properties(man_page_lint man_page_lint_terminal
                         PROPERTIES FAIL_REGULAR_EXPRESSION ".")
  else()
    add_test(NAME man_page_lint
             COMMAND sh -c "echo 'groff is not installed (Debian package groff-base)'; exit 77")
    set_tests_properties(man_page_lint PROPERTIES SKIP_RETURN_CODE 77)
  endif()

  # The completion once with bash-completion loaded (as on a Debian desktop)
  # and once in a bare bash, where it must get by without its helpers.
  find_program(VARNOCK_BASH bash)
  if(VARNOCK_BASH)
    set(completion_test ${PROJECT_SOURCE_DIR}/tests/packaging/completion_test.sh)
    add_test(NAME completion COMMAND ${VARNOCK_BASH} ${completion_test} ${VARNOCK_COMPLETION})
    add_test(NAME completion_plain
             COMMAND ${VARNOCK_BASH} ${completion_test} ${VARNOCK_COMPLETION} plain)
  endif()
endif()

# The Debian package: cpack -G DEB in the build directory.
set(CPACK_PACKAGE_NAME varnock)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Varnock developers")
set(CPACK_PACKAGE_CONTACT ${VARNOCK_CONTACT})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VARNOCK_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "byte-density scanner for packed and encrypted files")
# One text, wrapped as Debian wants its extended description.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Varnock measures how evenly the 256 byte values are spread over the\n"
  "content of files and lists the files of a directory tree by ascending\n"
  "density, so that packed, compressed and encrypted files come first.\n"
  "It offers two measures (mean absolute and mean squared deviation from\n"
  "an even spread), selection by file extension and by the executable MZ\n"
  "signature, density limits, and a bare output form for other tools.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(BUILD_TESTING)
  add_test(NAME package_maintainer
           COMMAND ${CMAKE_COMMAND} -DCONFIG=${PROJECT_BINARY_DIR}/CPackConfig.cmake
                   -P ${PROJECT_SOURCE_DIR}/tests/packaging/maintainer_test.cmake)
endif()
