// AArch64 half of the frame chain.
//
// The AAPCS64 makes a callee preserve the low 64 bits of v8-v15 (d8-d15). The
// job entry copies v8-v15, as its caller left them, into the first eight
// 16-byte slots of the AbortFrame in its own stack storage (d8 in the low half
// of the slot at offset 16, and so on; the last two slots stay unwritten);
// the abort path loads them back from there before it enters the host's
// abort. Both functions carry CFI, because the host may unwind through them.

#include "gridmesh/gridmesh.h"

// On ELF the job entry's symbol is its export name (host/exports.h); the
// name starts with a digit, so the assembler needs it quoted.
#define JOB_ENTRY GRIDMESH_JOB_ENTRY_NAME

        .text

// void GridMeshJobEntry(void* record, void* additional, void* patchData,
//                       void* ranges, int32_t jobIndex)
//
// Stack: the frame record (x29, x30) at sp + 0, then 192 bytes that hold the
// 176-byte AbortFrame at the first 32-byte boundary at or above sp + 16.
// v8-v15 are only stored here, never changed.
        .globl  JOB_ENTRY
        .type   JOB_ENTRY, %function
        .p2align 2
JOB_ENTRY:
        .cfi_startproc
        stp     x29, x30, [sp, #-208]!
        .cfi_def_cfa_offset 208
        .cfi_offset x29, -208
        .cfi_offset x30, -200
        mov     x29, sp
        add     x9, sp, #47
        and     x9, x9, #-32
        stp     q8, q9, [x9, #16]
        stp     q10, q11, [x9, #48]
        stp     q12, q13, [x9, #80]
        stp     q14, q15, [x9, #112]
        // GridMeshRunUnderFrame(frame, record, additional, patchData, ranges, jobIndex)
        mov     w5, w4
        mov     x4, x3
        mov     x3, x2
        mov     x2, x1
        mov     x1, x0
        mov     x0, x9
        bl      GridMeshRunUnderFrame
        ldp     x29, x30, [sp], #208
        .cfi_restore x30
        .cfi_restore x29
        .cfi_def_cfa_offset 0
        ret
        .cfi_endproc
        .size   JOB_ENTRY, . - JOB_ENTRY

// [[noreturn]] void GridMeshAbortWithVectorState(const AbortFrame* frame,
//     void (*hostAbort)(const char*, const char*), const char* typeName,
//     const char* message)
//
// Overwrites d8-d15, so it saves them first and says where: an unwinder that
// passes through here gives the caller its own values back.
        .globl  GridMeshAbortWithVectorState
        .hidden GridMeshAbortWithVectorState
        .type   GridMeshAbortWithVectorState, %function
        .p2align 2
GridMeshAbortWithVectorState:
        .cfi_startproc
        stp     x29, x30, [sp, #-80]!
        .cfi_def_cfa_offset 80
        .cfi_offset x29, -80
        .cfi_offset x30, -72
        mov     x29, sp
        stp     d8, d9, [sp, #16]
        .cfi_offset d8, -64
        .cfi_offset d9, -56
        stp     d10, d11, [sp, #32]
        .cfi_offset d10, -48
        .cfi_offset d11, -40
        stp     d12, d13, [sp, #48]
        .cfi_offset d12, -32
        .cfi_offset d13, -24
        stp     d14, d15, [sp, #64]
        .cfi_offset d14, -16
        .cfi_offset d15, -8
        ldp     q8, q9, [x0, #16]
        ldp     q10, q11, [x0, #48]
        ldp     q12, q13, [x0, #80]
        ldp     q14, q15, [x0, #112]
        mov     x9, x1
        mov     x0, x2
        mov     x1, x3
        blr     x9
        // The host's abort never returns; if it does, stop here.
        brk     #0x3e8
        .cfi_endproc
        .size   GridMeshAbortWithVectorState, . - GridMeshAbortWithVectorState

        .section .note.GNU-stack, "", %progbits
