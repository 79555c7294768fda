// ThreadSanitizer reads these besides the suppressions file: GObject's type registration takes a
// recursive lock that it reports as a double lock when a type is first used on a worker thread, and
// as held ever after, so a type first used while one of our mutexes is held reads as a lock-order
// inversion with that mutex.
extern "C" const char* __tsan_default_suppressions() {
    return "mutex:libgobject-2.0.so\n"
           "deadlock:libgobject-2.0.so\n";
}
