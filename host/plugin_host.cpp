// plugin_host: the stand-in for the game engine. It loads plug-ins through
// get_plugin_api, hands them the engine APIs of platform/engine/plugin_api.h,
// runs one Lua 5.1 script against the modules they register, then shuts them
// down. It is deliberately strict: every engine allocation is tracked, and a
// leak, a double free, a foreign or misaligned block, an unbalanced profiler
// scope or a script error makes the run fail with a "plugin_host: " line.
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

extern "C" {
#include <lualib.h>
}

#include "platform/engine/plugin_api.h"

namespace {

// ---------------------------------------------------------------- state

struct LogLine {
	// Owned copies, so a line outlives the caller's buffers and the plug-in that logged it. A null
	// system or text is stored as an empty string.
	std::string level, system, text;
};

// What is known of one block still held; the address itself is the key in Host::blocks.
struct Block {
	// Stays valid after the allocator is destroyed, because its object is kept until the host
	// exits.
	engine::AllocatorObject *owner;
	// The size asked for, not the size reserved: a request for 0 bytes is recorded as 0.
	size_t size;
};

} // namespace

namespace engine {
// The engine's allocator object; plug-ins see only the opaque handle.
struct AllocatorObject {
	std::string name;
	uint64_t live_blocks = 0;
	uint64_t live_bytes = 0;
	// Counts successful allocations and never goes down, unlike the two live counts.
	uint64_t allocations = 0;
	// Cleared by destroy_allocator. The object remains in Host::allocators so that later use of
	// its handle can be recognised.
	bool alive = true;
};
} // namespace engine

namespace {

// What load_plugin found out about one plug-in, for unload_plugins and for Host.plugins.
struct PluginRecord {
	// The path as given on the command line, without the "./" load_plugin may put in front.
	std::string path;
	void *library = nullptr;
	// Supplied by the plug-in, so it is used only while library is still open.
	engine::PluginEntryTable *table = nullptr;
	std::string name;
	// Indices, from 0, of the entry table slots that are not null.
	std::vector<int> slots;
	// True when a second request for id 0 gave the same pointer as the first.
	bool same_table = false;
	bool other_ids_null = false;
};

// All state of the run in one object, since the engine API functions are plain C callbacks with no
// context argument to carry it.
struct Host {
	// Set only between main's creation of the state and lua_close; the Lua API functions below use
	// it unchecked.
	lua_State *L = nullptr;
	bool quiet = false;
	std::set<unsigned> withheld;
	std::vector<LogLine> logs;
	std::vector<std::string> failures;
	// Entries are added but never removed. The unique_ptr keeps each object's address fixed while
	// the vector grows, and that address is the handle plug-ins hold.
	std::vector<std::unique_ptr<engine::AllocatorObject>> allocators;
	// Blocks handed out and not yet freed. An address is in blocks or in freed, never in both.
	std::unordered_map<void *, Block> blocks;
	// Addresses given back through deallocate; they serve only to tell a double free from a
	// foreign block.
	std::unordered_set<void *> freed;
	uint64_t scopes_begun = 0, scopes_ended = 0, scope_depth = 0;
	std::map<std::string, std::set<std::string>> module_functions;
	std::vector<PluginRecord> plugins;
	char format_ring[8][8192];
	unsigned format_next = 0;
};

Host host;

void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Records the failure and goes on, so one run can report several problems; main turns a non-empty
// list into exit status 1. Text beyond 1023 characters is cut off.
void fail(const char *format, ...) {
	char buffer[1024];
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, sizeof buffer, format, args);
	va_end(args);
	host.failures.push_back(buffer);
	fprintf(stderr, "plugin_host: %s\n", buffer);
}

// Compares the pointer with the known objects before reading through it, so a stale or foreign
// handle can be tested. As destroyed objects are kept, a new allocator cannot get the address of
// an old one and make its handle look alive.
bool is_live_allocator(engine::AllocatorObject *a) {
	for (auto &p : host.allocators)
		if (p.get() == a)
			return a->alive;
	return false;
}

// ---------------------------------------------------------------- Lua API (1)

void push_module_table(lua_State *L, const char *module) {
	// Leaves the module's table on the stack for the caller to pop. A global of that name that is
	// not a table is replaced by a new one.
	lua_getglobal(L, module);
	if (lua_istable(L, -1))
		return;
	lua_pop(L, 1);
	lua_newtable(L);
	// lua_setglobal pops its value, so a second reference is pushed to keep the table on the
	// stack.
	lua_pushvalue(L, -1);
	lua_setglobal(L, module);
}

void add_module_function(const char *module, const char *name, lua_CFunction function) {
	push_module_table(host.L, module);
	lua_pushcfunction(host.L, function);
	lua_setfield(host.L, -2, name);
	lua_pop(host.L, 1);
	host.module_functions[module].insert(name);
}

void set_module_number(const char *module, const char *name, double value) {
	push_module_table(host.L, module);
	lua_pushnumber(host.L, value);
	lua_setfield(host.L, -2, name);
	lua_pop(host.L, 1);
}

// lua_pop is a macro and has no address to put in the API table; this does the work of lua_pop(L,
// 1).
void pop_top(lua_State *L) { lua_settop(L, -2); }

engine::EngineLuaApi make_lua_api() {
	engine::EngineLuaApi api;
	// Zeroed first, so a member not filled in below reads as null rather than as garbage.
	memset(&api, 0, sizeof api);
	api.add_module_function = add_module_function;
	api.set_module_number = set_module_number;
// The two list macros apply FILL to each name they hold, pointing the member at the global
// function of the same name.
#define FILL(name) api.name = &::name;
	ENGINE_LUA_CORE_FUNCTIONS(FILL)
	ENGINE_LUA_AUX_FUNCTIONS(FILL)
#undef FILL
	api.pop = pop_top;
	return api;
}

// ---------------------------------------------------------------- allocator API (4)

engine::AllocatorObject *make_allocator(const char *name) {
	host.allocators.push_back(std::make_unique<engine::AllocatorObject>());
	host.allocators.back()->name = name ? name : "(null)";
	return host.allocators.back().get();
}

// Frees the memory but leaves the allocator's counts alone; callers report from those counts.
void release_blocks_of(engine::AllocatorObject *a) {
	for (auto it = host.blocks.begin(); it != host.blocks.end();) {
		if (it->second.owner == a) {
			free(it->first);
			// erase gives the next valid iterator; stepping on from the erased one would be
			// undefined.
			it = host.blocks.erase(it);
		} else {
			++it;
		}
	}
}

// Live blocks are reported as one leak and then freed. The report comes first, while the counts
// and the blocks still agree.
void destroy_allocator(engine::AllocatorObject *a) {
	if (!is_live_allocator(a)) {
		fail("destroy_allocator of an allocator that is not alive");
		return;
	}
	if (a->live_blocks)
		fail("leak: allocator \"%s\" destroyed with %llu live blocks (%llu bytes)", a->name.c_str(),
			 (unsigned long long)a->live_blocks, (unsigned long long)a->live_bytes);
	release_blocks_of(a);
	a->alive = false;
}

// Answers null for a dead allocator, a bad alignment or exhausted memory. The first two are
// failures of the run, the last is not.
void *allocate(engine::AllocatorObject *a, size_t size, size_t alignment) {
	if (!is_live_allocator(a)) {
		fail("allocate through an allocator that is not alive");
		return nullptr;
	}
	// A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8 and is
	// refused. Zero would pass that test, so it is checked by itself.
	if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
		fail("misaligned request: allocator \"%s\" asked for alignment %zu", a->name.c_str(), alignment);
		return nullptr;
	}
	void *p = nullptr;
	// posix_memalign refuses alignments below the size of a pointer, so with 8-byte pointers a
	// request for 4 becomes 8. A size of 0 asks for 1 byte, to get a real address that can be
	// tracked and freed.
	size_t align = alignment < sizeof(void *) ? sizeof(void *) : alignment;
	if (posix_memalign(&p, align, size ? size : 1) != 0)
		return nullptr;
	// The heap may reuse an address freed earlier; from here on it is a live block again.
	host.freed.erase(p);
	host.blocks[p] = Block{a, size};
	a->live_blocks++;
	a->live_bytes += size;
	a->allocations++;
	return p;
}

// Freeing null does nothing. Memory goes back to the heap only if the block is live and the
// allocator is its owner; anything else is reported and left alone.
void deallocate(engine::AllocatorObject *a, void *memory) {
	if (!memory)
		return;
	auto it = host.blocks.find(memory);
	if (it == host.blocks.end()) {
		if (host.freed.count(memory))
			fail("double free of %p through allocator \"%s\"", memory, is_live_allocator(a) ? a->name.c_str() : "?");
		else
			fail("free of %p, which no engine allocator handed out (a foreign or misaligned block)", memory);
		return;
	}
	engine::AllocatorObject *owner = it->second.owner;
	// The block stays tracked under its owner, which can still free it properly; otherwise it
	// shows up as a leak as well.
	if (owner != a) {
		fail("block %p of allocator \"%s\" freed through allocator \"%s\"", memory, owner->name.c_str(),
			 is_live_allocator(a) ? a->name.c_str() : "(not alive)");
		return;
	}
	owner->live_blocks--;
	// The size has to be read before erase, which invalidates the iterator.
	owner->live_bytes -= it->second.size;
	host.blocks.erase(it);
	host.freed.insert(memory);
	free(memory);
}

// ---------------------------------------------------------------- logging (6), profiler (24), format (25)

void log_line(const char *level, const char *system, const char *text) {
	// Recorded before the quiet check: --quiet silences stdout only, and scripts still find the
	// line through Host.logs.
	host.logs.push_back(LogLine{level, system ? system : "", text ? text : ""});
	if (!host.quiet)
		printf("%s [%s] %s\n", level, system ? system : "", text ? text : "");
}
void log_info(const char *system, const char *text) { log_line("info", system, text); }
void log_warning(const char *system, const char *text) { log_line("warning", system, text); }
void log_error(const char *system, const char *text) { log_line("error", system, text); }

void begin_scope(const char *name) {
	(void)name;
	host.scopes_begun++;
	host.scope_depth++;
}

void end_scope() {
	// The depth is unsigned, so going below zero would wrap to a huge number and upset the balance
	// check at the end of the run.
	if (host.scope_depth == 0) {
		fail("profiler end_scope without an open scope");
		return;
	}
	host.scope_depth--;
	host.scopes_ended++;
}

const char *format_text(const char *format, ...) {
	// Eight buffers in turn: a result holds until the eighth call after it overwrites the same
	// buffer. Longer text is cut to 8191 characters.
	char *buffer = host.format_ring[host.format_next++ % 8];
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, sizeof host.format_ring[0], format, args);
	va_end(args);
	return buffer;
}

engine::EngineLuaApi lua_api = make_lua_api();
engine::EngineAllocatorApi allocator_api = {make_allocator, destroy_allocator, allocate, deallocate};
// Filled by position. These three functions share one signature, so a swap would compile and
// record lines under the wrong level.
engine::EngineLoggingApi logging_api = {log_info, log_warning, log_error};
engine::EngineProfilerApi profiler_api = {begin_scope, end_scope};
engine::EngineFormatApi format_api = {format_text};

void *get_engine_api(unsigned id) {
	// Checked before the lookup, so --withhold can make an API that exists look absent to
	// plug-ins.
	if (host.withheld.count(id))
		return nullptr;
	switch (id) {
	case engine::ENGINE_LUA_API_ID: return &lua_api;
	case engine::ENGINE_ALLOCATOR_API_ID: return &allocator_api;
	case engine::ENGINE_LOGGING_API_ID: return &logging_api;
	case engine::ENGINE_PROFILER_API_ID: return &profiler_api;
	case engine::ENGINE_FORMAT_API_ID: return &format_api;
	default: return nullptr;
	}
}

// ---------------------------------------------------------------- the script's Host table

void set_number(lua_State *L, const char *name, double value) {
	lua_pushnumber(L, value);
	lua_setfield(L, -2, name);
}

int host_logs(lua_State *L) {
	lua_createtable(L, int(host.logs.size()), 0);
	int i = 1;
	for (const LogLine &line : host.logs) {
		lua_createtable(L, 0, 3);
		lua_pushstring(L, line.level.c_str());
		lua_setfield(L, -2, "level");
		lua_pushstring(L, line.system.c_str());
		lua_setfield(L, -2, "system");
		lua_pushstring(L, line.text.c_str());
		lua_setfield(L, -2, "text");
		lua_rawseti(L, -2, i++);
	}
	return 1;
}

int host_clear_logs(lua_State *) {
	host.logs.clear();
	return 0;
}

int host_has_log(lua_State *L) {
	const char *level = luaL_checkstring(L, 1);
	const char *system = luaL_checkstring(L, 2);
	size_t length = 0;
	const char *text = luaL_checklstring(L, 3, &length);
	bool found = false;
	// Matches whole strings only: a script has to give the exact text of the line.
	for (const LogLine &line : host.logs)
		if (line.level == level && line.system == system && line.text == std::string(text, length))
			found = true;
	lua_pushboolean(L, found);
	return 1;
}

int host_allocator_stats(lua_State *L) {
	const char *name = luaL_checkstring(L, 1);
	uint64_t live_blocks = 0, live_bytes = 0, allocations = 0, count = 0;
	for (auto &a : host.allocators) {
		// Destroyed allocators stay in the list and are skipped here, so a name whose allocators
		// are all gone gives nil.
		if (!a->alive || a->name != name)
			continue;
		live_blocks += a->live_blocks;
		live_bytes += a->live_bytes;
		allocations += a->allocations;
		count++;
	}
	if (count == 0) {
		lua_pushnil(L);
		return 1;
	}
	lua_createtable(L, 0, 4);
	set_number(L, "live_blocks", double(live_blocks));
	set_number(L, "live_bytes", double(live_bytes));
	set_number(L, "allocations", double(allocations));
	set_number(L, "allocators", double(count));
	return 1;
}

int host_profiler_stats(lua_State *L) {
	lua_createtable(L, 0, 3);
	set_number(L, "begun", double(host.scopes_begun));
	set_number(L, "ended", double(host.scopes_ended));
	set_number(L, "depth", double(host.scope_depth));
	return 1;
}

int host_module_functions(lua_State *L) {
	const char *module = luaL_checkstring(L, 1);
	lua_newtable(L);
	auto it = host.module_functions.find(module);
	if (it == host.module_functions.end())
		return 1;
	int i = 1;
	// Sorted and without duplicates, as the names come from a std::set.
	for (const std::string &name : it->second) {
		lua_pushstring(L, name.c_str());
		lua_rawseti(L, -2, i++);
	}
	return 1;
}

int host_plugins(lua_State *L) {
	lua_createtable(L, int(host.plugins.size()), 0);
	int i = 1;
	for (const PluginRecord &p : host.plugins) {
		lua_createtable(L, 0, 5);
		lua_pushstring(L, p.path.c_str());
		lua_setfield(L, -2, "path");
		lua_pushstring(L, p.name.c_str());
		lua_setfield(L, -2, "name");
		lua_createtable(L, int(p.slots.size()), 0);
		for (size_t s = 0; s < p.slots.size(); ++s) {
			lua_pushinteger(L, p.slots[s]);
			lua_rawseti(L, -2, int(s + 1));
		}
		lua_setfield(L, -2, "slots");
		lua_pushboolean(L, p.same_table);
		lua_setfield(L, -2, "same_table");
		lua_pushboolean(L, p.other_ids_null);
		lua_setfield(L, -2, "other_ids_null");
		lua_rawseti(L, -2, i++);
	}
	return 1;
}

void register_host_table(lua_State *L) {
	static const luaL_Reg functions[] = {
		{"logs", host_logs},
		{"clear_logs", host_clear_logs},
		{"has_log", host_has_log},
		{"allocator_stats", host_allocator_stats},
		{"profiler_stats", host_profiler_stats},
		{"module_functions", host_module_functions},
		{"plugins", host_plugins},
		{nullptr, nullptr},
	};
	luaL_register(L, "Host", functions);
	lua_pop(L, 1);
}

// ---------------------------------------------------------------- plug-ins

bool load_plugin(const std::string &path) {
	PluginRecord p;
	p.path = path;
	// A bare file name would send dlopen searching the library path.
	std::string file = path.find('/') == std::string::npos ? "./" + path : path;
	// RTLD_NOW makes an unresolved symbol fail here rather than in the middle of the run;
	// RTLD_LOCAL keeps one plug-in's symbols from resolving another's.
	p.library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!p.library) {
		fail("cannot load plug-in %s: %s", path.c_str(), dlerror());
		return false;
	}
	auto get_plugin_api = reinterpret_cast<engine::GetPluginApiFunction>(dlsym(p.library, "get_plugin_api"));
	if (!get_plugin_api) {
		fail("plug-in %s exports no get_plugin_api", path.c_str());
		dlclose(p.library);
		return false;
	}
	p.other_ids_null = true;
	// Probes ids 1 to 31; a single non-null answer clears the flag. The result is only recorded
	// for scripts and does not fail the load.
	for (unsigned id = 1; id < 32; ++id)
		if (get_plugin_api(id))
			p.other_ids_null = false;
	p.table = get_plugin_api(0);
	if (!p.table) {
		fail("plug-in %s returned no entry table for id 0", path.c_str());
		dlclose(p.library);
		return false;
	}
	p.same_table = get_plugin_api(0) == p.table;
	// Viewed as an array of pointers so that every slot is examined, not just the entries this
	// host calls.
	void **slots = reinterpret_cast<void **>(p.table);
	for (unsigned s = 0; s < engine::PLUGIN_ENTRY_TABLE_SLOTS; ++s)
		if (slots[s])
			p.slots.push_back(int(s));
	if (p.table->get_name) {
		const char *name = p.table->get_name();
		// Copied, because the text belongs to the plug-in and may go with it.
		p.name = name ? name : "";
	}
	// Setup may register Lua functions at once, so host.L must exist before any plug-in is loaded.
	if (p.table->setup)
		p.table->setup(get_engine_api);
	// Reached only after setup, so unload_plugins calls shutdown only on plug-ins that got this
	// far.
	host.plugins.push_back(p);
	return true;
}

void unload_plugins() {
	// Last loaded, first shut down. Each library is closed only after its shutdown returns, since
	// that code lives in it.
	for (auto it = host.plugins.rbegin(); it != host.plugins.rend(); ++it) {
		if (it->table->shutdown)
			it->table->shutdown();
		dlclose(it->library);
	}
	host.plugins.clear();
}

// Message handler for lua_pcall. It runs before the stack unwinds, so the trace still shows where
// the error arose.
int traceback(lua_State *L) {
	const char *message = lua_tostring(L, 1);
	lua_getglobal(L, "debug");
	lua_getfield(L, -1, "traceback");
	lua_pushstring(L, message ? message : "(error object is not a string)");
	// Level 0 is debug.traceback and level 1 this handler, so the trace starts at 2, the function
	// that failed.
	lua_pushinteger(L, 2);
	lua_call(L, 2, 1);
	return 1;
}

bool run_script(lua_State *L, const char *path, int argc, char **argv) {
	lua_createtable(L, argc, 1);
	lua_pushstring(L, path);
	// Follows the lua command's layout: "script.lua a b" gives arg[0] "script.lua", arg[1] "a" and
	// arg[2] "b". The arguments reach the script only through this table.
	lua_rawseti(L, -2, 0);
	for (int i = 0; i < argc; ++i) {
		lua_pushstring(L, argv[i]);
		lua_rawseti(L, -2, i + 1);
	}
	lua_setglobal(L, "arg");
	// Pushed before the chunk, which puts the handler at -2 when lua_pcall is called without
	// arguments.
	lua_pushcfunction(L, traceback);
	if (luaL_loadfile(L, path) != 0) {
		fail("cannot load script: %s", lua_tostring(L, -1));
		lua_pop(L, 2);
		return false;
	}
	if (lua_pcall(L, 0, 0, -2) != 0) {
		fail("script error: %s", lua_tostring(L, -1));
		// A failed lua_pcall replaces the chunk with the error message, so message and handler are
		// popped; after success only the handler is left.
		lua_pop(L, 2);
		return false;
	}
	lua_pop(L, 1);
	return true;
}

int usage() {
	fprintf(stderr, "usage: plugin_host [--plugin PATH]... [--withhold ID[,ID...]] [--quiet] script.lua [args...]\n");
	return 2;
}

} // namespace

// Exit status is 0 for a run without failures, 1 when any was recorded and 2 for a bad command
// line.
int main(int argc, char **argv) {
	std::vector<std::string> plugin_paths;
	int i = 1;
	// Stops at the first argument without a leading "--", so options after the script name go to
	// the script.
	for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
		std::string option = argv[i];
		if (option == "--quiet") {
			host.quiet = true;
		} else if (option == "--plugin" && i + 1 < argc) {
			plugin_paths.push_back(argv[++i]);
		} else if (option == "--withhold" && i + 1 < argc) {
			// strtok cuts the argument up in place: "4,6" withholds ids 4 and 6.
			for (char *item = strtok(argv[++i], ","); item; item = strtok(nullptr, ","))
				host.withheld.insert(unsigned(strtoul(item, nullptr, 10)));
		} else {
			return usage();
		}
	}
	if (i >= argc)
		return usage();
	const char *script = argv[i++];
	// Line buffering keeps log lines in step with the failures on stderr when output goes to a
	// pipe or file. It has to be set before anything is printed.
	setvbuf(stdout, nullptr, _IOLBF, 0);

	host.L = luaL_newstate();
	luaL_openlibs(host.L);
	register_host_table(host.L);

	bool ok = true;
	// The call stands before "&& ok" so that the remaining plug-ins are still tried after one
	// fails; the script then does not run.
	for (const std::string &path : plugin_paths)
		ok = load_plugin(path) && ok;
	if (ok)
		ok = run_script(host.L, script, argc - i, argv + i);

	// Finalizers run while the plug-ins are still loaded, as in the engine,
	// whose Lua state goes before its plug-ins.
	lua_close(host.L);
	host.L = nullptr;
	unload_plugins();

	// Checked after unloading, so a scope closed in a plug-in's shutdown still counts as balanced.
	if (host.scope_depth != 0)
		fail("profiler scopes unbalanced: %llu left open", (unsigned long long)host.scope_depth);
	// Only now is a living allocator a fault, as plug-ins may destroy theirs in shutdown.
	for (auto &a : host.allocators) {
		if (a->alive)
			fail("allocator \"%s\" never destroyed (%llu live blocks)", a->name.c_str(),
				 (unsigned long long)a->live_blocks);
		release_blocks_of(a.get());
	}
	if (!host.failures.empty()) {
		fprintf(stderr, "plugin_host: FAILED with %zu problem(s)\n", host.failures.size());
		return 1;
	}
	return 0;
}
