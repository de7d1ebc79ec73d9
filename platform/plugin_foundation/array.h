// Array: a growable array of trivially copyable values over an explicit
// allocator. Open data: size, capacity, data, allocator.
#pragma once

#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "platform/plugin_foundation/allocator.h"

namespace plugin_foundation {

template <typename T> struct Array {
	static_assert(std::is_trivially_copyable<T>::value, "Array holds plain values only");

	explicit Array(Allocator &a) : size(0), capacity(0), data(nullptr), allocator(&a) {}
	~Array() { allocator->deallocate(data); }
	Array(const Array &) = delete;
	Array &operator=(const Array &) = delete;

	T &operator[](uint32_t i) { return data[i]; }
	const T &operator[](uint32_t i) const { return data[i]; }

	uint32_t size;
	uint32_t capacity;
	T *data;
	Allocator *allocator;
};

namespace array {

/// Changes the capacity to exactly new_capacity (never below size). False,
/// with the array unchanged, when the allocator has no memory.
template <typename T> bool set_capacity(Array<T> &a, uint32_t new_capacity) {
	if (new_capacity == a.capacity)
		return true;
	if (new_capacity < a.size)
		new_capacity = a.size;
	T *data = nullptr;
	if (new_capacity > 0) {
		data = static_cast<T *>(a.allocator->allocate(sizeof(T) * new_capacity, alignof(T) > 4 ? alignof(T) : 4));
		if (!data)
			return false;
		if (a.size)
			memcpy(static_cast<void *>(data), a.data, sizeof(T) * a.size);
	}
	a.allocator->deallocate(a.data);
	a.data = data;
	a.capacity = new_capacity;
	return true;
}

/// The growth rule: the larger of twice the capacity plus 10 and what is
/// needed.
template <typename T> bool grow(Array<T> &a, uint32_t needed) {
	uint64_t c = uint64_t(a.capacity) * 2 + 10;
	if (c < needed)
		c = needed;
	if (c > UINT32_MAX / sizeof(T))
		return false;
	return set_capacity(a, uint32_t(c));
}

/// Makes room for at least needed elements. False when out of memory.
template <typename T> bool reserve(Array<T> &a, uint32_t needed) {
	return needed <= a.capacity || grow(a, needed);
}

/// Sets the size; new elements are left uninitialised. False when out of memory.
template <typename T> bool resize(Array<T> &a, uint32_t new_size) {
	if (!reserve(a, new_size))
		return false;
	a.size = new_size;
	return true;
}

/// Appends one value. False, with the array unchanged, when out of memory.
template <typename T> bool push_back(Array<T> &a, const T &value) {
	if (a.size == a.capacity) {
		T copy = value; // value may live inside the block that grow frees
		if (!grow(a, a.size + 1))
			return false;
		a.data[a.size++] = copy;
		return true;
	}
	a.data[a.size++] = value;
	return true;
}

template <typename T> void pop_back(Array<T> &a) {
	if (a.size)
		--a.size;
}

template <typename T> void clear(Array<T> &a) { a.size = 0; }

template <typename T> bool empty(const Array<T> &a) { return a.size == 0; }

template <typename T> T *begin(Array<T> &a) { return a.data; }
template <typename T> T *end(Array<T> &a) { return a.data + a.size; }
template <typename T> const T *begin(const Array<T> &a) { return a.data; }
template <typename T> const T *end(const Array<T> &a) { return a.data + a.size; }

/// Gives the memory back; size and capacity become 0.
template <typename T> void free(Array<T> &a) {
	a.allocator->deallocate(a.data);
	a.data = nullptr;
	a.size = a.capacity = 0;
}

} // namespace array
} // namespace plugin_foundation
