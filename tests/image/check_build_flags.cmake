# Checks that every C++ source of the plug-in is compiled with the options that keep its outputs
# the same to the bit and its image free of imports and runtime support, as on the targets whose
# tests run: each operation rounded on its own (-ffp-contract=off, no fast-math), no exceptions,
# RTTI or guarded statics, unwind tables, hidden symbols; and with none that would undo them.
#
#   cmake -DCOMMANDS=<compile_commands.json> -DOBJECT_DIR=<the plug-in's object folder, as the
#         commands name it: CMakeFiles/gridmesh.dir>
#         -P check_build_flags.cmake
cmake_minimum_required(VERSION 3.25)
set(required -ffp-contract=off -fno-fast-math -fno-math-errno -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -funwind-tables -fvisibility=hidden -fno-builtin)
set(forbidden -ffast-math -Ofast -ffp-contract=fast -ffp-contract=on -funsafe-math-optimizations
    -fassociative-math -freciprocal-math -mfma)

file(READ ${COMMANDS} json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(failures "")
set(checked 0)
foreach(i RANGE ${last})
  string(JSON file GET "${json}" ${i} file)
  string(JSON command GET "${json}" ${i} command)
  separate_arguments(arguments UNIX_COMMAND "${command}")
  list(FIND arguments -o at)
  math(EXPR at "${at} + 1")
  list(GET arguments ${at} output)
  if(NOT output MATCHES "^${OBJECT_DIR}/" OR NOT file MATCHES "\\.cpp$")
    continue()
  endif()
  foreach(flag IN LISTS required)
    if(NOT flag IN_LIST arguments)
      string(APPEND failures "\n  ${file}: compiled without ${flag}")
    endif()
  endforeach()
  foreach(flag IN LISTS forbidden)
    if(flag IN_LIST arguments)
      string(APPEND failures "\n  ${file}: compiled with ${flag}")
    endif()
  endforeach()
  math(EXPR checked "${checked} + 1")
endforeach()
if(checked EQUAL 0)
  string(APPEND failures "\n  no compile command writes into ${OBJECT_DIR}")
endif()
if(failures)
  message(FATAL_ERROR "${COMMANDS}:${failures}")
endif()
list(JOIN required " " flags)
message(STATUS "${checked} sources of the plug-in compiled with ${flags}")
