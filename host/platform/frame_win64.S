// Windows x64 half of the frame chain.
//
// The Microsoft x64 calling convention makes a callee preserve xmm6-xmm15.
// The job entry copies them, as its caller left them, into the AbortFrame it
// keeps in its own stack storage; the abort path loads them back from there
// before it enters the host's abort. Both functions carry SEH unwind
// information, because the host may unwind through them (a C++ exception or a
// longjmp out of its abort).

        .text

// void GridMeshJobEntry(void* record, void* additional, void* patchData,
//                       void* ranges, int32_t jobIndex)
//
// Stack after the prologue (rsp is 16-byte aligned there):
//   rsp +   0 .. 31   home space for GridMeshRunUnderFrame
//   rsp +  32         its fifth argument, ranges
//   rsp +  40         its sixth argument, jobIndex
//   rsp +  48 .. 239  192 bytes that hold the 176-byte AbortFrame at the
//                     first 32-byte boundary at or above rsp + 48
//   rsp + 248         return address; our own jobIndex argument is at rsp + 288
//
// xmm6-xmm15 are only stored here, never changed, so the unwind information
// needs to describe the stack allocation alone.
        .globl  GridMeshJobEntry
        .def    GridMeshJobEntry; .scl 2; .type 32; .endef
        .p2align 4
GridMeshJobEntry:
        .seh_proc GridMeshJobEntry
        subq    $248, %rsp
        .seh_stackalloc 248
        .seh_endprologue
        leaq    64(%rsp), %rax
        andq    $-32, %rax
        movaps  %xmm6, 16(%rax)
        movaps  %xmm7, 32(%rax)
        movaps  %xmm8, 48(%rax)
        movaps  %xmm9, 64(%rax)
        movaps  %xmm10, 80(%rax)
        movaps  %xmm11, 96(%rax)
        movaps  %xmm12, 112(%rax)
        movaps  %xmm13, 128(%rax)
        movaps  %xmm14, 144(%rax)
        movaps  %xmm15, 160(%rax)
        // GridMeshRunUnderFrame(frame, record, additional, patchData, ranges, jobIndex)
        movl    288(%rsp), %r10d
        movl    %r10d, 40(%rsp)
        movq    %r9, 32(%rsp)
        movq    %r8, %r9
        movq    %rdx, %r8
        movq    %rcx, %rdx
        movq    %rax, %rcx
        call    GridMeshRunUnderFrame
        // Keeps the return address out of the epilogue for the unwinder.
        nop
        addq    $248, %rsp
        ret
        .seh_endproc

// [[noreturn]] void GridMeshAbortWithVectorState(const AbortFrame* frame,
//     void (*hostAbort)(const char*, const char*), const char* typeName,
//     const char* message)
//
// Overwrites xmm6-xmm15, so the prologue saves them first and says where:
// an unwinder that passes through here gives the caller its own values back.
// Stack after the prologue: home space for hostAbort at rsp + 0 .. 31, the
// saved registers at rsp + 32 .. 191.
        .globl  GridMeshAbortWithVectorState
        .def    GridMeshAbortWithVectorState; .scl 2; .type 32; .endef
        .p2align 4
GridMeshAbortWithVectorState:
        .seh_proc GridMeshAbortWithVectorState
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
        movaps  16(%rcx), %xmm6
        movaps  32(%rcx), %xmm7
        movaps  48(%rcx), %xmm8
        movaps  64(%rcx), %xmm9
        movaps  80(%rcx), %xmm10
        movaps  96(%rcx), %xmm11
        movaps  112(%rcx), %xmm12
        movaps  128(%rcx), %xmm13
        movaps  144(%rcx), %xmm14
        movaps  160(%rcx), %xmm15
        movq    %rdx, %rax
        movq    %r8, %rcx
        movq    %r9, %rdx
        call    *%rax
        // The host's abort never returns; if it does, stop here.
        ud2
        .seh_endproc
