# Writes the chat page into a header as one text, so the program carries it
# and never loads a file or address at run time: page/index.html with its
# styles and the bundled script SCRIPT (see page.cmake).
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/page.cmake)
kestil_page_document("${CMAKE_CURRENT_LIST_DIR}/page" "${SCRIPT}" html)
string(FIND "${html}" ")KESTILPAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the page contains the raw string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from src/clientwindow/page/; do not edit.\n#pragma once\n#include <string_view>\nnamespace kestil::clientwindow {\ninline constexpr std::string_view kPageHTML = R\"KESTILPAGE(${html})KESTILPAGE\";\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
