// No-op coverage hooks for the executables of the instrumented tree that are
// not fuzz targets (the tests, benches and tools). The sanitizer runtime
// brings no-op comparison hooks of its own but neither of these.
extern "C" {

__attribute__((weak, no_sanitize_address, no_sanitize_undefined, no_sanitize_coverage)) void
__sanitizer_cov_trace_pc() {}
__attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
