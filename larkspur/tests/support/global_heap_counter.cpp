// The replacement global operator new and delete behind global_heap_counter.h.
#include "larkspur/tests/support/global_heap_counter.h"

#include <cstdlib>
#include <new>

namespace {

// The replaced operators all go through three helpers that count a call if the current thread is
// watching and then use the C heap. Both variables are thread-local, so the thread that turns
// watching on must also be the one that reads the total.
thread_local bool t_watching = false;
// Nothing resets this, so a second watched stretch adds to the first.
thread_local unsigned long t_heap_calls = 0;

void *counted_new(size_t size) {
	if (t_watching)
		++t_heap_calls;
	// malloc(0) may return null, which would pass for exhaustion, so a zero size asks for one
	// byte.
	void *p = malloc(size ? size : 1);
	if (!p)
		throw std::bad_alloc();
	return p;
}
void *counted_new_aligned(size_t size, std::align_val_t alignment) {
	if (t_watching)
		++t_heap_calls;
	void *p = nullptr;
	// posix_memalign rejects alignments below the pointer size, so 4 becomes 8 on a 64-bit build.
	if (posix_memalign(
	        &p, static_cast<size_t>(alignment) < sizeof(void *) ? sizeof(void *) : static_cast<size_t>(alignment),
	        size ? size : 1) != 0)
		throw std::bad_alloc();
	return p;
}
// Deleting null is not counted. free also takes posix_memalign blocks, so the aligned forms need
// no helper of their own.
void counted_delete(void *p) {
	if (t_watching && p)
		++t_heap_calls;
	free(p);
}

} // namespace

namespace larkspur_test {

void watch_global_heap(bool on) { t_watching = on; }
unsigned long global_heap_calls() { return t_heap_calls; }

} // namespace larkspur_test

void *operator new(size_t size) { return counted_new(size); }
void *operator new[](size_t size) { return counted_new(size); }
// An exception leaving a noexcept function would end the program, so it becomes null here; the
// failed attempt still counts.
void *operator new(size_t size, const std::nothrow_t &) noexcept {
	try {
		return counted_new(size);
	} catch (...) {
		return nullptr;
	}
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
	try {
		return counted_new(size);
	} catch (...) {
		return nullptr;
	}
}
void *operator new(size_t size, std::align_val_t a) { return counted_new_aligned(size, a); }
void *operator new[](size_t size, std::align_val_t a) { return counted_new_aligned(size, a); }
void operator delete(void *p) noexcept { counted_delete(p); }
void operator delete[](void *p) noexcept { counted_delete(p); }
void operator delete(void *p, size_t) noexcept { counted_delete(p); }
void operator delete[](void *p, size_t) noexcept { counted_delete(p); }
void operator delete(void *p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void *p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { counted_delete(p); }
