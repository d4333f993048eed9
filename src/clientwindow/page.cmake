# The chat page: its modules and styles, named one by one, and how they become
# the one self-contained document the window shows.
#
# page/main.js imports the modules, which import one another; esbuild, pinned
# by page/package-lock.json and installed by scripts/install-deps, bundles them
# into one script that runs in place (an IIFE), so the page keeps a plain
# inline <script> and the content policy of page/index.html needs no change.
# The document is index.html with its two slots filled: "/* page styles */"
# with the styles in the order named here and "/* page script */" with the
# bundle.
#
# Included by CMakeLists.txt, bundle_page.cmake and embed_page.cmake. As a
# script it makes the document for the page tests, bundling ENTRY (the tests
# name one that imports main.js and hands them the modules) from PAGE_DIR
# (page/ unless given, so the tests can try a broken copy):
#   cmake -DESBUILD=... -DENTRY=... -DOUT=page.html [-DPAGE_DIR=...] -P page.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

set(KESTIL_PAGE_MODULES
  main.js
  words.js
  core.js
  estimate.js
  request.js
  paths.js
  rows.js
  progress.js
  chat.js
  dialogs.js
  confirm.js
  reach.js
  help.js
  unfinished.js
  composer.js
  update.js
  tasks.js
  sharing.js
  start.js
)
set(KESTIL_PAGE_STYLES page.css sharing.css)

# The bundle runs strict: index.html says "use strict" before the slot.
set(KESTIL_PAGE_BUNDLE_OPTIONS --bundle --format=iife --charset=utf8 --log-level=warning)

# The page names the kinds of event through the module it imports as
# "generated/kinds.js", which every bundle makes afresh from the engine's one
# list of kinds, so the page and the host cannot spell a kind differently.
get_filename_component(KESTIL_EVENT_KINDS "${CMAKE_CURRENT_LIST_DIR}/../client/core/event_kinds.def" ABSOLUTE)
set(KESTIL_PAGE_KINDS_IMPORT generated/kinds.js)

# Writes the module of kinds to out: each kind's spelling under its name in
# camel case ("open-download" as openDownload).
function(kestil_page_kinds out)
  file(STRINGS "${KESTIL_EVENT_KINDS}" lines REGEX "^KESTIL_EVENT_KIND")
  set(js "// Made from src/client/core/event_kinds.def by src/clientwindow/page.cmake.\n")
  string(APPEND js "export const Kind = Object.freeze({\n")
  set(first TRUE)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^KESTIL_EVENT_KIND\\([A-Za-z]+, \"([a-z]+(-[a-z]+)*)\"\\)$")
      message(FATAL_ERROR "event_kinds.def: not a kind line: ${line}")
    endif()
    set(spelling "${CMAKE_MATCH_1}")
    string(REPLACE "-" ";" words "${spelling}")
    set(name "")
    foreach(word IN LISTS words)
      if(NOT name STREQUAL "")
        string(SUBSTRING "${word}" 0 1 head)
        string(SUBSTRING "${word}" 1 -1 tail)
        string(TOUPPER "${head}" head)
        set(word "${head}${tail}")
      endif()
      string(APPEND name "${word}")
    endforeach()
    if(NOT first)
      string(APPEND js ",\n")
    endif()
    set(first FALSE)
    string(APPEND js "  ${name}: \"${spelling}\"")
  endforeach()
  if(first)
    message(FATAL_ERROR "event_kinds.def lists no kind")
  endif()
  string(APPEND js "\n});\n")
  file(WRITE "${out}" "${js}")
endfunction()

# Bundles entry into out. Every module of the page folder that the bundle
# reads must be named in KESTIL_PAGE_MODULES and every one named must be read,
# so the build's dependencies cannot miss a module nor keep a stale one.
function(kestil_bundle_page esbuild page_dir entry out)
  get_filename_component(entry "${entry}" ABSOLUTE BASE_DIR "${page_dir}")
  get_filename_component(kinds "${out}.kinds.js" ABSOLUTE)
  kestil_page_kinds("${kinds}")
  execute_process(
    COMMAND "${esbuild}" "${entry}" ${KESTIL_PAGE_BUNDLE_OPTIONS} "--alias:${KESTIL_PAGE_KINDS_IMPORT}=${kinds}"
            "--outfile=${out}" "--metafile=${out}.meta.json"
    WORKING_DIRECTORY "${page_dir}"
    RESULT_VARIABLE failed)
  file(REMOVE "${kinds}")
  if(failed)
    message(FATAL_ERROR "esbuild could not bundle the page (${failed})")
  endif()
  file(READ "${out}.meta.json" meta)
  file(REMOVE "${out}.meta.json")
  string(JSON count LENGTH "${meta}" inputs)
  set(read "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON name MEMBER "${meta}" inputs ${i})
      # Inputs are named relative to the page folder; the tests' entry and
      # the module of kinds lie outside it.
      if(name MATCHES "^\\.\\./")
        continue()
      endif()
      if(NOT name IN_LIST KESTIL_PAGE_MODULES)
        message(FATAL_ERROR "page/${name} is bundled but not named in KESTIL_PAGE_MODULES (src/clientwindow/page.cmake)")
      endif()
      list(APPEND read "${name}")
    endforeach()
  endif()
  foreach(name IN LISTS KESTIL_PAGE_MODULES)
    if(NOT name IN_LIST read)
      message(FATAL_ERROR "page/${name} is named in KESTIL_PAGE_MODULES but no module imports it")
    endif()
  endforeach()
endfunction()

# The document with the styles and the script file put in their slots.
function(kestil_page_document page_dir script_file out_var)
  file(READ "${page_dir}/index.html" html)
  file(READ "${script_file}" script)
  string(TOLOWER "${script}" lower)
  foreach(bad "</script" "<!--")
    string(FIND "${lower}" "${bad}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "the page's script contains \"${bad}\", which would end or bend the inline <script>")
    endif()
  endforeach()
  set(styles "")
  foreach(name IN LISTS KESTIL_PAGE_STYLES)
    file(READ "${page_dir}/${name}" part)
    string(REGEX REPLACE "\n$" "" part "${part}")
    if(styles STREQUAL "")
      set(styles "${part}")
    else()
      string(APPEND styles "\n${part}")
    endif()
  endforeach()
  string(REGEX REPLACE "\n$" "" script "${script}")
  foreach(slot "/* page styles */" "/* page script */")
    string(FIND "${html}" "${slot}" first)
    string(FIND "${html}" "${slot}" last REVERSE)
    if(first EQUAL -1 OR NOT first EQUAL last)
      message(FATAL_ERROR "page/index.html must hold \"${slot}\" exactly once")
    endif()
  endforeach()
  string(REPLACE "/* page styles */" "${styles}" html "${html}")
  string(REPLACE "/* page script */" "${script}" html "${html}")
  set(${out_var} "${html}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED OUT)
  set(page_dir "${CMAKE_CURRENT_LIST_DIR}/page")
  if(DEFINED PAGE_DIR)
    set(page_dir "${PAGE_DIR}")
  endif()
  kestil_bundle_page("${ESBUILD}" "${page_dir}" "${ENTRY}" "${OUT}.js")
  kestil_page_document("${page_dir}" "${OUT}.js" html)
  file(REMOVE "${OUT}.js")
  file(WRITE "${OUT}" "${html}")
endif()
