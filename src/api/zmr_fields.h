// Small helpers of the library interface: the single-word fields of the channel table that a
// reconfiguration rewrites while other threads read them without the channel lock, and the
// failure result of the exported calls.
#ifndef ZMR_API_ZMR_FIELDS_H
#define ZMR_API_ZMR_FIELDS_H

#include <errno.h>

namespace zmr {

// Frame threads, closing connections and DESCRIBE read such a field once, atomically.
template <typename T>
T load_field(const T &field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// Written atomically, and only when the value changes, so that a reader never races with a
// store of the value it already sees.
template <typename T>
void put_field(T &field, T value) {
    if (load_field(field) != value) __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// errno = err; -1, as every exported call fails.
inline int fail_with(int err) {
    errno = err;
    return -1;
}

}  // namespace zmr

#endif
