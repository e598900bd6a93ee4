#pragma once
// Included by exactly one source file of each program (the one with main): the allocator's
// settings are a symbol it reads at start-up, before anything else runs.
#if defined(VEXAL_JEMALLOC)
extern "C" {
// Huge pages as the system decides, not forced on the heap: with thp:always a connection thread
// zeroes fresh 2 MB pages before its acknowledgement (durable ACK, one connection, 5 results a
// message: p99 3.5-3.9 ms against 0.8-1.6 ms; 30 results level), and a held result costs the same.
// One arena for every thread: results are made on the connection threads and freed on the
// window's, and an arena per connection kept a part-used set of huge pages each, so sixteen
// analyzers made the heap half as large again and three times the faults (the threads' own
// caches keep the shared arena's lock rare). MALLOC_CONF in the environment still overrides it.
extern const char* malloc_conf;
const char* malloc_conf = "narenas:1,thp:default,metadata_thp:auto";
}
#endif
