# Compares the floating-point arithmetic of a kernel object built for a target nothing here runs
# with the same kernel as built for Linux, where the tests run it and pin its outputs' hashes.
#
#   cmake -DOBJDUMP=<llvm-objdump> -DOBJECT=<kernel object> -DREFERENCE=<Linux kernel object>
#         [-DREQUIRE_REFERENCE=ON] -P check_kernel_isa.cmake
#
# The outputs are the same to the bit wherever the kernel makes the same separately rounded
# operations, in the same precision, on the same values in the same order. The order and the
# values cannot be read from a disassembly, and the compilers (clang here, GCC on Linux) choose
# different registers, shuffles, compares and vector widths for the same source. What can be read,
# and must agree, is which rounding operations appear: every instruction that rounds is mapped to
# its operation and precision (fadd on s or v.4s registers, addps, addss and vaddps are all "add
# f32"), ignoring width and encoding, and the two sets must be equal. A fused multiply-add (which
# rounds once where the source rounds twice) or a reciprocal or square-root estimate (which is not
# correctly rounded) fails the check outright, as does an operation in another precision or one
# the Linux build does not make. Without the Linux object (its preset not built yet) the check is
# skipped, unless REQUIRE_REFERENCE is set, as in CI.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/check_support.cmake)
gridmesh_require(OBJDUMP OBJECT REFERENCE)

# Sets `out` to the operation classes of the rounding instructions in `object`, and `bad` to the
# fused or estimate instructions found there.
function(gridmesh_rounding_operations object out bad)
  gridmesh_run(dump ${OBJDUMP} -d --no-show-raw-insn ${object})
  string(REGEX MATCH "file format ([^\n]+)" format "${dump}")
  set(format "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "\n *[0-9a-f]+: *\t[a-z0-9.]+[^\n]*" lines "${dump}")
  set(classes "")
  set(forbidden "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n *[0-9a-f]+: *\t" "" line "${line}")
    string(REGEX MATCH "^([a-z0-9.]+)\t?(.*)$" _ "${line}")
    set(op "${CMAKE_MATCH_1}")
    set(operands "${CMAKE_MATCH_2}")
    set(class "")
    if(format MATCHES "arm64|aarch64")
      # The Mach-O disassembly spells the arrangement in the mnemonic (fadd.2s v0, v1, v2).
      if(op MATCHES "^([a-z0-9]+)\\.([0-9]*[a-z])$")
        set(op "${CMAKE_MATCH_1}")
        set(operands "v0.${CMAKE_MATCH_2}, v1.${CMAKE_MATCH_2}")
      endif()
      if(op MATCHES "^(fmla|fmls|fmadd|fmsub|fnmadd|fnmsub|frecpe|frecps|frsqrte|frsqrts|frecpx)$")
        list(APPEND forbidden "${op}")
        continue()
      elseif(op MATCHES "^(fadd|faddp|fsub|fmul|fnmul|fdiv|fsqrt|fabd|fmax|fmin|fmaxnm|fminnm)$")
        set(class "${op}")
        string(REGEX MATCH "^[a-z]+[0-9]+(\\.[0-9]*[a-z])?" register "${operands}")
      elseif(op MATCHES "^(scvtf|ucvtf)$")
        set(class "int-to-float")
        string(REGEX MATCH "^[a-z]+[0-9]+(\\.[0-9]*[a-z])?" register "${operands}")
      elseif(op MATCHES "^fcvt[amnpz][su]$")
        set(class "float-to-int")
        string(REGEX REPLACE "^[^,]*, *" "" source "${operands}")
        string(REGEX MATCH "^[a-z]+[0-9]+(\\.[0-9]*[a-z])?" register "${source}")
      elseif(op MATCHES "^(fcvt|fcvtn|fcvtl|frint[a-z]*)$")
        set(class "${op}")
        string(REGEX MATCH "^[a-z]+[0-9]+(\\.[0-9]*[a-z])?" register "${operands}")
      else()
        continue()
      endif()
      if(register MATCHES "^s|s$")
        set(precision f32)
      elseif(register MATCHES "^d|d$")
        set(precision f64)
      elseif(register MATCHES "^h|h$")
        set(precision f16)
      else()
        set(precision "?")
      endif()
      string(REGEX REPLACE "^faddp$" "fadd" class "${class}")
      string(REGEX REPLACE "^fnmul$" "fmul" class "${class}")
      string(REGEX REPLACE "^f" "" class "${class}")
      list(APPEND classes "${class} ${precision}")
    else()
      # x86-64: the VEX forms are the same operations.
      if(op MATCHES "^v?(fmadd|fmsub|fnmadd|fnmsub|vfmadd|vfmsub|vfnmadd|vfnmsub)|^v?(rcp|rsqrt)(ps|ss)")
        list(APPEND forbidden "${op}")
        continue()
      endif()
      string(REGEX REPLACE "^v" "" base "${op}")
      if(base MATCHES "^(add|sub|mul|div|sqrt|min|max|hadd|hsub|addsub|dp|round)(ps|ss|pd|sd)$")
        set(operation "${CMAKE_MATCH_1}")
        if(CMAKE_MATCH_2 MATCHES "s$")
          set(precision f32)
        else()
          set(precision f64)
        endif()
        string(REGEX REPLACE "^h" "" operation "${operation}")
        list(APPEND classes "${operation} ${precision}")
      elseif(base MATCHES "^cvt(dq2ps|si2ss|si2ssl|si2ssq|pi2ps)$")
        list(APPEND classes "int-to-float f32")
      elseif(base MATCHES "^cvt(dq2pd|si2sd|si2sdl|si2sdq|pi2pd)$")
        list(APPEND classes "int-to-float f64")
      elseif(base MATCHES "^cvtt?(ps2dq|ss2si|ps2pi)")
        list(APPEND classes "float-to-int f32")
      elseif(base MATCHES "^cvtt?(pd2dq|sd2si|pd2pi)")
        list(APPEND classes "float-to-int f64")
      elseif(base MATCHES "^cvt(sd2ss|pd2ps)")
        list(APPEND classes "narrow f64")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES classes)
  list(SORT classes)
  list(REMOVE_DUPLICATES forbidden)
  set(${out} "${classes}" PARENT_SCOPE)
  set(${bad} "${forbidden}" PARENT_SCOPE)
endfunction()

gridmesh_rounding_operations(${OBJECT} target_classes target_forbidden)
set(failures "")
if(target_forbidden)
  list(JOIN target_forbidden ", " names)
  string(APPEND failures "\n  fused or estimated operations: ${names} (the Linux build rounds "
         "every operation on its own; is -ffp-contract=off set?)")
endif()

if(NOT EXISTS ${REFERENCE})
  if(REQUIRE_REFERENCE)
    string(APPEND failures "\n  no Linux kernel object ${REFERENCE} to compare with: build "
           "its preset first (cmake --workflow --preset default, or aarch64)")
  elseif(NOT failures)
    message("SKIPPED: no Linux kernel object ${REFERENCE}; build its preset to compare "
            "(cmake --workflow --preset default, or aarch64)")
    return()
  endif()
else()
  gridmesh_rounding_operations(${REFERENCE} reference_classes reference_forbidden)
  if(NOT target_classes STREQUAL reference_classes)
    set(only_target "${target_classes}")
    list(REMOVE_ITEM only_target ${reference_classes})
    set(only_reference "${reference_classes}")
    list(REMOVE_ITEM only_reference ${target_classes})
    list(JOIN only_target ", " only_target)
    list(JOIN only_reference ", " only_reference)
    string(APPEND failures "\n  rounding operations differ from the Linux build's: only here "
           "[${only_target}], only there [${only_reference}]")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${OBJECT}:${failures}")
endif()
list(JOIN target_classes ", " classes)
message(STATUS "${OBJECT}: rounding operations [${classes}], as in ${REFERENCE}")
