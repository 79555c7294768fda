// ThreadSanitizer reads these besides the suppressions file: GObject's type registration takes a
// recursive lock that it reports as a double lock when a type is first used on a worker thread.
extern "C" const char* __tsan_default_suppressions() { return "mutex:libgobject-2.0.so\n"; }
