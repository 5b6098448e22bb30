// AArch64 half of the frame chain, on Linux (ELF) and macOS (Mach-O).
//
// The AAPCS64 makes a callee preserve the low 64 bits of v8-v15 (d8-d15). The
// job entry copies v8-v15, as its caller left them, into the first eight
// 16-byte slots of the AbortFrame in its own stack storage (d8 in the low half
// of the slot at offset 16, and so on; the last two slots stay unwritten);
// the abort path loads them back from there before it enters the host's
// abort. Both functions carry CFI, because the host may unwind through them.
// Darwin's arm64 convention keeps d8-d15 as the AAPCS64 does, so the same
// code serves macOS; only the object format's spelling differs (below).
//
// Each function keeps the frame record (x29, x30) at the top of its frame,
// saved registers below it, and states its CFI once, after the prologue, in
// the order clang writes it on Darwin: that is the form the assembler turns
// into a compact unwind entry, which ld64.lld needs (it does not carry DWARF
// unwind entries into the image's unwind table). The CFI holds from the end
// of the prologue on, everywhere a call can start an unwind.

#include "gridmesh/gridmesh.h"

// The job entry's symbol is its export name (host/exports.h). On ELF the
// name starts with a digit, so the assembler needs it quoted. Mach-O puts an
// underscore before every C name, which makes it an identifier; the build
// passes it as GRIDMESH_JOB_ENTRY_SYMBOL, made from the header's name
// (cmake/Library.cmake). Mach-O has no symbol types or sizes, and its hidden
// symbols are private externs.
#if defined(__APPLE__)
#define JOB_ENTRY GRIDMESH_JOB_ENTRY_SYMBOL
#define SYMBOL(name) _##name
#define HIDDEN(name) .private_extern name
#define FUNCTION_TYPE(name)
#define FUNCTION_SIZE(name)
#else
#define JOB_ENTRY GRIDMESH_JOB_ENTRY_NAME
#define SYMBOL(name) name
#define HIDDEN(name) .hidden name
#define FUNCTION_TYPE(name) .type name, %function
#define FUNCTION_SIZE(name) .size name, . - name
#endif
#define RUN_UNDER_FRAME SYMBOL(GridMeshRunUnderFrame)
#define ABORT_WITH_VECTOR_STATE SYMBOL(GridMeshAbortWithVectorState)

        .text

// void GridMeshJobEntry(void* record, void* additional, void* patchData,
//                       void* ranges, int32_t jobIndex)
//
// Stack: the frame record at sp + 192 (x29 points at it), and below it 192
// bytes that hold the 176-byte AbortFrame at the first 32-byte boundary at
// or above sp. v8-v15 are only stored here, never changed.
        .globl  JOB_ENTRY
        FUNCTION_TYPE(JOB_ENTRY)
        .p2align 2
JOB_ENTRY:
        .cfi_startproc
        stp     x29, x30, [sp, #-16]!
        mov     x29, sp
        sub     sp, sp, #192
        .cfi_def_cfa x29, 16
        .cfi_offset x30, -8
        .cfi_offset x29, -16
        add     x9, sp, #31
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
        bl      RUN_UNDER_FRAME
        mov     sp, x29
        ldp     x29, x30, [sp], #16
        ret
        .cfi_endproc
        FUNCTION_SIZE(JOB_ENTRY)

// [[noreturn]] void GridMeshAbortWithVectorState(const AbortFrame* frame,
//     void (*hostAbort)(const char*, const char*), const char* typeName,
//     const char* message)
//
// Overwrites d8-d15, so it saves them first and says where: an unwinder that
// passes through here gives the caller its own values back. Stack: d15, d14
// at sp + 0, d13, d12 at sp + 16, d11, d10 at sp + 32, d9, d8 at sp + 48
// (d8 at CFA - 24, and so on down), the frame record at sp + 64.
        .globl  ABORT_WITH_VECTOR_STATE
        HIDDEN(ABORT_WITH_VECTOR_STATE)
        FUNCTION_TYPE(ABORT_WITH_VECTOR_STATE)
        .p2align 2
ABORT_WITH_VECTOR_STATE:
        .cfi_startproc
        stp     d15, d14, [sp, #-80]!
        stp     d13, d12, [sp, #16]
        stp     d11, d10, [sp, #32]
        stp     d9, d8, [sp, #48]
        stp     x29, x30, [sp, #64]
        add     x29, sp, #64
        .cfi_def_cfa x29, 16
        .cfi_offset x30, -8
        .cfi_offset x29, -16
        .cfi_offset d8, -24
        .cfi_offset d9, -32
        .cfi_offset d10, -40
        .cfi_offset d11, -48
        .cfi_offset d12, -56
        .cfi_offset d13, -64
        .cfi_offset d14, -72
        .cfi_offset d15, -80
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
        FUNCTION_SIZE(ABORT_WITH_VECTOR_STATE)

#if !defined(__APPLE__)
        .section .note.GNU-stack, "", %progbits
#endif
