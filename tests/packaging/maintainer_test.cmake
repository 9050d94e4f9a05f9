# cmake -DCONFIG=<build>/CPackConfig.cmake -P maintainer_test.cmake: the
# Debian package's Maintainer field names whoever answers for the program as
# "Name <address>", at a domain that can receive mail: not one of the names
# kept for documentation and tests (example.*, .example, .invalid, .test,
# .localhost), nor an address that takes no answers.
include(${CONFIG})
set(maintainer "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
if(NOT maintainer MATCHES "^([^<>@]*[^<>@ ]) <([^<>@ ]+)@([^<>@ ]+\\.[a-z]+)>$")
  message(FATAL_ERROR "the maintainer is '${maintainer}', not 'Name <address>'")
endif()
set(name "${CMAKE_MATCH_1}")
set(local "${CMAKE_MATCH_2}")
string(TOLOWER "${CMAKE_MATCH_3}" domain)
if(domain MATCHES "(^|\\.)(example\\.(com|net|org)|example|invalid|test|localhost|local)$")
  message(FATAL_ERROR "the maintainer's domain '${domain}' is kept for examples and tests")
endif()
string(TOLOWER "${local}.${domain}" whole)
if(whole MATCHES "no-?reply")
  message(FATAL_ERROR "the maintainer's address '${local}@${domain}' takes no answers")
endif()
if(NOT "${CPACK_PACKAGE_CONTACT}" STREQUAL maintainer)
  message(FATAL_ERROR "the package's contact '${CPACK_PACKAGE_CONTACT}' is not its maintainer")
endif()
message(STATUS "Maintainer: ${maintainer}")
