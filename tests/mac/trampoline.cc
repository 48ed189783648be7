// objc_msgSend (and, on x86-64, objc_msgSend_stret) over a look-up function. Each keeps every
// argument register across the look-up (x86-64: rdi..r9, xmm0-7 for CGFloat arguments, al for
// variadic callees; arm64: x0-x7, x8 for an indirect result, q0-q7), then jumps to the method with
// the stack exactly as the caller left it, so stack-passed arguments (a CGRect on x86-64, say)
// arrive untouched. A nil receiver answers zero without any look-up.
//
// x86-64's _stret entry is used for results returned through memory: the hidden result pointer
// comes first (rdi), so the receiver and selector are in rsi and rdx. arm64 returns those through
// x8 and has the one entry.

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the objc_msgSend trampoline is written for x86-64 and arm64"
#endif

// The look-up: IMP (id self, SEL sel). The C++ stand-in's is orvel_standin_lookup (runtime.cc);
// over GCC's runtime the build names objc_msg_lookup instead.
#ifndef ORVEL_TRAMPOLINE_LOOKUP
#define ORVEL_TRAMPOLINE_LOOKUP orvel_standin_lookup
#endif
#define ORVEL_STRING(x) #x

#if defined(__aarch64__)

#define ORVEL_BRANCH_LOOKUP(name) "  bl " ORVEL_STRING(name) "\n"

// 224 bytes: frame record, x0-x8 (and a pad), q0-q7; sp stays 16-byte aligned.
asm(R"(
  .text
  .globl objc_msgSend
  .type objc_msgSend, %function
  .p2align 4
objc_msgSend:
  .cfi_startproc
  cbz x0, 1f
  stp x29, x30, [sp, #-224]!
  .cfi_def_cfa_offset 224
  .cfi_offset x29, -224
  .cfi_offset x30, -216
  mov x29, sp
  stp x0, x1, [sp, #16]
  stp x2, x3, [sp, #32]
  stp x4, x5, [sp, #48]
  stp x6, x7, [sp, #64]
  str x8, [sp, #80]
  stp q0, q1, [sp, #96]
  stp q2, q3, [sp, #128]
  stp q4, q5, [sp, #160]
  stp q6, q7, [sp, #192]
)" ORVEL_BRANCH_LOOKUP(ORVEL_TRAMPOLINE_LOOKUP) R"(
  mov x16, x0
  ldp q6, q7, [sp, #192]
  ldp q4, q5, [sp, #160]
  ldp q2, q3, [sp, #128]
  ldp q0, q1, [sp, #96]
  ldr x8, [sp, #80]
  ldp x6, x7, [sp, #64]
  ldp x4, x5, [sp, #48]
  ldp x2, x3, [sp, #32]
  ldp x0, x1, [sp, #16]
  ldp x29, x30, [sp], #224
  .cfi_def_cfa_offset 0
  .cfi_restore x29
  .cfi_restore x30
  br x16
1:
  mov x1, #0
  movi d0, #0
  movi d1, #0
  movi d2, #0
  movi d3, #0
  ret
  .cfi_endproc
  .size objc_msgSend, .-objc_msgSend
)");

#else  // x86-64

#define ORVEL_CALL_LOOKUP(name) "  call " ORVEL_STRING(name) "@PLT\n"

#define ORVEL_SAVE_ARGUMENTS       \
  "  pushq %rbp\n"                 \
  "  .cfi_def_cfa_offset 16\n"     \
  "  .cfi_offset %rbp, -16\n"      \
  "  movq %rsp, %rbp\n"            \
  "  .cfi_def_cfa_register %rbp\n" \
  "  subq $192, %rsp\n"            \
  "  movdqa %xmm0, 0(%rsp)\n"      \
  "  movdqa %xmm1, 16(%rsp)\n"     \
  "  movdqa %xmm2, 32(%rsp)\n"     \
  "  movdqa %xmm3, 48(%rsp)\n"     \
  "  movdqa %xmm4, 64(%rsp)\n"     \
  "  movdqa %xmm5, 80(%rsp)\n"     \
  "  movdqa %xmm6, 96(%rsp)\n"     \
  "  movdqa %xmm7, 112(%rsp)\n"    \
  "  movq %rdi, 128(%rsp)\n"       \
  "  movq %rsi, 136(%rsp)\n"       \
  "  movq %rdx, 144(%rsp)\n"       \
  "  movq %rcx, 152(%rsp)\n"       \
  "  movq %r8, 160(%rsp)\n"        \
  "  movq %r9, 168(%rsp)\n"        \
  "  movq %rax, 176(%rsp)\n"

#define ORVEL_RESTORE_AND_JUMP  \
  "  movq %rax, %r11\n"         \
  "  movdqa 0(%rsp), %xmm0\n"   \
  "  movdqa 16(%rsp), %xmm1\n"  \
  "  movdqa 32(%rsp), %xmm2\n"  \
  "  movdqa 48(%rsp), %xmm3\n"  \
  "  movdqa 64(%rsp), %xmm4\n"  \
  "  movdqa 80(%rsp), %xmm5\n"  \
  "  movdqa 96(%rsp), %xmm6\n"  \
  "  movdqa 112(%rsp), %xmm7\n" \
  "  movq 128(%rsp), %rdi\n"    \
  "  movq 136(%rsp), %rsi\n"    \
  "  movq 144(%rsp), %rdx\n"    \
  "  movq 152(%rsp), %rcx\n"    \
  "  movq 160(%rsp), %r8\n"     \
  "  movq 168(%rsp), %r9\n"     \
  "  movq 176(%rsp), %rax\n"    \
  "  leave\n"                   \
  "  .cfi_def_cfa %rsp, 8\n"    \
  "  .cfi_restore %rbp\n"       \
  "  jmpq *%r11\n"

// After push rbp the stack is 16-byte aligned; 192 bytes keep it so for the call and movdqa.
asm(R"(
  .text
  .globl objc_msgSend
  .type objc_msgSend, @function
  .p2align 4
objc_msgSend:
  .cfi_startproc
  testq %rdi, %rdi
  jz 1f
)" ORVEL_SAVE_ARGUMENTS R"(
)" ORVEL_CALL_LOOKUP(ORVEL_TRAMPOLINE_LOOKUP) ORVEL_RESTORE_AND_JUMP R"(
1:
  xorl %eax, %eax
  xorl %edx, %edx
  pxor %xmm0, %xmm0
  pxor %xmm1, %xmm1
  ret
  .cfi_endproc
  .size objc_msgSend, .-objc_msgSend

  .globl objc_msgSend_stret
  .type objc_msgSend_stret, @function
  .p2align 4
objc_msgSend_stret:
  .cfi_startproc
  testq %rsi, %rsi
  jz 2f
)" ORVEL_SAVE_ARGUMENTS R"(
  movq %rsi, %rdi
  movq %rdx, %rsi
)" ORVEL_CALL_LOOKUP(ORVEL_TRAMPOLINE_LOOKUP) ORVEL_RESTORE_AND_JUMP R"(
2:
  movq %rdi, %rax
  ret
  .cfi_endproc
  .size objc_msgSend_stret, .-objc_msgSend_stret
)");

#endif
