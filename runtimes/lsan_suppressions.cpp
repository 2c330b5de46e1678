// LeakSanitizer reads its default suppressions from this hook in sanitized
// builds. ONNX Runtime keeps a small allocation of its own (14 bytes,
// allocated inside libonnxruntime) until process exit without freeing it;
// the prebuilt library is not instrumented, so only its frames can match.
// Nothing of ours is suppressed.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n";
}
