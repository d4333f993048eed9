# Puts the chat page together from page/index.html and the style and script
# files it names: a line "@include NAME" becomes the whole of page/NAME. The
# result is the one self-contained document the window shows, with the content
# policy of index.html; the parts only exist so that each concern has its own
# file. Every file in page/ must be included exactly once, so a part that is
# added but never named cannot go unnoticed.
#
# Used by embed_page.cmake and, as a script, by the page tests:
#   cmake -DPAGE_DIR=src/clientwindow/page -DOUT=page.html -P assemble_page.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

function(kestil_assemble_page page_dir out_var)
  file(READ "${page_dir}/index.html" html)
  string(REGEX MATCHALL "(^|\n)@include [^\n]*" marks "${html}")
  set(seen "")
  foreach(mark IN LISTS marks)
    string(REGEX REPLACE "^\n?@include " "" name "${mark}")
    if(NOT name MATCHES "^[a-z0-9_-]+\\.(css|js)$")
      message(FATAL_ERROR "page/index.html: \"${name}\" is not a style or script file name")
    endif()
    if(NOT EXISTS "${page_dir}/${name}")
      message(FATAL_ERROR "page/index.html includes ${name}, which does not exist")
    endif()
    if(name IN_LIST seen)
      message(FATAL_ERROR "page/index.html includes ${name} twice")
    endif()
    list(APPEND seen "${name}")
    file(READ "${page_dir}/${name}" part)
    string(FIND "${part}" "@include " nested)
    if(NOT nested EQUAL -1)
      message(FATAL_ERROR "page/${name}: only index.html may include parts")
    endif()
    string(REGEX REPLACE "\n$" "" part "${part}")
    string(REPLACE "@include ${name}" "${part}" html "${html}")
  endforeach()
  file(GLOB present RELATIVE "${page_dir}" "${page_dir}/*")
  list(REMOVE_ITEM present index.html)
  foreach(name IN LISTS present)
    if(NOT name IN_LIST seen)
      message(FATAL_ERROR "page/${name} is not included by page/index.html")
    endif()
  endforeach()
  set(${out_var} "${html}" PARENT_SCOPE)
endfunction()

# The parts named by index.html, for the build's dependencies.
function(kestil_page_parts page_dir out_var)
  file(STRINGS "${page_dir}/index.html" lines REGEX "^@include ")
  list(TRANSFORM lines REPLACE "^@include " "${page_dir}/")
  set(${out_var} ${lines} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED PAGE_DIR)
  kestil_assemble_page("${PAGE_DIR}" html)
  file(WRITE "${OUT}" "${html}")
endif()
