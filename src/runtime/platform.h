// The few calls whose form differs between C libraries or kernels, each with a portable
// fallback: error texts (GNU or XSI strerror_r) and the kernel's random bytes (getrandom,
// the raw system call, or /dev/urandom). The rest of the library calls these instead.
#ifndef ZMR_RUNTIME_PLATFORM_H
#define ZMR_RUNTIME_PLATFORM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The system's text for the error number err in buf (size bytes, always NUL-terminated when
// size > 0); "error <n>" when the C library has none. Returns buf. Thread-safe.
const char *zm_strerror(int err, char *buf, size_t size);

// Fills buf with n bytes from the kernel's random source: getrandom(2) where the C library or
// the kernel has it, else /dev/urandom. 0, or -1 when neither gave them all.
int zm_kernel_random(void *buf, size_t n);

#ifdef __cplusplus
}
#endif

#endif
