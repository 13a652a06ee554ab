# 64-bit atomic operations: inline on x86 and ARM, calls into libatomic on 32-bit MIPS and
# some other 32-bit targets. Sets ZMR_ATOMIC_LIBRARY to "atomic" where the calls need it,
# else to nothing.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

set(zmr_atomic_probe [=[
#include <atomic>
#include <cstdint>
std::atomic<std::int64_t> counter{0};
std::int64_t word = 0;
int main() {
    __atomic_store_n(&word, counter.fetch_add(1) + 1, __ATOMIC_RELAXED);
    return static_cast<int>(__atomic_load_n(&word, __ATOMIC_RELAXED));
}
]=])

set(ZMR_ATOMIC_LIBRARY "")
check_cxx_source_compiles("${zmr_atomic_probe}" ZMR_ATOMIC64_INLINE)
if(NOT ZMR_ATOMIC64_INLINE)
  cmake_push_check_state()
  list(APPEND CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${zmr_atomic_probe}" ZMR_ATOMIC64_WITH_LIBATOMIC)
  cmake_pop_check_state()
  if(NOT ZMR_ATOMIC64_WITH_LIBATOMIC)
    message(FATAL_ERROR "64-bit atomic operations link neither inline nor with -latomic")
  endif()
  set(ZMR_ATOMIC_LIBRARY atomic)
endif()
