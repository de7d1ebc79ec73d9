// Counts calls of the global operator new and delete, for the test binaries
// that prove the library never uses them. Linking global_heap_counter.cpp
// replaces every form of the operators in that binary (plain, array, nothrow,
// aligned, sized); the replacements take the C heap, so counting never
// recurses. Link it into no binary that does not want the replacement.
#pragma once

namespace larkspur_test {

/// Starts or stops counting on the calling thread; other threads (libcurl's
/// resolver, say) are never counted.
void watch_global_heap(bool on);
/// Calls counted on the calling thread since it started.
unsigned long global_heap_calls();

} // namespace larkspur_test
