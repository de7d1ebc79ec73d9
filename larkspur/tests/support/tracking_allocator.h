// Test allocators for the client library. TrackingAllocator keeps every block
// on an intrusive list taken from the C heap (never operator new, so it also
// serves the no-global-heap test) and records every misuse instead of
// crashing: a foreign or repeated free, an alignment other than 4. Its blocks
// are aligned for any object, as the library requires of every allocator, and
// it checks that of each block it hands out. Like every allocator given to
// the library it may be called from endpoint discovery's thread while the
// thread that drives the library allocates too: each call holds its lock.
#pragma once

#include "larkspur/larkspur.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace larkspur_test {

class TrackingAllocator : public larkspur::Allocator {
  public:
	struct Block {
		Block *prev;
		Block *next;
		size_t size;
		size_t pad; // keeps the payload aligned for any object
	};
	static_assert(sizeof(Block) % alignof(std::max_align_t) == 0, "the payload must stay aligned for any object");

	// Counters and limit: read or set them while no other thread allocates.
	size_t live_blocks = 0;
	size_t live_bytes = 0;
	size_t allocations = 0;
	size_t bad_frees = 0;
	size_t bad_alignments = 0;
	/// Allocations refused once this many succeeded (SIZE_MAX: never).
	size_t refuse_after = static_cast<size_t>(-1);

	TrackingAllocator() = default;
	TrackingAllocator(const TrackingAllocator &) = delete;
	TrackingAllocator &operator=(const TrackingAllocator &) = delete;
	~TrackingAllocator() { release_all(); }

	void *allocate(size_t size, size_t alignment) override {
		std::lock_guard<std::mutex> lock(m_mutex);
		if (alignment != 4)
			++bad_alignments;
		if (allocations >= refuse_after)
			return nullptr;
		Block *b = static_cast<Block *>(malloc(sizeof(Block) + size));
		if (!b)
			return nullptr;
		b->prev = nullptr;
		b->next = m_head;
		b->size = size;
		if (m_head)
			m_head->prev = b;
		m_head = b;
		++live_blocks;
		live_bytes += size;
		++allocations;
		if (reinterpret_cast<uintptr_t>(b + 1) % alignof(std::max_align_t) != 0)
			++bad_alignments;
		return b + 1;
	}

	void deallocate(void *p) override {
		if (!p)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		Block *b = static_cast<Block *>(p) - 1;
		Block *it = m_head;
		while (it && it != b)
			it = it->next;
		if (!it) {
			++bad_frees;
			return;
		}
		unlink(b);
		free(b);
	}

	size_t allocated_size(void *) override { return 0; }

	/// True when every block came back and nothing was misused.
	bool clean() const { return live_blocks == 0 && bad_frees == 0 && bad_alignments == 0; }

	void release_all() {
		std::lock_guard<std::mutex> lock(m_mutex);
		while (m_head) {
			Block *b = m_head;
			unlink(b);
			free(b);
		}
	}

  private:
	void unlink(Block *b) {
		if (b->prev)
			b->prev->next = b->next;
		else
			m_head = b->next;
		if (b->next)
			b->next->prev = b->prev;
		--live_blocks;
		live_bytes -= b->size;
	}
	std::mutex m_mutex;
	Block *m_head = nullptr;
};

// Hands every line, with its level ('e', 'w', 'i'), to the logger's add.
class LevelLogger : public larkspur::Logger {
  public:
	void error(const char *format, ...) override {
		va_list args;
		va_start(args, format);
		add('e', format, args);
		va_end(args);
	}
	void warning(const char *format, ...) override {
		va_list args;
		va_start(args, format);
		add('w', format, args);
		va_end(args);
	}
	void info(const char *format, ...) override {
		va_list args;
		va_start(args, format);
		add('i', format, args);
		va_end(args);
	}

  protected:
	~LevelLogger() = default;
	virtual void add(char level, const char *format, va_list args) = 0;
};

// Keeps the last lines in fixed buffers (no heap), one per level.
class RecordingLogger : public LevelLogger {
  public:
	enum { MAX_LINES = 32, LINE_SIZE = 512 };
	char lines[MAX_LINES][LINE_SIZE];
	char levels[MAX_LINES];
	int count = 0;

	bool has(char level, const char *text) const {
		for (int i = 0; i < count && i < MAX_LINES; ++i)
			if (levels[i] == level && strcmp(lines[i], text) == 0)
				return true;
		return false;
	}
	void clear() { count = 0; }

  private:
	void add(char level, const char *format, va_list args) override {
		int slot = count < MAX_LINES ? count : MAX_LINES - 1;
		vsnprintf(lines[slot], LINE_SIZE, format, args);
		levels[slot] = level;
		if (count < MAX_LINES)
			++count;
	}
};

} // namespace larkspur_test
