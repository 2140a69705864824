// Read by the sanitizers when a program that links this runs under them; unused otherwise.
//
// Excused, because they are not ours and not leaks of a connection:
// - GLib allocates 16 KiB in its library constructor that it no longer points to once GStreamer has
//   started (once per process, before main);
// - OpenSSL keeps a random generator and an error queue per thread; GStreamer's pooled threads that are
//   still alive (or ending) when the process exits hold theirs.
// Matching these needs full stacks: GLib and OpenSSL have no frame pointers, so the fast unwinder would stop
// inside their allocators and every allocation made through them would look alike.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dl_init\n"
           "leak:RAND_get0_primary\n"
           "leak:RAND_get0_public\n"
           "leak:RAND_get0_private\n"
           "leak:ERR_clear_error\n";
}

extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
