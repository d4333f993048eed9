# Bundles the chat page's modules into one script (see page.cmake):
#   cmake -DESBUILD=... -DOUT=page.js -P bundle_page.cmake
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/page.cmake)
kestil_bundle_page("${ESBUILD}" "${CMAKE_CURRENT_LIST_DIR}/page" main.js "${OUT}.tmp")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
