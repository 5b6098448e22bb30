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
