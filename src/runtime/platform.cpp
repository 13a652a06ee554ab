// C-library and kernel specific calls behind one portable interface (see platform.h).
// strerror_r and friends need a POSIX declaration level; C++ compilers usually give the GNU
// one, which includes it.
#if !defined(_GNU_SOURCE) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif
#include "runtime/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#if defined(__has_include)
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define ZMR_HAVE_GETRANDOM_CALL 1
#endif
#endif
#if !defined(ZMR_HAVE_GETRANDOM_CALL) && defined(__linux__)
#include <sys/syscall.h>
#endif

namespace {

// strerror_r comes in two forms: the XSI one returns 0 and fills the buffer, the GNU one
// returns the text (which may be a static string rather than the buffer). Overloads on the
// result type pick the right reading without testing feature macros, which differ between C
// libraries and language modes.
[[maybe_unused]] const char *strerror_result(int rc, const char *buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char *strerror_result(const char *text, const char *) { return text; }

// One call for n bytes: what it gave, or -1 with errno (ENOSYS when the kernel or the C
// library has no such call).
ssize_t getrandom_once(void *buf, size_t n) {
#if defined(ZMR_HAVE_GETRANDOM_CALL)
    return getrandom(buf, n, 0);
#elif defined(__linux__) && defined(SYS_getrandom)
    return syscall(SYS_getrandom, buf, n, 0);
#else
    (void)buf;
    (void)n;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

extern "C" {

const char *zm_strerror(int err, char *buf, size_t size) {
    if (buf == nullptr || size == 0) return buf;
    char work[256];
    work[0] = '\0';
    const int saved = errno;
    const char *text = strerror_result(strerror_r(err, work, sizeof work), work);
    errno = saved;
    if (text != nullptr && text[0] != '\0')
        snprintf(buf, size, "%s", text);
    else
        snprintf(buf, size, "error %d", err);
    return buf;
}

int zm_kernel_random(void *buf, size_t n) {
    auto *out = static_cast<unsigned char *>(buf);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom_once(out + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // ENOSYS on an old kernel, or a seccomp filter: the device below
        }
    }
    if (got == n) return 0;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (got < n) {
        const ssize_t r = read(fd, out + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (!(r < 0 && errno == EINTR)) {
            break;
        }
    }
    close(fd);
    return got == n ? 0 : -1;
}

}  // extern "C"
