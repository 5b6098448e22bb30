// Windows on ARM64 half of the frame chain.
//
// The Windows ARM64 calling convention keeps AAPCS64's callee-saved set:
// x19-x28, fp (x29), lr (x30) and the low 64 bits of v8-v15 (d8-d15). The
// job entry copies v8-v15, as its caller left them, into the first eight
// 16-byte slots of the AbortFrame in its own stack storage (d8 in the low
// half of the slot at offset 16, and so on, as on AArch64 Linux); the abort
// path loads them back from there before it enters the host's abort. Every
// function here carries ARM64 unwind codes (.pdata/.xdata), because the
// host's structured exceptions (a C++ throw or a longjmp out of its abort)
// unwind through them.

        .text

// void GridMeshJobEntry(void* record, void* additional, void* patchData,
//                       void* ranges, int32_t jobIndex)
//
// Stack: the frame record (x29, x30) at sp + 0, then 192 bytes that hold the
// 176-byte AbortFrame at the first 32-byte boundary at or above sp + 16.
// v8-v15 are only stored here, never changed, so the unwind codes describe
// the frame record alone.
        .globl  GridMeshJobEntry
        .def    GridMeshJobEntry; .scl 2; .type 32; .endef
        .p2align 2
GridMeshJobEntry:
        .seh_proc GridMeshJobEntry
        stp     x29, x30, [sp, #-208]!
        .seh_save_fplr_x 208
        mov     x29, sp
        .seh_set_fp
        .seh_endprologue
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
        .seh_startepilogue
        ldp     x29, x30, [sp], #208
        .seh_save_fplr_x 208
        .seh_endepilogue
        ret
        .seh_endfunclet
        .seh_endproc

// [[noreturn]] void GridMeshAbortWithVectorState(const AbortFrame* frame,
//     void (*hostAbort)(const char*, const char*), const char* typeName,
//     const char* message)
//
// Overwrites d8-d15. The prologue saves the whole callee-saved set, x19-x28,
// fp, lr and d8-d15, and its unwind codes say where, so an unwinder that
// passes through here gives the caller back every register the convention
// lets it keep, whatever the host's abort leaves in them.
//
// Stack after the prologue: x29, x30 at sp + 0, x19-x28 at sp + 16 .. 95,
// d8-d15 at sp + 96 .. 159.
        .globl  GridMeshAbortWithVectorState
        .def    GridMeshAbortWithVectorState; .scl 2; .type 32; .endef
        .p2align 2
GridMeshAbortWithVectorState:
        .seh_proc GridMeshAbortWithVectorState
        stp     x29, x30, [sp, #-160]!
        .seh_save_fplr_x 160
        stp     x19, x20, [sp, #16]
        .seh_save_regp x19, 16
        stp     x21, x22, [sp, #32]
        .seh_save_regp x21, 32
        stp     x23, x24, [sp, #48]
        .seh_save_regp x23, 48
        stp     x25, x26, [sp, #64]
        .seh_save_regp x25, 64
        stp     x27, x28, [sp, #80]
        .seh_save_regp x27, 80
        stp     d8, d9, [sp, #96]
        .seh_save_fregp d8, 96
        stp     d10, d11, [sp, #112]
        .seh_save_fregp d10, 112
        stp     d12, d13, [sp, #128]
        .seh_save_fregp d12, 128
        stp     d14, d15, [sp, #144]
        .seh_save_fregp d14, 144
        mov     x29, sp
        .seh_set_fp
        .seh_endprologue
        ldp     q8, q9, [x0, #16]
        ldp     q10, q11, [x0, #48]
        ldp     q12, q13, [x0, #80]
        ldp     q14, q15, [x0, #112]
        mov     x9, x1
        mov     x0, x2
        mov     x1, x3
        blr     x9
        // The host's abort never returns; if it does, stop here (0xf003 is
        // __fastfail's: the process ends at once, no handler runs).
        brk     #0xf003
        .seh_endfunclet
        .seh_endproc

// __chkstk: the stack probe the compiler calls before a function allocates
// 4 KiB or more of stack (x15 = the size / 16). Touches each page from sp
// down, in order, so the system's guard page grows the stack instead of
// being stepped over. Changes only x16 and x17, as the convention of this
// helper requires; a leaf that leaves sp alone.
        .globl  __chkstk
        .def    __chkstk; .scl 2; .type 32; .endef
        .p2align 2
__chkstk:
        .seh_proc __chkstk
        .seh_endprologue
        lsl     x16, x15, #4
        mov     x17, sp
1:
        sub     x17, x17, #4096
        subs    x16, x16, #4096
        ldr     xzr, [x17]
        b.gt    1b
        ret
        .seh_endfunclet
        .seh_endproc
