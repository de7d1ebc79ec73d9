// The standard containers of the client library and the allocation functions
// they stand on: every string, string stream, vector and map of the library
// allocates through LarkspurDefaultStlAllocator, which always works on the
// library's current allocator (the one given at set-up, larkspur.h).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace larkspur {

// ---------------------------------------------------------------------------
// Allocation functions: the current allocator at alignment 4.

/// A block from the current allocator, or null when it has none to give or
/// the library is not set up (after shutdown too: nothing reaches the
/// allocator of an earlier set-up).
void *allocate(size_t size);
/// Gives a block back to the allocator of the last set-up, also after its
/// shutdown; null does nothing.
void deallocate(void *p);
/// A new block of new_size holding the old block's first bytes; the old block
/// is given back (null included). Null when the allocator has nothing.
void *reallocate(void *p, size_t old_size, size_t new_size);

// ---------------------------------------------------------------------------
// The standard-library allocator of the library: stateless, always the
// library's current allocator. Exhaustion throws std::bad_alloc, as the
// standard containers require; the exception object itself lives where the
// C++ runtime keeps exceptions, not on the global operator new heap.
template <class T> struct LarkspurDefaultStlAllocator {
	typedef T value_type;
	typedef std::true_type is_always_equal;
	typedef std::true_type propagate_on_container_move_assignment;

	LarkspurDefaultStlAllocator() noexcept {}
	template <class U> LarkspurDefaultStlAllocator(const LarkspurDefaultStlAllocator<U> &) noexcept {}

	T *allocate(size_t n) {
		void *p = larkspur::allocate(n * sizeof(T));
		if (!p)
			throw std::bad_alloc();
		return static_cast<T *>(p);
	}
	void deallocate(T *p, size_t) noexcept { larkspur::deallocate(p); }
};
template <class T, class U>
bool operator==(const LarkspurDefaultStlAllocator<T> &, const LarkspurDefaultStlAllocator<U> &) {
	return true;
}
template <class T, class U>
bool operator!=(const LarkspurDefaultStlAllocator<T> &, const LarkspurDefaultStlAllocator<U> &) {
	return false;
}

typedef std::basic_string<char, std::char_traits<char>, LarkspurDefaultStlAllocator<char>> string;
typedef std::basic_stringstream<char, std::char_traits<char>, LarkspurDefaultStlAllocator<char>> stringstream;
template <class T> using vector = std::vector<T, LarkspurDefaultStlAllocator<T>>;
template <class K, class V, class Less = std::less<K>>
using map = std::map<K, V, Less, LarkspurDefaultStlAllocator<std::pair<const K, V>>>;

} // namespace larkspur
