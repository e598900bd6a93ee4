#pragma once
// Included by exactly one source file of each program (the one with main): the allocator's
// settings are a symbol it reads at start-up, before anything else runs.
#if defined(VEXAL_JEMALLOC)
extern "C" {
// The heap in huge pages where the system allows them (transparent huge pages "always" or
// "madvise"): a day of results grows it by hundreds of megabytes, and on a virtual machine each
// 4 KB page of it costs a fault that the link's and the window's threads wait for.
// One arena for every thread: results are made on the connection threads and freed on the
// window's, and an arena per connection kept a part-used set of huge pages each, so sixteen
// analyzers made the heap half as large again and three times the faults (the threads' own
// caches keep the shared arena's lock rare). MALLOC_CONF in the environment still overrides it.
extern const char* malloc_conf;
const char* malloc_conf = "narenas:1,thp:always,metadata_thp:auto";
}
#endif
