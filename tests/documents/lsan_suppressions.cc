// The fonts cairo draws the test PDFs with keep fontconfig's caches for the
// life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
