# The DLL's export list, written from the public header's names.
#
#   gridmesh_configure_export_list(<template> <output>)
#
# Reads every object-like GRIDMESH_* macro of include/gridmesh/gridmesh.h whose body is string
# literals and earlier such macros (#define GRIDMESH_EXPORT_SETUP_EXTRA "jobs.setup_extra",
# "jobs.initialize.statics." GRIDMESH_JOB_ID), joins the pieces as the compiler does, and fills
# each @NAME@ of the template with that text. So the export names are written once, in the
# header; a name the template uses that the header does not define stops the configure.
#
#   gridmesh_export_text(<macro> <variable>)
#
# Sets <variable> to the text of one such macro (GRIDMESH_JOB_ENTRY_NAME), for a build step that
# needs a name without the header.

# Sets _gridmesh_text_<macro> in the caller's scope for every text macro of the header.
macro(_gridmesh_read_header_texts header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  file(STRINGS ${header} _gridmesh_lines REGEX "^#define GRIDMESH_[A-Z0-9_]+ +[\"A-Z]")
  foreach(line IN LISTS _gridmesh_lines)
    if(NOT line MATCHES "^#define (GRIDMESH_[A-Z0-9_]+) +(.*)$")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    string(REGEX MATCHALL "\"[^\"]*\"|[^ \t\"]+" tokens "${CMAKE_MATCH_2}")
    set(text "")
    set(is_text TRUE)
    foreach(token IN LISTS tokens)
      if(token MATCHES "^\"(.*)\"$")
        string(APPEND text "${CMAKE_MATCH_1}")
      elseif(DEFINED _gridmesh_text_${token})
        string(APPEND text "${_gridmesh_text_${token}}")
      else()
        set(is_text FALSE)
        break()
      endif()
    endforeach()
    if(is_text)
      set(_gridmesh_text_${name} "${text}")
    endif()
  endforeach()
endmacro()

function(gridmesh_export_text macro_name variable)
  set(header ${PROJECT_SOURCE_DIR}/include/gridmesh/gridmesh.h)
  _gridmesh_read_header_texts(${header})
  if(NOT DEFINED _gridmesh_text_${macro_name} OR "${_gridmesh_text_${macro_name}}" STREQUAL "")
    message(FATAL_ERROR "gridmesh: ${header} defines no text macro ${macro_name}. Define it "
                        "there as string literals.")
  endif()
  set(${variable} "${_gridmesh_text_${macro_name}}" PARENT_SCOPE)
endfunction()

function(gridmesh_configure_export_list template output)
  set(header ${PROJECT_SOURCE_DIR}/include/gridmesh/gridmesh.h)
  _gridmesh_read_header_texts(${header})
  file(READ ${template} body)
  string(REGEX MATCHALL "@[A-Za-z0-9_]+@" uses "${body}")
  list(REMOVE_DUPLICATES uses)
  foreach(use IN LISTS uses)
    string(REGEX REPLACE "^@(.*)@$" "\\1" name "${use}")
    if(NOT DEFINED _gridmesh_text_${name} OR "${_gridmesh_text_${name}}" STREQUAL "")
      message(FATAL_ERROR "gridmesh: ${template} uses @${name}@, but ${header} defines no "
                          "text macro ${name}. Define it there as string literals.")
    endif()
    set(${name} "${_gridmesh_text_${name}}")
  endforeach()
  configure_file(${template} ${output} @ONLY)
endfunction()
