// LeakSanitizer reads its default suppressions from this hook in sanitized
// builds of the desktop programs. The system libraries below keep caches and
// per-process state (font configuration, type registries, bus connections,
// the sound server's context, the model runtime of the speaker library,
// the error state OpenSSL keeps for a thread that is still ending at exit)
// until exit without freeing them. A suppression matches any allocation
// made inside the library, so an OpenSSL object the desktop code leaked
// would pass here too: the engine's and the connectivity library's own
// test programs, which use OpenSSL, run without these suppressions.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libdbus-1.so\n"
         "leak:libQt6DBus.so\n"
         "leak:libpulse.so\n"
         "leak:libpulsecommon-\n"
         "leak:libonnxruntime.so\n"
         "leak:libcrypto.so\n";
}
