# Makes the C++ header that holds the HTML report's page: page.html with
# page.css and page.js put in its place holders, cut in two where the run's
# data goes. Run as `cmake -DSOURCE_DIR=... -DOUTPUT=... -P EmbedPage.cmake`.
file(READ "${SOURCE_DIR}/page.html" html)
file(READ "${SOURCE_DIR}/page.css" css)
file(READ "${SOURCE_DIR}/page.js" js)
file(READ "${SOURCE_DIR}/changes.js" changes_js)

# The style and the script are inline: a closing tag inside them would end
# their element early, and an HTML comment opener would change how the
# browser reads the script.
string(TOLOWER "${css}" css_lower)
string(TOLOWER "${js}" js_lower)
string(TOLOWER "${changes_js}" changes_js_lower)
foreach(check "css_lower;</style" "js_lower;</script" "js_lower;<!--" "changes_js_lower;</script"
              "changes_js_lower;<!--")
  list(GET check 0 variable)
  list(GET check 1 text)
  string(FIND "${${variable}}" "${text}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "report/html: ${text} must not appear in the inline ${variable}")
  endif()
endforeach()

string(REPLACE "/*@PAGE_CSS@*/" "${css}" html "${html}")
string(REPLACE "/*@PAGE_JS@*/" "${js}" html "${html}")
string(FIND "${html}" "@PAGE_DATA@" data_at)
if(data_at EQUAL -1)
  message(FATAL_ERROR "report/html/page.html has no @PAGE_DATA@ place holder")
endif()
string(SUBSTRING "${html}" 0 ${data_at} head)
math(EXPR tail_at "${data_at} + 11")
string(SUBSTRING "${html}" ${tail_at} -1 tail)

set(delimiter "VARNOCK_PAGE")
string(FIND "${html}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "report/html: the page holds the literal's delimiter")
endif()

set(text "// Made by cmake/EmbedPage.cmake from report/html/: edit those files.\n")
string(APPEND text "#pragma once\n\n#include <string_view>\n\n")
string(APPEND text "// The page up to the run's data and from it on.\n")
string(APPEND text "inline constexpr std::string_view PAGE_HEAD = R\"${delimiter}(${head})${delimiter}\";\n")
string(APPEND text "inline constexpr std::string_view PAGE_TAIL = R\"${delimiter}(${tail})${delimiter}\";\n")
string(APPEND text "// The script of the changes since an earlier report, put between the data\n")
string(APPEND text "// and the page's script only when the page shows them.\n")
string(APPEND text "inline constexpr std::string_view PAGE_CHANGES_SCRIPT = R\"${delimiter}(</script>\n<script>\n${changes_js})${delimiter}\";\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
