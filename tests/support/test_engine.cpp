// The test engine's state: one record per allocator handle and one map of
// live blocks to their owner, so a free through the wrong handle is told
// from a foreign pointer.
#include "tests/support/test_engine.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace engine {
// The engine's allocator object; plug-ins see only the opaque handle.
struct AllocatorObject {
	std::string name;
	uint64_t live_blocks = 0;
	uint64_t live_bytes = 0;
	uint64_t allocations = 0;
	bool alive = true;
};
} // namespace engine

namespace test_engine {

namespace {

struct Block {
	engine::AllocatorObject *owner;
	size_t size;
};

struct State {
	std::vector<std::unique_ptr<engine::AllocatorObject>> allocators;
	std::unordered_map<void *, Block> blocks;
	std::unordered_set<void *> freed;
	std::vector<LogLine> lines;
	std::vector<std::string> failures;
	std::vector<std::pair<std::string, std::vector<std::string>>> modules;
	std::set<unsigned> withheld;
	ProfilerStats profiler = {0, 0, 0};
	lua_State *L = nullptr;
	long budget = -1;
	char format_ring[8][4096];
	unsigned format_next = 0;
};

State &state() {
	static State s;
	return s;
}

void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *format, ...) {
	char buffer[512];
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, sizeof buffer, format, args);
	va_end(args);
	state().failures.push_back(buffer);
	if (::testing::UnitTest::GetInstance()->current_test_info())
		ADD_FAILURE() << "test engine: " << buffer;
	else
		fprintf(stderr, "test engine: %s\n", buffer);
}

bool is_live(engine::AllocatorObject *a) {
	for (auto &p : state().allocators)
		if (p.get() == a)
			return a->alive;
	return false;
}

const char *name_of(engine::AllocatorObject *a) {
	for (auto &p : state().allocators)
		if (p.get() == a)
			return p->name.c_str();
	return "(no allocator)";
}

void free_blocks_of(engine::AllocatorObject *a) {
	State &s = state();
	for (auto it = s.blocks.begin(); it != s.blocks.end();) {
		if (it->second.owner == a) {
			free(it->first);
			it = s.blocks.erase(it);
		} else {
			++it;
		}
	}
	a->live_blocks = 0;
	a->live_bytes = 0;
}

// ---------------------------------------------------------------- allocator API

engine::AllocatorObject *make_allocator(const char *name) {
	state().allocators.push_back(std::make_unique<engine::AllocatorObject>());
	state().allocators.back()->name = name ? name : "(null)";
	return state().allocators.back().get();
}

void destroy_allocator(engine::AllocatorObject *a) {
	if (!is_live(a)) {
		fail("destroy_allocator of an allocator that is not alive");
		return;
	}
	if (a->live_blocks)
		fail("leak: allocator \"%s\" destroyed with %llu live blocks (%llu bytes)", a->name.c_str(),
		     (unsigned long long)a->live_blocks, (unsigned long long)a->live_bytes);
	free_blocks_of(a);
	a->alive = false;
}

void *allocate(engine::AllocatorObject *a, size_t size, size_t alignment) {
	State &s = state();
	if (!is_live(a)) {
		fail("allocate through an allocator that is not alive");
		return nullptr;
	}
	if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
		fail("bad alignment %zu asked of allocator \"%s\"", alignment, a->name.c_str());
		return nullptr;
	}
	if (s.budget == 0)
		return nullptr;
	if (s.budget > 0)
		--s.budget;
	void *p = nullptr;
	if (posix_memalign(&p, alignment < sizeof(void *) ? sizeof(void *) : alignment, size ? size : 1) != 0)
		return nullptr;
	memset(p, 0xa5, size); // stale-looking bytes, so a slot read before it is written shows
	s.freed.erase(p);
	s.blocks[p] = Block{a, size};
	a->live_blocks++;
	a->live_bytes += size;
	a->allocations++;
	return p;
}

void deallocate(engine::AllocatorObject *a, void *memory) {
	State &s = state();
	if (!memory)
		return;
	auto it = s.blocks.find(memory);
	if (it == s.blocks.end()) {
		if (s.freed.count(memory))
			fail("double free of %p through allocator \"%s\"", memory, name_of(a));
		else
			fail("free of %p, which no allocator handed out", memory);
		return;
	}
	engine::AllocatorObject *owner = it->second.owner;
	if (owner != a) {
		fail("block %p of allocator \"%s\" freed through allocator \"%s\"", memory, owner->name.c_str(), name_of(a));
		return;
	}
	owner->live_blocks--;
	owner->live_bytes -= it->second.size;
	s.blocks.erase(it);
	s.freed.insert(memory);
	free(memory);
}

// ---------------------------------------------------------------- Lua API

void add_module_function(const char *module, const char *name, lua_CFunction function) {
	State &s = state();
	std::vector<std::string> *names = nullptr;
	for (auto &m : s.modules)
		if (m.first == module)
			names = &m.second;
	if (!names) {
		s.modules.push_back({module, {}});
		names = &s.modules.back().second;
	}
	names->push_back(name);
	if (!s.L)
		return;
	lua_getglobal(s.L, module);
	if (!lua_istable(s.L, -1)) {
		lua_pop(s.L, 1);
		lua_newtable(s.L);
		lua_pushvalue(s.L, -1);
		lua_setglobal(s.L, module);
	}
	lua_pushcfunction(s.L, function);
	lua_setfield(s.L, -2, name);
	lua_pop(s.L, 1);
}

void set_module_number(const char *module, const char *name, double value) {
	lua_State *L = state().L;
	if (!L)
		return;
	lua_getglobal(L, module);
	if (!lua_istable(L, -1)) {
		lua_pop(L, 1);
		lua_newtable(L);
		lua_pushvalue(L, -1);
		lua_setglobal(L, module);
	}
	lua_pushnumber(L, value);
	lua_setfield(L, -2, name);
	lua_pop(L, 1);
}

void pop_top(lua_State *L) { lua_settop(L, -2); }

engine::EngineLuaApi make_lua_api() {
	engine::EngineLuaApi api;
	memset(&api, 0, sizeof api);
	api.add_module_function = add_module_function;
	api.set_module_number = set_module_number;
#define FILL(name) api.name = &::name;
	ENGINE_LUA_CORE_FUNCTIONS(FILL)
	ENGINE_LUA_AUX_FUNCTIONS(FILL)
#undef FILL
	api.pop = pop_top;
	return api;
}

// ---------------------------------------------------------------- logging, profiler, format

void log_info(const char *system, const char *text) { state().lines.push_back({"info", system, text}); }
void log_warning(const char *system, const char *text) { state().lines.push_back({"warning", system, text}); }
void log_error(const char *system, const char *text) { state().lines.push_back({"error", system, text}); }

void begin_scope(const char *) {
	state().profiler.begun++;
	state().profiler.depth++;
}

void end_scope() {
	ProfilerStats &p = state().profiler;
	if (p.depth == 0) {
		fail("profiler end_scope without an open scope");
		return;
	}
	p.depth--;
	p.ended++;
}

const char *format_text(const char *format, ...) {
	State &s = state();
	char *buffer = s.format_ring[s.format_next++ % 8];
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, sizeof s.format_ring[0], format, args);
	va_end(args);
	return buffer;
}

engine::EngineLuaApi lua_api = make_lua_api();
engine::EngineAllocatorApi allocator_api = {make_allocator, destroy_allocator, allocate, deallocate};
engine::EngineLoggingApi logging_api = {log_info, log_warning, log_error};
engine::EngineProfilerApi profiler_api = {begin_scope, end_scope};
engine::EngineFormatApi format_api = {format_text};

} // namespace

void *get_engine_api(unsigned id) {
	if (state().withheld.count(id))
		return nullptr;
	switch (id) {
	case engine::ENGINE_LUA_API_ID:
		return &lua_api;
	case engine::ENGINE_ALLOCATOR_API_ID:
		return &allocator_api;
	case engine::ENGINE_LOGGING_API_ID:
		return &logging_api;
	case engine::ENGINE_PROFILER_API_ID:
		return &profiler_api;
	case engine::ENGINE_FORMAT_API_ID:
		return &format_api;
	default:
		return nullptr;
	}
}

void withhold(const std::vector<unsigned> &api_ids) {
	state().withheld = std::set<unsigned>(api_ids.begin(), api_ids.end());
}

void set_lua_state(lua_State *L) { state().L = L; }

const std::vector<std::string> &module_functions(const std::string &module) {
	static const std::vector<std::string> none;
	for (auto &m : state().modules)
		if (m.first == module)
			return m.second;
	return none;
}

void check_clean() {
	State &s = state();
	for (auto &a : s.allocators) {
		if (!a->alive)
			continue;
		fail("allocator \"%s\" never destroyed (%llu live blocks)", a->name.c_str(),
		     (unsigned long long)a->live_blocks);
		free_blocks_of(a.get());
		a->alive = false;
	}
	if (s.profiler.depth)
		fail("%llu profiler scopes left open", (unsigned long long)s.profiler.depth);
	s.profiler.depth = 0;
}

void reset() {
	check_clean();
	State &s = state();
	s.allocators.clear();
	s.freed.clear();
	s.lines.clear();
	s.modules.clear();
	s.withheld.clear();
	s.profiler = ProfilerStats{0, 0, 0};
	s.budget = -1;
}

const std::vector<LogLine> &logs() { return state().lines; }

void clear_logs() { state().lines.clear(); }

size_t count_logs(const std::string &level, const std::string &system, const std::string &text) {
	size_t n = 0;
	for (const LogLine &l : state().lines)
		n += l.level == level && l.system == system && l.text == text;
	return n;
}

AllocatorStats allocator_stats(const std::string &name) {
	AllocatorStats stats = {0, 0, 0, false};
	for (auto &a : state().allocators)
		if (a->name == name)
			stats = AllocatorStats{a->live_blocks, a->live_bytes, a->allocations, a->alive};
	return stats;
}

ProfilerStats profiler_stats() { return state().profiler; }

const std::vector<std::string> &failures() { return state().failures; }

void set_allocation_budget(long budget) { state().budget = budget; }

} // namespace test_engine
