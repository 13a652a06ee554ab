// The locked pair of a host callback and its context.
#include "core/host_binding.h"

namespace zmr {

void host_binding_store::set_raw(raw_fn fn, void *ctx) {
    std::lock_guard<std::mutex> guard(lock_);
    call_.fn = fn;
    call_.ctx = ctx;
}

host_call<host_binding_store::raw_fn> host_binding_store::get_raw() const {
    std::lock_guard<std::mutex> guard(lock_);
    return call_;
}

}  // namespace zmr
