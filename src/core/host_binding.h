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

// The pair under its lock, for every callback type alike: the typed bindings below share
// this one locked copy instead of each expanding its own (a function pointer survives the
// round trip through another function pointer type unchanged).
class host_binding_store {
public:
    using raw_fn = void (*)();

    constexpr host_binding_store() = default;
    host_binding_store(const host_binding_store &) = delete;
    host_binding_store &operator=(const host_binding_store &) = delete;

    void set_raw(raw_fn fn, void *ctx);
    host_call<raw_fn> get_raw() const;

private:
    // Guards call_, so that a library thread never pairs one registration's callback with
    // another's context. Taken alone and only to copy the pair: the callback itself runs after
    // it is released.
    mutable std::mutex lock_;
    host_call<raw_fn> call_;
};

template <typename Fn>
class host_binding : private host_binding_store {
public:
    constexpr host_binding() = default;

    void set(Fn fn, void *ctx) { set_raw(reinterpret_cast<raw_fn>(fn), ctx); }
    host_call<Fn> get() const {
        const host_call<raw_fn> c = get_raw();
        return {reinterpret_cast<Fn>(c.fn), c.ctx};
    }
};

}  // namespace zmr

#endif

#endif
