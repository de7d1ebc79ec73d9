// The engine SDK's process-wide records: the API registry and the published
// assertion APIs, one of each per plug-in binary.
#include <stdio.h>
#include <string.h>

#include "platform/plugin_foundation/api_registry.h"
#include "platform/plugin_foundation/assert.h"
#include "platform/plugin_foundation/murmur_hash.h"

namespace plugin_foundation {

namespace {
EngineApiRegistry registry;
// Both pointers start out null, so report_assert_failure does nothing until set_assert_apis has
// supplied both.
engine::EngineFormatApi *assert_format_api;
engine::EngineLoggingApi *assert_logging_api;
} // namespace

void load_api_registry(engine::GetEngineApiFunction get_engine_api) {
	registry.lua = static_cast<engine::EngineLuaApi *>(get_engine_api(engine::ENGINE_LUA_API_ID));
	registry.allocator = static_cast<engine::EngineAllocatorApi *>(get_engine_api(engine::ENGINE_ALLOCATOR_API_ID));
	registry.logging = static_cast<engine::EngineLoggingApi *>(get_engine_api(engine::ENGINE_LOGGING_API_ID));
	registry.profiler = static_cast<engine::EngineProfilerApi *>(get_engine_api(engine::ENGINE_PROFILER_API_ID));
	registry.format = static_cast<engine::EngineFormatApi *>(get_engine_api(engine::ENGINE_FORMAT_API_ID));
}

void clear_api_registry() { registry = EngineApiRegistry(); }

const EngineApiRegistry &api_registry() { return registry; }

// Drops the text while no logging API is loaded, which covers calls before load_api_registry and
// after clear_api_registry.
void log(LogLevel level, const char *system, const char *text) {
	engine::EngineLoggingApi *api = registry.logging;
	if (!api)
		return;
	switch (level) {
	case LOG_INFO:
		api->info(system, text);
		break;
	case LOG_WARNING:
		api->warning(system, text);
		break;
	case LOG_ERROR:
		api->error(system, text);
		break;
	}
}

void vlogf(LogLevel level, const char *system, char *buffer, unsigned buffer_size, const char *format, va_list args) {
	if (!registry.logging || buffer_size == 0)
		return;
	// Longer text is cut to buffer_size - 1 characters plus the terminator: with a size of 8,
	// "overflowing" is logged as "overflo". A size of 0 has returned above, as it leaves no room
	// even for the terminator.
	vsnprintf(buffer, buffer_size, format, args);
	log(level, system, buffer);
}

void set_assert_apis(engine::EngineFormatApi *format, engine::EngineLoggingApi *logging) {
	assert_format_api = format;
	assert_logging_api = logging;
}

void report_assert_failure(const char *expression, const char *file, int line, const char *message) {
	if (!assert_format_api || !assert_logging_api)
		return;
	const char *text =
	    assert_format_api->format("Assertion failed `%s` at `%s:%i` with message %s", expression, file, line, message);
	assert_logging_api->error("[Plugin]", text);
}

// Mixes whole 8-byte blocks first, then the 0 to 7 bytes left over, then scrambles the result. For
// len 13 the loop takes one block and the switch enters at case 5. Changing a constant or the
// order of steps changes the hashes, so values stored or compared elsewhere would no longer match.
uint64_t murmur_hash_64(const void *key, size_t len, uint64_t seed) {
	const uint64_t m = 0xc6a4a7935bd1e995ULL;
	const int r = 47;
	uint64_t h = seed ^ (len * m);
	const unsigned char *data = static_cast<const unsigned char *>(key);
	const unsigned char *end = data + (len / 8) * 8;
	while (data != end) {
		uint64_t k;
		// memcpy lets key have any alignment; the block is read in the machine's own byte order.
		memcpy(&k, data, 8);
		data += 8;
		k *= m;
		k ^= k >> r;
		k *= m;
		h ^= k;
		h *= m;
	}
	// The cases fall through so that each remaining byte lands in its own position, with data[0]
	// lowest. When len is a multiple of 8 no case matches, and the multiplication in case 1 is
	// skipped too.
	switch (len & 7) {
	case 7:
		h ^= uint64_t(data[6]) << 48;
		[[fallthrough]];
	case 6:
		h ^= uint64_t(data[5]) << 40;
		[[fallthrough]];
	case 5:
		h ^= uint64_t(data[4]) << 32;
		[[fallthrough]];
	case 4:
		h ^= uint64_t(data[3]) << 24;
		[[fallthrough]];
	case 3:
		h ^= uint64_t(data[2]) << 16;
		[[fallthrough]];
	case 2:
		h ^= uint64_t(data[1]) << 8;
		[[fallthrough]];
	case 1:
		h ^= uint64_t(data[0]);
		h *= m;
	}
	// Multiplication carries bits only upward, so the shifts bring the high bits back down into
	// the low ones.
	h ^= h >> r;
	h *= m;
	h ^= h >> r;
	return h;
}

} // namespace plugin_foundation
