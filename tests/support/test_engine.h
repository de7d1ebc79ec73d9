// The engine stand-in for plug-in C++ tests that link a plug-in's code
// directly instead of loading it in plugin_host: the engine lookup with a
// Lua API over liblua, strict allocators, log capture and profiler
// counting. Each allocator handle tracks its own blocks; a block freed
// through another handle, a double or foreign free, a bad alignment, a
// block still live when its allocator is destroyed and an allocator never
// destroyed each fail the running test (outside a test, e.g. in a
// benchmark, they are printed and counted in failures()).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/engine/plugin_api.h"

namespace test_engine {

struct LogLine {
	std::string level; // "info", "warning" or "error"
	std::string system;
	std::string text;
};

struct AllocatorStats {
	uint64_t live_blocks;
	uint64_t live_bytes;
	uint64_t allocations; // so far, freed ones included
	bool alive;
};

struct ProfilerStats {
	uint64_t begun;
	uint64_t ended;
	uint64_t depth; // scopes open now
};

/// The engine's lookup: Lua (1), allocator (4), logging (6), profiler (24)
/// and format (25) APIs; null for any other id and for withheld ids.
void *get_engine_api(unsigned api_id);
/// Makes get_engine_api answer null for these ids (empty: none).
void withhold(const std::vector<unsigned> &api_ids);

/// The Lua API's add_module_function sets the function into the global
/// module table of this state (created when missing); without a state it
/// only records the name.
void set_lua_state(lua_State *L);
/// Module functions added so far, in the order they were added.
const std::vector<std::string> &module_functions(const std::string &module);

/// Starts a test afresh: forgets lines, profiler counts, module functions,
/// withheld ids and every allocator record. Reports, as check_clean does,
/// what the previous user left behind.
void reset();
/// Fails the test for each allocator never destroyed (its blocks are then
/// freed) and for profiler scopes left open.
void check_clean();

const std::vector<LogLine> &logs();
void clear_logs();
/// Lines with exactly this level, system and text.
size_t count_logs(const std::string &level, const std::string &system, const std::string &text);

/// The figures of the allocator made with this name (the last one made when
/// there are several); all zero when there is none.
AllocatorStats allocator_stats(const std::string &name);
ProfilerStats profiler_stats();

/// Every failure reported so far, also those reported outside a test.
const std::vector<std::string> &failures();

/// With budget >= 0, only that many more allocations succeed (of any
/// allocator); -1 lifts the limit.
void set_allocation_budget(long budget);

} // namespace test_engine
