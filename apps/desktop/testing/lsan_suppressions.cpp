// LeakSanitizer reads its default suppressions from this hook in sanitized
// builds of the desktop programs. The system libraries below keep caches and
// per-process state (font configuration, type registries, bus connections,
// the sound server's context) until exit without freeing them. A suppression
// matches any allocation made inside the library, so an object of one of
// them that the desktop code leaked would pass too; OpenSSL, which the engine
// uses on the storage worker's thread, and the speaker library's model
// runtime are checked like the desktop code.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libdbus-1.so\n"
         "leak:libQt6DBus.so\n"
         "leak:libpulse.so\n"
         "leak:libpulsecommon-\n";
}
