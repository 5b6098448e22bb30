# Checks the PE tables of gridmesh.dll (objdump -p): it exports exactly the
# five entry points, has no entry point of its own (loading runs none of its
# code), and imports no DLL beyond the system's (no MinGW runtime DLL).
#   cmake -DOBJDUMP=<objdump> -DDLL=<gridmesh.dll> -P check_pe_tables.cmake
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${result}): ${errors}")
endif()

set(expected_exports
    7d41b0e9a3c85f26e1d94b07c6a2f3e8
    jobs.initialize
    jobs.initialize.externals.7d41b0e9a3c85f26e1d94b07c6a2f3e8
    jobs.initialize.statics.7d41b0e9a3c85f26e1d94b07c6a2f3e8
    jobs.setup_extra)
set(system_dlls kernel32.dll msvcrt.dll)
set(failures "")

# Export names: the lines "[   n] name" after "[Ordinal/Name Pointer] Table".
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  list(APPEND failures "no export name table")
  set(exports "")
else()
  string(SUBSTRING "${dump}" ${start} -1 names)
  string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" lines "${names}")
  set(exports "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n\t\\[ *[0-9]+\\] " "" name "${line}")
    list(APPEND exports "${name}")
  endforeach()
endif()
list(SORT exports)
if(NOT exports STREQUAL expected_exports)
  list(APPEND failures "exports are [${exports}], expected exactly [${expected_exports}]")
endif()

string(REGEX MATCH "AddressOfEntryPoint[ \t]+([0-9a-fA-F]+)" entry "${dump}")
if(NOT CMAKE_MATCH_1 MATCHES "^0+$")
  list(APPEND failures "entry point at ${CMAKE_MATCH_1}, expected none (0): loading would run code")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${import}")
  string(TOLOWER "${dll}" dll_lower)
  if(NOT dll_lower IN_LIST system_dlls AND NOT dll_lower MATCHES "^api-ms-win-")
    list(APPEND failures "imports ${dll}, which is not a system DLL")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${DLL}:\n  ${text}")
endif()
list(LENGTH imports import_count)
message(STATUS "${DLL}: exports [${exports}], no entry point, ${import_count} DLL imports")
