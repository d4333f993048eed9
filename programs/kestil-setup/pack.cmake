# Builds the setup program: the client programs without their debug sections,
# the two text files, the application icon, the console's bash completion,
# and the stub with the archive attached.
# Inputs: OBJCOPY PACK STUB OUT STAGE DESKTOP WINDOW README NOTICES ICON COMPLETION
# (WINDOW may be empty while the window program is not part of the build).
file(MAKE_DIRECTORY ${STAGE})

# Copies `program` into the stage without its debug sections (`how` strips
# more: the stub needs no symbol table, and the Debian package's checks want
# the programs in /usr/bin stripped).
function(stage_stripped program)
  set(how --strip-debug)
  if(ARGC GREATER 1)
    set(how ${ARGV1})
  endif()
  get_filename_component(name "${program}" NAME)
  execute_process(COMMAND ${OBJCOPY} ${how} "${program}" "${STAGE}/${name}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy ${program} failed")
  endif()
endfunction()

set(files)
foreach(program IN ITEMS "${DESKTOP}" "${WINDOW}")
  if(NOT program STREQUAL "")
    stage_stripped("${program}")
    get_filename_component(name "${program}" NAME)
    list(APPEND files "${STAGE}/${name}")
  endif()
endforeach()
stage_stripped("${STUB}" --strip-all)
get_filename_component(stubName "${STUB}" NAME)
execute_process(COMMAND ${PACK} --stub ${STAGE}/${stubName} --out ${OUT} ${files} ${README} ${NOTICES} ${ICON} ${COMPLETION} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kestil-setup-pack failed")
endif()
