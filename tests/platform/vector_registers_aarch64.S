// Test helpers that set and read v8-v15, whose low halves d8-d15 are the
// callee-saved vector registers of the AAPCS64 (see vector_registers.h).

        .text

// void GridMeshTestCallWithVectorRegisters(const GridMeshTestEntryCall* call,
//     const GridMeshTestVectorRegisters* load, GridMeshTestVectorRegisters* atReturn)
        .globl  GridMeshTestCallWithVectorRegisters
        .hidden GridMeshTestCallWithVectorRegisters
        .type   GridMeshTestCallWithVectorRegisters, %function
        .p2align 2
GridMeshTestCallWithVectorRegisters:
        .cfi_startproc
        stp     x29, x30, [sp, #-96]!
        .cfi_def_cfa_offset 96
        .cfi_offset x29, -96
        .cfi_offset x30, -88
        mov     x29, sp
        stp     x19, x20, [sp, #16]
        .cfi_offset x19, -80
        .cfi_offset x20, -72
        stp     d8, d9, [sp, #32]
        .cfi_offset d8, -64
        .cfi_offset d9, -56
        stp     d10, d11, [sp, #48]
        .cfi_offset d10, -48
        .cfi_offset d11, -40
        stp     d12, d13, [sp, #64]
        .cfi_offset d12, -32
        .cfi_offset d13, -24
        stp     d14, d15, [sp, #80]
        .cfi_offset d14, -16
        .cfi_offset d15, -8
        mov     x19, x0
        mov     x20, x2
        ldp     q8, q9, [x1, #0]
        ldp     q10, q11, [x1, #32]
        ldp     q12, q13, [x1, #64]
        ldp     q14, q15, [x1, #96]
        ldr     x9, [x19, #0]
        ldp     x0, x1, [x19, #8]
        ldp     x2, x3, [x19, #24]
        ldr     w4, [x19, #40]
        blr     x9
        stp     q8, q9, [x20, #0]
        stp     q10, q11, [x20, #32]
        stp     q12, q13, [x20, #64]
        stp     q14, q15, [x20, #96]
        ldp     d8, d9, [sp, #32]
        ldp     d10, d11, [sp, #48]
        ldp     d12, d13, [sp, #64]
        ldp     d14, d15, [sp, #80]
        ldp     x19, x20, [sp, #16]
        ldp     x29, x30, [sp], #96
        .cfi_restore x30
        .cfi_restore x29
        .cfi_restore x19
        .cfi_restore x20
        .cfi_restore d8
        .cfi_restore d9
        .cfi_restore d10
        .cfi_restore d11
        .cfi_restore d12
        .cfi_restore d13
        .cfi_restore d14
        .cfi_restore d15
        .cfi_def_cfa_offset 0
        ret
        .cfi_endproc
        .size   GridMeshTestCallWithVectorRegisters, . - GridMeshTestCallWithVectorRegisters

// void GridMeshTestScrambleVectorRegistersAndCall(void (*fn)(const char*, const char*),
//     const char* a, const char* b)
//
// Calls fn(a, b) with every one of v8-v15 holding the scramble pattern (all
// bits set), and gives the caller its own d8-d15 back if fn returns.
        .globl  GridMeshTestScrambleVectorRegistersAndCall
        .hidden GridMeshTestScrambleVectorRegistersAndCall
        .type   GridMeshTestScrambleVectorRegistersAndCall, %function
        .p2align 2
GridMeshTestScrambleVectorRegistersAndCall:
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
        movi    v8.2d, #0xffffffffffffffff
        movi    v9.2d, #0xffffffffffffffff
        movi    v10.2d, #0xffffffffffffffff
        movi    v11.2d, #0xffffffffffffffff
        movi    v12.2d, #0xffffffffffffffff
        movi    v13.2d, #0xffffffffffffffff
        movi    v14.2d, #0xffffffffffffffff
        movi    v15.2d, #0xffffffffffffffff
        mov     x9, x0
        mov     x0, x1
        mov     x1, x2
        blr     x9
        ldp     d8, d9, [sp, #16]
        ldp     d10, d11, [sp, #32]
        ldp     d12, d13, [sp, #48]
        ldp     d14, d15, [sp, #64]
        ldp     x29, x30, [sp], #80
        .cfi_restore x30
        .cfi_restore x29
        .cfi_restore d8
        .cfi_restore d9
        .cfi_restore d10
        .cfi_restore d11
        .cfi_restore d12
        .cfi_restore d13
        .cfi_restore d14
        .cfi_restore d15
        .cfi_def_cfa_offset 0
        ret
        .cfi_endproc
        .size   GridMeshTestScrambleVectorRegistersAndCall, . - GridMeshTestScrambleVectorRegistersAndCall

// void GridMeshTestCapturingHostAbort(const char* typeName, const char* message)
//
// Stores v8-v15 as they are on entry into the first eight slots of
// gridMeshTestVectorRegistersAtHostAbort, then branches on to
// GridMeshTestContinueHostAbort with the same arguments and return address.
        .globl  GridMeshTestCapturingHostAbort
        .hidden GridMeshTestCapturingHostAbort
        .type   GridMeshTestCapturingHostAbort, %function
        .p2align 2
GridMeshTestCapturingHostAbort:
        .cfi_startproc
        adrp    x9, gridMeshTestVectorRegistersAtHostAbort
        add     x9, x9, :lo12:gridMeshTestVectorRegistersAtHostAbort
        stp     q8, q9, [x9, #0]
        stp     q10, q11, [x9, #32]
        stp     q12, q13, [x9, #64]
        stp     q14, q15, [x9, #96]
        b       GridMeshTestContinueHostAbort
        .cfi_endproc
        .size   GridMeshTestCapturingHostAbort, . - GridMeshTestCapturingHostAbort

        .bss
        .globl  gridMeshTestVectorRegistersAtHostAbort
        .hidden gridMeshTestVectorRegistersAtHostAbort
        .type   gridMeshTestVectorRegistersAtHostAbort, %object
        .p2align 4
gridMeshTestVectorRegistersAtHostAbort:
        .space  160
        .size   gridMeshTestVectorRegistersAtHostAbort, 160

        .section .note.GNU-stack, "", %progbits
