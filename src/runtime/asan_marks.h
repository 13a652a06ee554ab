// Marks for the address sanitizer on memory the program manages itself (its own mappings and
// pools, which the sanitizer does not watch): a region out of bounds while it holds nothing,
// usable while it does. Without the sanitizer both do nothing.
#ifndef ZMR_RUNTIME_ASAN_MARKS_H
#define ZMR_RUNTIME_ASAN_MARKS_H

#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__)
#define ZMR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZMR_ASAN 1
#endif
#endif
#ifdef ZMR_ASAN
#include <sanitizer/asan_interface.h>
#endif

static inline void zmr_asan_unusable(const volatile void *p, size_t size) {
#ifdef ZMR_ASAN
    ASAN_POISON_MEMORY_REGION(p, size);
#else
    (void)p;
    (void)size;
#endif
}

static inline void zmr_asan_usable(const volatile void *p, size_t size) {
#ifdef ZMR_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, size);
#else
    (void)p;
    (void)size;
#endif
}

#endif
