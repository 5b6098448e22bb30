# What the image checks share.
#
# gridmesh_require(<variable>...): stops the check, naming the script, when one of the -D
# variables it needs is missing.
function(gridmesh_require)
  get_filename_component(script ${CMAKE_SCRIPT_MODE_FILE} NAME)
  foreach(variable IN LISTS ARGN)
    if(NOT DEFINED ${variable})
      message(FATAL_ERROR "${script}: set -D${variable}=...")
    endif()
  endforeach()
endfunction()

# gridmesh_run(<variable> <command>...): runs one of LLVM's readers and sets <variable> to what
# it printed; stops the check, with the command and its errors, when it fails.
function(gridmesh_run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${result}): ${errors}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()
