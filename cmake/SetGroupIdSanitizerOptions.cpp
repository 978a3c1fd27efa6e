// Sanitizer defaults for a set-group-ID client in a sanitizer build.
//
// LeakSanitizer checks for leaks at exit by tracing the process from a helper thread, which the
// kernel refuses for a set-group-ID program run by a user other than root (it is not dumpable).
// The check would then end the client with a fatal error instead of its own exit status; the
// libraries it is built from are leak-checked in the tests' own processes instead.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
