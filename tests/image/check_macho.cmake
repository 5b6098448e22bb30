# Reads libgridmesh.dylib for macOS (arm64 or x86-64), which nothing here can run, and checks
# what dyld and an unwinder would find in it:
#   - exactly the five exports, by the header's names with Mach-O's leading underscore;
#   - no dependent library and no undefined symbol (it imports nothing), no initialiser or
#     terminator (__mod_init_func, __init_offsets, __mod_term_func, LC_ROUTINES) and no
#     thread-local data: loading runs none of its code;
#   - compact unwind for every function, none of it "none" and none deferring to DWARF
#     (ld64.lld 14 links no DWARF unwind entries); on arm64 the abort trampoline has an entry
#     of its own, which says that it saves d8-d15.
#
#   cmake -DOBJDUMP=<llvm-objdump> -DNM=<llvm-nm> -DDYLIB=<libgridmesh.dylib> -DEXPORTS=<names>
#         -P check_macho.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/check_support.cmake)
gridmesh_require(OBJDUMP NM DYLIB EXPORTS)

set(failures "")

# Exports: the lines "0x... _name" of the exports trie.
gridmesh_run(trie ${OBJDUMP} --macho --exports-trie ${DYLIB})
string(REGEX MATCHALL "\n0x[0-9A-Fa-f]+ +[^\n]+" lines "${trie}")
set(exports "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\n0x[0-9A-Fa-f]+ +" "" name "${line}")
  list(APPEND exports "${name}")
endforeach()
list(SORT exports)
set(expected "")
foreach(name IN LISTS EXPORTS)
  list(APPEND expected "_${name}")
endforeach()
list(SORT expected)
if(NOT exports STREQUAL expected)
  list(JOIN exports ", " have)
  list(JOIN expected ", " want)
  string(APPEND failures "\n  exports are [${have}], expected exactly [${want}]")
endif()

# Dependent libraries, start-up routines and sections that hold initialisers or thread data.
gridmesh_run(headers ${OBJDUMP} --macho --private-headers ${DYLIB})
string(REGEX MATCHALL "cmd LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB\n[^\n]*\n *name [^\n]+"
       dylibs "${headers}")
foreach(dylib IN LISTS dylibs)
  string(REGEX REPLACE ".*name ([^ ]+).*" "\\1" name "${dylib}")
  string(APPEND failures "\n  depends on ${name}: the library must import nothing")
endforeach()
if(headers MATCHES "cmd LC_ROUTINES")
  string(APPEND failures "\n  has an LC_ROUTINES start-up routine: loading would run code")
endif()
string(REGEX MATCHALL "sectname (__mod_init_func|__init_offsets|__mod_term_func|__thread_vars|__thread_data|__thread_bss)\n[^\n]*\n[^\n]*\n *size 0x[0-9a-f]+"
       sections "${headers}")
foreach(section IN LISTS sections)
  string(REGEX MATCH "sectname ([a-z_]+).*size (0x[0-9a-f]+)" _ "${section}")
  if(NOT CMAKE_MATCH_2 MATCHES "^0x0+$")
    string(APPEND failures "\n  has a non-empty ${CMAKE_MATCH_1}: no static constructors, "
           "destructors or thread_local in the library")
  endif()
endforeach()
gridmesh_run(undefined ${NM} -u ${DYLIB})
string(REGEX MATCHALL "[^ \n]+\n" names "${undefined}")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  string(APPEND failures "\n  imports ${name}")
endforeach()

# Functions: every symbol in (__TEXT,__text), locals too.
gridmesh_run(symbols ${NM} -m --defined-only ${DYLIB})
string(REGEX MATCHALL "[0-9a-f]+ \\(__TEXT,__text\\) [^\n]+" text_symbols "${symbols}")
set(functions "")
set(trampoline "")
foreach(symbol IN LISTS text_symbols)
  string(REGEX MATCH "^([0-9a-f]+) .* ([^ ]+)$" _ "${symbol}")
  math(EXPR address "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
  list(APPEND functions ${address})
  set(name_${address} "${CMAKE_MATCH_2}")
  if(CMAKE_MATCH_2 STREQUAL "_GridMeshAbortWithVectorState")
    set(trampoline ${address})
  endif()
endforeach()
list(REMOVE_DUPLICATES functions)

# Unwind entries: "function offset=0x..., encoding[i]=0x..." (or "encoding=0x...").
gridmesh_run(unwind ${OBJDUMP} --macho --unwind-info ${DYLIB})
string(REGEX MATCHALL "function offset=0x[0-9a-f]+, encoding(\\[[0-9]+\\])?=0x[0-9a-f]+"
       entries "${unwind}")
gridmesh_run(format ${OBJDUMP} -a ${DYLIB})
if(format MATCHES "arm64")
  set(dwarf_mode 3)
else()
  set(dwarf_mode 4)
endif()
# The unwinder takes the last entry at or below an address, and the linker folds a run of
# functions with the same encoding into the entry of the first: every function's covering entry
# must hold a compact encoding.
set(offsets "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "offset=(0x[0-9a-f]+), .*=(0x[0-9a-f]+)$" _ "${entry}")
  math(EXPR address "${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
  if(DEFINED encoding_${address})
    string(APPEND failures "\n  two unwind entries at ${address}")
  endif()
  set(encoding_${address} ${CMAKE_MATCH_2})
  list(APPEND offsets ${address})
endforeach()
set(count 0)
foreach(address IN LISTS functions)
  set(cover "")
  foreach(offset IN LISTS offsets)
    if(offset LESS_EQUAL address)
      set(cover ${offset})
    endif()
  endforeach()
  if(cover STREQUAL "")
    string(APPEND failures "\n  no unwind entry covers ${name_${address}} at ${address}")
    continue()
  endif()
  set(encoding_of_${address} ${encoding_${cover}})
  math(EXPR mode "(${encoding_${cover}} >> 24) & 0xF")
  if(encoding_${cover} MATCHES "^0x0+$")
    string(APPEND failures "\n  the unwind entry of ${name_${address}} says it has none")
  elseif(mode EQUAL dwarf_mode)
    string(APPEND failures "\n  ${name_${address}} needs a DWARF unwind entry, which ld64.lld "
           "14 does not link: give it a compact one (a frame record first)")
  else()
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(trampoline STREQUAL "")
  string(APPEND failures "\n  no _GridMeshAbortWithVectorState among the functions")
elseif(dwarf_mode EQUAL 3)
  # arm64: the one function that saves d8-d15 has an entry of its own, in frame mode
  # (0x04000000) with the pairs d8/d9 .. d14/d15 (0x100 .. 0x800). On x86-64 the trampoline saves
  # nothing, and its entry may be folded into the one before.
  if(NOT DEFINED encoding_${trampoline})
    set(encoding_${trampoline} 0)
  endif()
  math(EXPR saves "${encoding_${trampoline}} & 0x0F000F00")
  if(NOT saves EQUAL 0x04000F00)
    string(APPEND failures "\n  the abort trampoline has no unwind entry of its own that says "
           "it saves d8-d15 in a frame (${encoding_${trampoline}})")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${DYLIB}:${failures}")
endif()
list(JOIN exports ", " names)
message(STATUS "${DYLIB}: exports [${names}], no dependent library, imports or initialisers, "
               "compact unwind entries for all ${count} functions")
