// Edge coverage for AFL++ from GCC's own basic-block hook (-fsanitize-coverage=trace-pc): each
// block's address is hashed into AFL++'s shared map, paired with the block before it as AFL++'s
// own instrumentation does. Comparisons (-fsanitize-coverage=trace-cmp) go to AFL++'s runtime,
// which records them for CmpLog.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

static __thread uintptr_t previous_block;

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc(void) {
  const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  const uintptr_t block = (uintptr_t)((pc * 0x9E3779B97F4A7C15ull) >> 48);  // 16 bits
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}

// GCC also reports floating-point comparisons, which AFL++'s runtime has no use for.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
