// Test helpers that set and read xmm6-xmm15, the callee-saved vector
// registers of the Microsoft x64 calling convention (see vector_registers.h).

        .text

// void GridMeshTestCallWithVectorRegisters(const GridMeshTestEntryCall* call,
//     const GridMeshTestVectorRegisters* load, GridMeshTestVectorRegisters* atReturn)
//
// Stack after the prologue: home space at rsp + 0 .. 31, the callee's fifth
// argument at rsp + 32, our own xmm6-xmm15 at rsp + 48 .. 207.
        .globl  GridMeshTestCallWithVectorRegisters
        .def    GridMeshTestCallWithVectorRegisters; .scl 2; .type 32; .endef
        .p2align 4
GridMeshTestCallWithVectorRegisters:
        .seh_proc GridMeshTestCallWithVectorRegisters
        pushq   %rbx
        .seh_pushreg %rbx
        pushq   %rsi
        .seh_pushreg %rsi
        subq    $216, %rsp
        .seh_stackalloc 216
        movaps  %xmm6, 48(%rsp)
        .seh_savexmm %xmm6, 48
        movaps  %xmm7, 64(%rsp)
        .seh_savexmm %xmm7, 64
        movaps  %xmm8, 80(%rsp)
        .seh_savexmm %xmm8, 80
        movaps  %xmm9, 96(%rsp)
        .seh_savexmm %xmm9, 96
        movaps  %xmm10, 112(%rsp)
        .seh_savexmm %xmm10, 112
        movaps  %xmm11, 128(%rsp)
        .seh_savexmm %xmm11, 128
        movaps  %xmm12, 144(%rsp)
        .seh_savexmm %xmm12, 144
        movaps  %xmm13, 160(%rsp)
        .seh_savexmm %xmm13, 160
        movaps  %xmm14, 176(%rsp)
        .seh_savexmm %xmm14, 176
        movaps  %xmm15, 192(%rsp)
        .seh_savexmm %xmm15, 192
        .seh_endprologue
        movq    %rcx, %rbx
        movq    %r8, %rsi
        movups  0(%rdx), %xmm6
        movups  16(%rdx), %xmm7
        movups  32(%rdx), %xmm8
        movups  48(%rdx), %xmm9
        movups  64(%rdx), %xmm10
        movups  80(%rdx), %xmm11
        movups  96(%rdx), %xmm12
        movups  112(%rdx), %xmm13
        movups  128(%rdx), %xmm14
        movups  144(%rdx), %xmm15
        movl    40(%rbx), %eax
        movl    %eax, 32(%rsp)
        movq    8(%rbx), %rcx
        movq    16(%rbx), %rdx
        movq    24(%rbx), %r8
        movq    32(%rbx), %r9
        call    *0(%rbx)
        movups  %xmm6, 0(%rsi)
        movups  %xmm7, 16(%rsi)
        movups  %xmm8, 32(%rsi)
        movups  %xmm9, 48(%rsi)
        movups  %xmm10, 64(%rsi)
        movups  %xmm11, 80(%rsi)
        movups  %xmm12, 96(%rsi)
        movups  %xmm13, 112(%rsi)
        movups  %xmm14, 128(%rsi)
        movups  %xmm15, 144(%rsi)
        movaps  48(%rsp), %xmm6
        movaps  64(%rsp), %xmm7
        movaps  80(%rsp), %xmm8
        movaps  96(%rsp), %xmm9
        movaps  112(%rsp), %xmm10
        movaps  128(%rsp), %xmm11
        movaps  144(%rsp), %xmm12
        movaps  160(%rsp), %xmm13
        movaps  176(%rsp), %xmm14
        movaps  192(%rsp), %xmm15
        addq    $216, %rsp
        popq    %rsi
        popq    %rbx
        ret
        .seh_endproc

// void GridMeshTestScrambleVectorRegistersAndCall(void (*fn)(const char*, const char*),
//     const char* a, const char* b)
//
// Calls fn(a, b) with every one of xmm6-xmm15 holding the scramble pattern
// (all bits set), and gives the caller its own values back if fn returns.
        .globl  GridMeshTestScrambleVectorRegistersAndCall
        .def    GridMeshTestScrambleVectorRegistersAndCall; .scl 2; .type 32; .endef
        .p2align 4
GridMeshTestScrambleVectorRegistersAndCall:
        .seh_proc GridMeshTestScrambleVectorRegistersAndCall
        subq    $200, %rsp
        .seh_stackalloc 200
        movaps  %xmm6, 32(%rsp)
        .seh_savexmm %xmm6, 32
        movaps  %xmm7, 48(%rsp)
        .seh_savexmm %xmm7, 48
        movaps  %xmm8, 64(%rsp)
        .seh_savexmm %xmm8, 64
        movaps  %xmm9, 80(%rsp)
        .seh_savexmm %xmm9, 80
        movaps  %xmm10, 96(%rsp)
        .seh_savexmm %xmm10, 96
        movaps  %xmm11, 112(%rsp)
        .seh_savexmm %xmm11, 112
        movaps  %xmm12, 128(%rsp)
        .seh_savexmm %xmm12, 128
        movaps  %xmm13, 144(%rsp)
        .seh_savexmm %xmm13, 144
        movaps  %xmm14, 160(%rsp)
        .seh_savexmm %xmm14, 160
        movaps  %xmm15, 176(%rsp)
        .seh_savexmm %xmm15, 176
        .seh_endprologue
        pcmpeqd %xmm6, %xmm6
        pcmpeqd %xmm7, %xmm7
        pcmpeqd %xmm8, %xmm8
        pcmpeqd %xmm9, %xmm9
        pcmpeqd %xmm10, %xmm10
        pcmpeqd %xmm11, %xmm11
        pcmpeqd %xmm12, %xmm12
        pcmpeqd %xmm13, %xmm13
        pcmpeqd %xmm14, %xmm14
        pcmpeqd %xmm15, %xmm15
        movq    %rcx, %rax
        movq    %rdx, %rcx
        movq    %r8, %rdx
        call    *%rax
        movaps  32(%rsp), %xmm6
        movaps  48(%rsp), %xmm7
        movaps  64(%rsp), %xmm8
        movaps  80(%rsp), %xmm9
        movaps  96(%rsp), %xmm10
        movaps  112(%rsp), %xmm11
        movaps  128(%rsp), %xmm12
        movaps  144(%rsp), %xmm13
        movaps  160(%rsp), %xmm14
        movaps  176(%rsp), %xmm15
        addq    $200, %rsp
        ret
        .seh_endproc

// void GridMeshTestCapturingHostAbort(const char* typeName, const char* message)
//
// Stores xmm6-xmm15 as they are on entry into
// gridMeshTestVectorRegistersAtHostAbort, then goes on to
// GridMeshTestContinueHostAbort with the same arguments. It touches neither
// the stack nor a callee-saved register, so it needs no unwind information.
        .globl  GridMeshTestCapturingHostAbort
        .def    GridMeshTestCapturingHostAbort; .scl 2; .type 32; .endef
        .p2align 4
GridMeshTestCapturingHostAbort:
        leaq    gridMeshTestVectorRegistersAtHostAbort(%rip), %rax
        movups  %xmm6, 0(%rax)
        movups  %xmm7, 16(%rax)
        movups  %xmm8, 32(%rax)
        movups  %xmm9, 48(%rax)
        movups  %xmm10, 64(%rax)
        movups  %xmm11, 80(%rax)
        movups  %xmm12, 96(%rax)
        movups  %xmm13, 112(%rax)
        movups  %xmm14, 128(%rax)
        movups  %xmm15, 144(%rax)
        jmp     GridMeshTestContinueHostAbort

        .bss
        .globl  gridMeshTestVectorRegistersAtHostAbort
        .p2align 4
gridMeshTestVectorRegistersAtHostAbort:
        .space  160
