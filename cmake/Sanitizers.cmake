# Sanitizer and fuzzing builds (the asan, tsan and fuzz presets).
#
#   GRIDMESH_SANITIZE  ""         a normal build
#                      "address"  AddressSanitizer + UndefinedBehaviorSanitizer, every
#                                 report fatal (LeakSanitizer comes with it)
#                      "thread"   ThreadSanitizer
#   GRIDMESH_FUZZ      ON         coverage instrumentation for libFuzzer on all code,
#                                 and the fuzzer target in fuzz/ (clang only)
#
# The flags go on every target, the library's objects included, so that each
# access the library makes is checked. Included before the library's targets.

set(GRIDMESH_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address or thread")
set_property(CACHE GRIDMESH_SANITIZE PROPERTY STRINGS "" address thread)
option(GRIDMESH_FUZZ "Build the libFuzzer target (needs clang)" OFF)

set(_gridmesh_sanitizer_flags "")
if(GRIDMESH_SANITIZE STREQUAL "address")
  # Float division by zero is defined behaviour for the job (a zero scale
  # gives NaN normals), and neither compiler puts it in "undefined".
  list(APPEND _gridmesh_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(GRIDMESH_SANITIZE STREQUAL "thread")
  list(APPEND _gridmesh_sanitizer_flags -fsanitize=thread)
elseif(NOT GRIDMESH_SANITIZE STREQUAL "")
  message(FATAL_ERROR "GRIDMESH_SANITIZE is '${GRIDMESH_SANITIZE}'; use address, thread or leave "
                      "it empty.")
endif()

if(GRIDMESH_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "GRIDMESH_FUZZ needs clang (libFuzzer); configure with the fuzz preset or "
                        "CC=clang CXX=clang++.")
  endif()
  list(APPEND _gridmesh_sanitizer_flags -fsanitize=fuzzer-no-link)
endif()

if(_gridmesh_sanitizer_flags)
  list(APPEND _gridmesh_sanitizer_flags -fno-omit-frame-pointer -g)
  # GCC moves the cold half of an instrumented function into a symbol named
  # after it plus ".cold", which the assembler cannot parse when the name is
  # a quoted one like the job entry's "7d41...". Keep functions whole.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fno-reorder-blocks-and-partition)
  endif()
  add_compile_options(${_gridmesh_sanitizer_flags})
  add_link_options(${_gridmesh_sanitizer_flags})

  # The plug-in is normally linked without start files and with every symbol
  # resolved inside it. Instrumented, it calls into the sanitizer runtime
  # (which clang links into the executable only) and runs the sanitizer's
  # module constructors, so those two options go in these builds.
  #
  # An instrumented static library needs the sanitizer runtime wherever it
  # is linked, so the installed runtime library carries the flags to its
  # consumers.
  function(_gridmesh_sanitized_link)
    if(TARGET gridmesh)
      get_target_property(_options gridmesh LINK_OPTIONS)
      if(_options)
        list(REMOVE_ITEM _options -nostartfiles -Wl,--no-undefined)
        set_property(TARGET gridmesh PROPERTY LINK_OPTIONS ${_options})
      endif()
    endif()
    if(TARGET gridmesh_runtime)
      set_property(TARGET gridmesh_runtime APPEND PROPERTY INTERFACE_LINK_OPTIONS
                   ${_gridmesh_sanitizer_flags})
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _gridmesh_sanitized_link)
endif()
