// OpenSSL, loaded the first time the process calls it. Linked from its archives, its tables of
// addresses (about 360 KB) were relocated by the loader at the start of every vellomar process,
// one copy-on-write page fault per page, though most never make a TLS connection or a digest:
// `claude` starts a vellomar process for each agent session and the gateway's sign-in needs no
// OpenSSL. The entry points written by scripts/openssl-entry-points stand in for OpenSSL's
// functions; the first call of each comes here, which loads the system's OpenSSL 3 once, finds the
// function and fills the entry point's slot, so later calls jump straight to it.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

void say_and_exit(const char* what, const char* detail) {
    // No logger here: this runs inside whichever OpenSSL call came first, on any thread.
    const char* parts[] = {"vellomar: ", what, detail ? detail : "", "\n"};
    for (const char* part : parts) {
        size_t left = std::strlen(part);
        while (left > 0) {
            const ssize_t n = ::write(STDERR_FILENO, part, left);
            if (n <= 0) break;
            part += n;
            left -= static_cast<size_t>(n);
        }
    }
    // A half-made TLS connection or digest cannot go on, and no caller expects one of these
    // functions to fail for this reason: end as a program without its library would.
    ::_exit(127);
}

void* openssl_handle() {
    static void* handle = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        // libssl brings libcrypto with it; a look-up in libssl's handle searches both.
        handle = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!handle) say_and_exit("OpenSSL 3 could not be loaded (install the libssl3 package): ", ::dlerror());
    });
    return handle;
}

}  // namespace

// The slot of an entry point is followed by the name of its function.
extern "C" __attribute__((visibility("hidden"))) void* vellomar_openssl_resolve(std::atomic<void*>* slot) noexcept {
    if (void* known = slot->load(std::memory_order_acquire)) return known;
    const char* name = reinterpret_cast<const char*>(slot + 1);
    void* fn = ::dlsym(openssl_handle(), name);
    if (!fn) say_and_exit("the system's OpenSSL lacks a function this build calls: ", name);
    slot->store(fn, std::memory_order_release);
    return fn;
}

// Reached by a tail jump from an entry point whose slot is empty, with %r11 holding the slot and
// the caller's arguments (and %al for a variadic call) still in their registers: they are kept
// across the look-up and the jump goes on to the function itself, as if it had been called.
__asm__(
    ".text\n"
    ".globl vellomar_openssl_first_call\n"
    ".hidden vellomar_openssl_first_call\n"
    ".type vellomar_openssl_first_call,@function\n"
    "vellomar_openssl_first_call:\n"
    "  .cfi_startproc\n"
    "  pushq %rbp\n"
    "  .cfi_def_cfa_offset 16\n"
    "  .cfi_offset %rbp, -16\n"
    "  movq %rsp, %rbp\n"
    "  .cfi_def_cfa_register %rbp\n"
    "  pushq %r11\n"
    "  pushq %rdi\n"
    "  pushq %rsi\n"
    "  pushq %rdx\n"
    "  pushq %rcx\n"
    "  pushq %r8\n"
    "  pushq %r9\n"
    "  pushq %rax\n"
    "  subq $128, %rsp\n"
    "  movdqu %xmm0, 0(%rsp)\n"
    "  movdqu %xmm1, 16(%rsp)\n"
    "  movdqu %xmm2, 32(%rsp)\n"
    "  movdqu %xmm3, 48(%rsp)\n"
    "  movdqu %xmm4, 64(%rsp)\n"
    "  movdqu %xmm5, 80(%rsp)\n"
    "  movdqu %xmm6, 96(%rsp)\n"
    "  movdqu %xmm7, 112(%rsp)\n"
    "  movq %r11, %rdi\n"
    "  call vellomar_openssl_resolve\n"
    "  movdqu 0(%rsp), %xmm0\n"
    "  movdqu 16(%rsp), %xmm1\n"
    "  movdqu 32(%rsp), %xmm2\n"
    "  movdqu 48(%rsp), %xmm3\n"
    "  movdqu 64(%rsp), %xmm4\n"
    "  movdqu 80(%rsp), %xmm5\n"
    "  movdqu 96(%rsp), %xmm6\n"
    "  movdqu 112(%rsp), %xmm7\n"
    "  addq $128, %rsp\n"
    "  movq %rax, %r11\n"
    "  popq %rax\n"
    "  popq %r9\n"
    "  popq %r8\n"
    "  popq %rcx\n"
    "  popq %rdx\n"
    "  popq %rsi\n"
    "  popq %rdi\n"
    "  addq $8, %rsp\n"
    "  popq %rbp\n"
    "  .cfi_def_cfa %rsp, 8\n"
    "  jmp *%r11\n"
    "  .cfi_endproc\n"
    ".size vellomar_openssl_first_call, .-vellomar_openssl_first_call\n");
