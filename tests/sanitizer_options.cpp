// Sanitizer settings baked into every test binary (the runtimes ask for these at start-up), so
// they hold however the binary is started. Plain builds ignore them.
extern "C" {

const char* __asan_default_options();
const char* __ubsan_default_options();
const char* __tsan_default_options();
const char* __lsan_default_suppressions();

const char* __asan_default_options() {
    return "detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1";
}
const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1";
}

// Fontconfig keeps its caches for the life of the process on purpose. GLib drops its quark table
// on purpose each time it grows (readers may still hold the old one), which GStreamer's many
// quarks make happen; GLib is built without frame pointers, so the report's stack ends inside
// GLib and can only be matched by the library's name. Whether GStreamer objects are released is
// measured instead by the resident memory of a long simulated device stream. The C library's
// message catalogue search keeps its list of places for the life of the process.
const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n"
           "leak:__argz_add_sep\n";
}

}  // extern "C"
