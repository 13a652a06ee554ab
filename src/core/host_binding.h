// A host callback together with the context the host registered it with, replaced and read
// as one pair.
#ifndef ZMR_CORE_HOST_BINDING_H
#define ZMR_CORE_HOST_BINDING_H

#ifdef __cplusplus

#include <mutex>

namespace zmr {

template <typename Fn>
struct host_call {
    Fn fn = nullptr;
    void *ctx = nullptr;
};

template <typename Fn>
class host_binding {
public:
    constexpr host_binding() = default;
    host_binding(const host_binding &) = delete;
    host_binding &operator=(const host_binding &) = delete;

    void set(Fn fn, void *ctx) {
        std::lock_guard<std::mutex> guard(lock_);
        call_.fn = fn;
        call_.ctx = ctx;
    }
    host_call<Fn> get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return call_;
    }

private:
    // Guards call_, so that a library thread never pairs one registration's callback with
    // another's context. Taken alone and only to copy the pair: the callback itself runs after
    // it is released.
    mutable std::mutex lock_;
    host_call<Fn> call_;
};

}  // namespace zmr

#endif

#endif
