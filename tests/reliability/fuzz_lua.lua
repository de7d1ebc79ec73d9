-- The bad-argument fuzzer of the plug-ins' Lua modules, run by plugin_host:
--
--   plugin_host --plugin <backend> --plugin <rules> --plugin <fuzz_aid> \
--       fuzz_lua.lua SEED CALLS [trace]
--
-- It calls every function of Backend, BackendItem, BackendStats,
-- BackendSession and CriteriaMatcher in random order with random arguments
-- (none, nil, booleans, integers, huge, negative, NaN and infinite numbers,
-- empty, long and binary strings, tables of every shape, functions, threads,
-- light userdata live, stale and foreign, full userdata), while it walks the
-- backend through its states (no backend, created, connected, logged in,
-- destroyed) and keeps rule stores live, sorted, unsorted, destroyed and
-- destroyed twice. Now and then it leaves finalizers behind just before a
-- call, which, when they run inside a module function, destroy the backend,
-- create a new one, raise, or call another module function with arguments of
-- their own; for some rounds the collector steps at every allocation, so
-- they run inside the very next call. The draws come from a PRNG of its own
-- (finalizers are drawn when they are armed), so a seed replays the same
-- draws on every platform.
--
-- The run passes when no function raises (but with a finalizer's own error,
-- passed through unchanged), every allocator is empty at the end and the
-- host (its exit status) reports nothing; a crash ends the run, and `trace`
-- then names each call before it is made. The last line reads "fuzz: seed S,
-- N calls, K kinds of argument tried, F faults met".
--
-- Modules that a plug-in given to the host does not register are left out
-- and named; the backend road needs the backend stand-in on its default
-- ports.
local seed = tonumber(arg and arg[1]) or 1
local calls_wanted = tonumber(arg and arg[2]) or 2000
local trace = arg and arg[3] == "trace"
local steam_id = 76561198700000000 + (seed % 100000) * 1000
local title_base = 820000 + (seed % 1000) * 100

-- ---------------------------------------------------------------------------
-- The PRNG: Park and Miller's minimal standard generator. Every product
-- stays below 2^53, so doubles compute it exactly on any platform.
local state = seed % 2147483646 + 1
local function next_raw()
	state = (state * 16807) % 2147483647
	return state
end
-- Small seeds start on small numbers: the first draws are dropped.
for _ = 1, 16 do next_raw() end
-- An integer in [lo, hi].
local function rand(lo, hi) return lo + next_raw() % (hi - lo + 1) end
local function chance(percent) return rand(1, 100) <= percent end
local function pick(list) return list[rand(1, #list)] end

-- ---------------------------------------------------------------------------
-- What the run has met

local faults = {}
local fault_count = 0
local function fault(text)
	fault_count = fault_count + 1
	if not faults[text] then
		faults[text] = 0
		io.stderr:write("FAULT " .. text .. "\n")
	end
	faults[text] = faults[text] + 1
end

local tried = {} -- function .. ":" .. argument kind -> true
local tried_count = 0
local call_count = 0

-- ---------------------------------------------------------------------------
-- Rule stores the run made, by their light userdata: true while live.

-- Kept in the order they were made, so a seed picks the same ones whatever
-- addresses the allocator hands out.
local store_list = {} -- { value =, live = }
local store_entry = {} -- value -> entry
local function add_store(value)
	local e = store_entry[value]
	if e then
		e.live = true -- an address handed out again
	else
		e = { value = value, live = true }
		store_entry[value] = e
		store_list[#store_list + 1] = e
	end
end
local function drop_store(value)
	local e = store_entry[value]
	if e then e.live = false end
end
local function store_where(live)
	local found = {}
	for _, e in ipairs(store_list) do
		if e.live == live then found[#found + 1] = e.value end
	end
	if #found == 0 then return nil end
	return found[rand(1, #found)]
end
local function live_store() return store_where(true) end
local function stale_store() return store_where(false) end

-- ---------------------------------------------------------------------------
-- The arguments

-- Ids the backend handed out (entities, transactions), so that calls reach
-- real entities and commits and not only refusals.
local known_ids = {}
local function remember_id(v)
	if type(v) == "number" and #known_ids < 256 then known_ids[#known_ids + 1] = v end
end

local function raiser() error("a function given as an argument was called") end
local raising_meta = {
	__index = raiser, __newindex = raiser, __len = raiser, __tostring = raiser,
	__concat = raiser, __eq = raiser, __lt = raiser, __le = raiser, __call = raiser,
	__metatable = "locked",
}

local function binary_string(n)
	local parts = {}
	for i = 1, n do parts[i] = string.char(rand(0, 255)) end
	return table.concat(parts)
end

local long_string = string.rep("x", 70000)
local huge_string = string.rep("\255\0", 300000)
local cyclic = {}
cyclic[1] = cyclic
cyclic.self = cyclic
local deep = {}
do
	local t = deep
	for _ = 1, 200 do
		t[1] = {}
		t = t[1]
	end
end

local contexts = { "global_context", "query_context", "user_context", "user_memory", "faction_memory" }

-- A criterion that is sometimes good and sometimes broken in one place.
local function criterion()
	local c = { pick(contexts), pick({ "hp", "concept", "who", "k" .. rand(1, 9) }), rand(0, 7),
		chance(50) and rand(-5, 100) or pick({ "a", "b", "5" }) }
	if chance(20) then c[5] = chance(50) end
	if chance(30) then c[rand(1, 5)] = pick({ {}, true, 0 / 0, 1 / 0, -1, 2 ^ 40, "", print }) end
	return c
end
local function criteria()
	local list = {}
	for i = 1, rand(0, 14) do list[i] = criterion() end
	return list
end
local function query_contexts()
	local list = {}
	for i = 1, rand(0, 7) do
		if chance(80) then
			local t = {}
			for _ = 1, rand(0, 8) do
				local key = pick({ "hp", "concept", "who", "k" .. rand(1, 9), rand(1, 5), true })
				t[key] = pick({ rand(-5, 100), "a", "b", true, false, 0 / 0, 1 / 0, {}, print })
			end
			list[i] = t
		else
			list[i] = pick({ 5, "x", true })
		end
	end
	if chance(10) then setmetatable(list, raising_meta) end
	return list
end

-- Each kind makes one value; the kind's name is what the tally counts.
local kinds = {
	{ "nil", function() return nil end },
	{ "true", function() return true end },
	{ "false", function() return false end },
	{ "zero", function() return 0 end },
	{ "small", function() return rand(-3, 12) end },
	{ "integer", function() return rand(0, 100000) end },
	{ "fraction", function() return rand(-100, 100) + 0.5 end },
	{ "huge", function() return pick({ 2 ^ 31, 2 ^ 32, 2 ^ 53, 2 ^ 63, 2 ^ 64, 1e308, -2 ^ 31 - 1 }) end },
	{ "negative", function() return -rand(1, 2 ^ 31) end },
	{ "nan", function() return 0 / 0 end },
	{ "infinite", function() return chance(50) and 1 / 0 or -1 / 0 end },
	{ "empty string", function() return "" end },
	{ "numeric string", function() return pick({ "12", "-1", "3.9", "0x10", "1e400", " 7 " }) end },
	{ "word", function() return pick({ "open_chest", "fail_with_code", "level", "sword_iron", "loot", "a", "traits" }) end },
	{ "long string", function() return long_string end },
	{ "huge string", function() return huge_string end },
	{ "binary string", function() return binary_string(rand(1, 300)) end },
	{ "format string", function() return "%s%n%d%x%%%s" end },
	{ "empty table", function() return {} end },
	{ "nested table", function() return deep end },
	{ "cyclic table", function() return cyclic end },
	{ "keyed table", function() return { [true] = 1, [2.5] = "x", [print] = 3, [{}] = 4, a = { b = { c = 1 } } } end },
	{ "metatable", function() return setmetatable({ 1, 2, 3 }, raising_meta) end },
	{ "criteria", criteria },
	{ "contexts", query_contexts },
	{ "function", function() return pick({ print, raiser, function() end }) end },
	{ "thread", function() return coroutine.create(function() end) end },
	{ "full userdata", function() return pick({ newproxy(false), newproxy(true), io.stdout }) end },
	{ "foreign light userdata", function()
		if not FuzzAid then return newproxy(false) end
		return pick({ FuzzAid.light(), FuzzAid.light(0), FuzzAid.light(1), FuzzAid.light(4096), FuzzAid.light(2 ^ 47) })
	end },
	{ "known id", function() return #known_ids > 0 and known_ids[rand(1, #known_ids)] or 0 end },
	{ "live store", function() return live_store() end },
	{ "stale store", function() return stale_store() end },
}

local function draw_args(name)
	local args = {}
	-- Now and then far more arguments than any function reads.
	local n = chance(3) and rand(6, 240) or rand(0, 5)
	local shown = {}
	for i = 1, n do
		local kind = kinds[rand(1, #kinds)]
		args[i] = kind[2]()
		shown[i] = kind[1]
		local key = name .. ":" .. kind[1]
		if not tried[key] then
			tried[key] = true
			tried_count = tried_count + 1
		end
	end
	if n == 0 then
		local key = name .. ":none"
		if not tried[key] then
			tried[key] = true
			tried_count = tried_count + 1
		end
	end
	return args, n, shown
end

-- Backend.create talks only to the local stand-in: the production and
-- staging environments name hosts of the real service, so the fuzzer keeps
-- the environment at ENV_DEV or a number that names no environment.
local function guard_args(module, name, args, n)
	if module == "Backend" and name == "create" then
		local env = pick({ 2, 3, 7, -5, 2 ^ 40, 2.9, "2" })
		args[2] = env
		if n < 2 then n = 2 end
	end
	return args, n
end

-- ---------------------------------------------------------------------------
-- The modules

local module_names = { "Backend", "BackendItem", "BackendStats", "BackendSession", "CriteriaMatcher" }
local functions = {} -- { module, name }
local missing = {}
for _, m in ipairs(module_names) do
	local names = Host.module_functions(m)
	if #names == 0 or _G[m] == nil then
		missing[#missing + 1] = m
	else
		for _, name in ipairs(names) do functions[#functions + 1] = { m, name } end
	end
end
local have_backend = _G.Backend ~= nil

local function describe(args, n)
	local parts = {}
	for i = 1, n do
		local v = args[i]
		local t = type(v)
		if t == "string" then
			parts[i] = #v <= 24 and string.format("%q", v) or ("string of " .. #v)
		elseif t == "number" or t == "boolean" or t == "nil" then
			parts[i] = tostring(v)
		else
			parts[i] = t
		end
	end
	return table.concat(parts, ", ")
end

-- ---------------------------------------------------------------------------
-- Finalizers

-- The error a finalizer raises: it must come out of the call unchanged.
local RAISED = setmetatable({}, { __tostring = function() return "a finalizer's own error" end })
local is_module_function = {}
local finalizer_functions = {} -- every function but those that make a rule store the tally would miss
for _, entry in ipairs(functions) do
	is_module_function[_G[entry[1]][entry[2]]] = true
	if not (entry[1] == "CriteriaMatcher" and entry[2] == "initialize") then
		finalizer_functions[#finalizer_functions + 1] = entry
	end
end
local finalizers = { armed = 0, inside = 0, raised = 0, on = true }

local function draw_finalizer()
	local r = rand(1, 10)
	if have_backend and r <= 2 then return { what = "destroy" } end
	if have_backend and r <= 4 then return { what = "create", title = title_base + rand(0, 99) } end
	if r <= 6 then return { what = "raise" } end
	local entry = finalizer_functions[rand(1, #finalizer_functions)]
	local args, n = draw_args(entry[1] .. "." .. entry[2])
	args, n = guard_args(entry[1], entry[2], args, n)
	return { what = "call", module = entry[1], name = entry[2], args = args, n = n }
end

local function run_finalizer(plan)
	if plan.what == "destroy" then
		Backend.destroy()
	elseif plan.what == "create" then
		Backend.create(plan.title, 2)
	elseif plan.what == "raise" then
		error(RAISED)
	else
		_G[plan.module][plan.name](unpack(plan.args, 1, plan.n))
	end
end

-- A proxy whose finalizer carries out the plan when it runs inside a module
-- function. Anywhere else the fuzzer's own code would meet its error, so it
-- leaves a new proxy with the same plan instead, a few dozen times at most:
-- with the collector tuned, that one runs at the next allocation.
local function finalizer_proxy(plan)
	local proxy = newproxy(true)
	getmetatable(proxy).__gc = function()
		if not finalizers.on then return end
		if is_module_function[debug.getinfo(2, "f").func] then
			finalizers.inside = finalizers.inside + 1
			run_finalizer(plan)
		elseif plan.lives > 0 then
			plan.lives = plan.lives - 1
			finalizer_proxy(plan)
		end
	end
	return proxy
end

-- count proxies, held in the table returned until the call lets them go.
local function arm_finalizers(count)
	local held = {}
	for i = 1, count do
		local plan = draw_finalizer()
		plan.lives = 40
		held[i] = finalizer_proxy(plan)
	end
	finalizers.armed = finalizers.armed + count
	return held
end

local function pack(...) return { n = select("#", ...), ... } end

-- holder[1], when given, holds finalizers that the call lets go just before
-- the function runs.
local function call(module, name, args, n, holder)
	call_count = call_count + 1
	if trace then
		io.stderr:write(string.format("call %d %s.%s(%s)%s\n", call_count, module, name, describe(args, n),
			holder and string.format(", %d finalizers let go", #holder[1]) or ""))
		io.stderr:flush()
	end
	local f = _G[module][name]
	if holder then holder[1] = nil end
	-- pack runs after the call: a table made before it would run the
	-- finalizers there.
	local results = pack(pcall(f, unpack(args, 1, n)))
	if not results[1] then
		if rawequal(results[2], RAISED) then
			finalizers.raised = finalizers.raised + 1
		else
			fault(module .. "." .. name .. " raised: " .. tostring(results[2]))
		end
		return nil
	end
	return results
end

-- Keeps the tally of rule stores in step with the calls.
local function after_call(module, name, args, n, results)
	if not results then return end
	if (module == "BackendItem" and name == "get_items") or (module == "BackendStats" and name == "get_stats") then
		-- Visited in id order: the draws must not follow the hash order.
		local ids = {}
		for id in pairs(type(results[2]) == "table" and results[2] or {}) do ids[#ids + 1] = id end
		table.sort(ids, function(a, b) return tostring(a) < tostring(b) end)
		for _, id in ipairs(ids) do remember_id(id) end
	elseif module == "Backend" and (name == "commit" or name == "load_entities") then
		remember_id(results[2])
	end
	if module ~= "CriteriaMatcher" then return end
	if name == "initialize" and type(results[2]) == "userdata" then
		add_store(results[2])
	elseif name == "destroy" and n >= 1 and type(args[1]) == "userdata" then
		drop_store(args[1])
	end
end

local collector_tuned = false

local function random_call()
	local entry = functions[rand(1, #functions)]
	local module, name = entry[1], entry[2]
	local args, n = draw_args(module .. "." .. name)
	-- Stores go first where the module reads them, most of the time.
	if module == "CriteriaMatcher" and name ~= "initialize" and chance(60) then
		args[1] = pick({ live_store() or false, live_store() or false, stale_store() or false })
		if n < 1 then n = 1 end
		if name == "add_rule" and chance(70) then
			local list = criteria()
			args[2], args[3], args[4] = "r" .. rand(1, 50), chance(80) and #list or rand(-2, 20), list
			n = 4
		elseif name == "iterate_query" and chance(70) then
			args[2], args[3] = query_contexts(), pick({ rand(0, 1000), 0 / 0, 1 / 0, nil })
			n = 3
		end
	end
	args, n = guard_args(module, name, args, n)
	local holder = chance(collector_tuned and 40 or 10) and { arm_finalizers(rand(1, 3)) } or nil
	local results = call(module, name, args, n, holder)
	after_call(module, name, args, n, results)
end

-- ---------------------------------------------------------------------------
-- The backend's states

-- The pump's own updates are not drawn, so they do not count as calls: the
-- draws of a seed stay the same however fast the stand-in answers.
local pumped = 0
local function pump(done, seconds)
	local deadline = os.clock() + seconds
	local wall = os.time() + seconds + 1
	while true do
		pumped = pumped + 1
		local ok, err = pcall(Backend.update)
		if not ok then fault("Backend.update raised: " .. tostring(err)) end
		if Host.steam then Host.steam.run_callbacks() end
		if done() then return true end
		if os.clock() > deadline or os.time() > wall then return false end
	end
end

local reached = { created = 0, connected = 0, ["logged in"] = 0 }
local tries = { created = 0, connected = 0, ["logged in"] = 0 }
local function note(what) reached[what] = reached[what] + 1 end
local function try(what) tries[what] = tries[what] + 1 end

local function state_is(s)
	return function()
		local ok, v = pcall(Backend.state)
		return ok and v == s
	end
end

-- Puts the backend (and the rule stores) into one of the states, then lets
-- random calls loose on it.
local phases = {
	function() -- no backend
		call("Backend", "destroy", {}, 0)
	end,
	function() -- created, not connected
		try("created")
		call("Backend", "create", { title_base + rand(0, 99), 2 }, 2)
		if state_is(Backend.CONNECTION_INITIALIZED)() then note("created") end
	end,
	function() -- connected
		try("connected")
		call("Backend", "create", { title_base + rand(0, 99), 2 }, 2)
		call("Backend", "connect", {}, 0)
		if pump(state_is(Backend.CONNECTION_CONNECTED), 3) then note("connected") end
	end,
	function() -- logged in, entities loaded
		try("logged in")
		call("Backend", "create", { title_base + rand(0, 99), 2 }, 2)
		if Host.steam then
			steam_id = steam_id + 1
			Host.steam.set_steam_id(string.format("%.0f", steam_id))
		end
		call("Backend", "connect", {}, 0)
		if pump(state_is(Backend.CONNECTION_CONNECTED), 3) then
			call("Backend", "steam_auth", {}, 0)
			if pump(state_is(Backend.CONNECTION_AUTHENTICATED), 3) then
				call("Backend", "load_entities", {}, 0)
				if pump(state_is(Backend.CONNECTION_ENTITIES_LOADED), 3) then note("logged in") end
			end
		end
	end,
	function() -- destroyed twice
		call("Backend", "destroy", {}, 0)
		call("Backend", "destroy", {}, 0)
	end,
}

local function rule_phase()
	if not CriteriaMatcher then return end
	local r = rand(1, 4)
	if r == 1 then
		-- a store never sorted
		call("CriteriaMatcher", "initialize_static_values", {}, 0)
		local res = call("CriteriaMatcher", "initialize", { rand(0, 64) }, 1)
		after_call("CriteriaMatcher", "initialize", {}, 0, res)
	elseif r == 2 then
		-- a sorted store with some rules
		local res = call("CriteriaMatcher", "initialize", {}, 0)
		after_call("CriteriaMatcher", "initialize", {}, 0, res)
		local s = res and res[2]
		if s then
			for _ = 1, rand(1, 10) do
				local list = criteria()
				call("CriteriaMatcher", "add_rule", { s, "r", #list, list }, 4)
			end
			call("CriteriaMatcher", "sort_rules", { s }, 1)
		end
	elseif r == 3 then
		-- a store destroyed twice
		local s = live_store()
		if s then
			for _ = 1, 2 do
				call("CriteriaMatcher", "destroy", { s }, 1)
				after_call("CriteriaMatcher", "destroy", { s }, 1, {})
			end
		end
	end
end

-- ---------------------------------------------------------------------------
-- The run

-- What the plug-ins hold for their own lifetime (the rule plug-in's query
-- buffers and its record of live stores, made at the first store), taken
-- after one warm-up round: at the end every allocator must be back to it,
-- and one made since must be gone or empty.
if CriteriaMatcher then CriteriaMatcher.destroy(CriteriaMatcher.initialize()) end
if have_backend then
	Backend.create(title_base, 7)
	Backend.destroy()
end
local baseline = {}
for _, a in ipairs(Host.allocators()) do
	baseline[a.name] = (baseline[a.name] or 0) + a.live_blocks
end

if #missing > 0 then print("fuzz: modules not registered, left out: " .. table.concat(missing, ", ")) end
if #functions == 0 then error("no module to fuzz", 0) end

local tuned_rounds, rounds = 0, 0
local function tune_collector(tuned)
	collectgarbage("setpause", tuned and 0 or 200)
	collectgarbage("setstepmul", tuned and 100000 or 200)
	-- The pause counts from the end of a cycle: a whole one lets it count now.
	if tuned then collectgarbage("collect") end
end
while call_count < calls_wanted do
	-- A quarter of the rounds with the collector stepping at every allocation.
	local tuned = chance(25)
	collector_tuned = tuned
	tune_collector(tuned)
	rounds = rounds + 1
	if tuned then tuned_rounds = tuned_rounds + 1 end
	if have_backend and chance(50) then pick(phases)() end
	rule_phase()
	for _ = 1, rand(10, 60) do
		if call_count >= calls_wanted then break end
		random_call()
	end
end

-- Give back everything the run holds, then every allocator must be empty.
tune_collector(false)
finalizers.on = false
if have_backend then call("Backend", "destroy", {}, 0) end
for _, e in ipairs(store_list) do
	if e.live then
		call("CriteriaMatcher", "destroy", { e.value }, 1)
		e.live = false
	end
end
collectgarbage("collect")
local held = {}
for _, a in ipairs(Host.allocators()) do held[a.name] = (held[a.name] or 0) + a.live_blocks end
for name, blocks in pairs(held) do
	if blocks ~= (baseline[name] or 0) then
		fault(string.format("allocator %q holds %d blocks at the end, %d after the warm-up", name, blocks,
			baseline[name] or 0))
	end
end

-- A run whose backend never got anywhere fuzzed only the refusals of a
-- backend with no connection: the stand-in must have let it in at least once.
if have_backend then
	for _, what in ipairs({ "connected", "logged in" }) do
		if tries[what] > 0 and reached[what] == 0 then
			fault(string.format("the backend was never %s in %d tries", what, tries[what]))
		end
	end
end

-- Finalizers that never ran inside a call would test nothing.
if finalizers.armed > 0 and finalizers.inside == 0 then
	fault(string.format("none of %d finalizers ran inside a module function", finalizers.armed))
end

local names = {}
for text in pairs(faults) do names[#names + 1] = text end
table.sort(names)
for _, text in ipairs(names) do print(string.format("fault x%d: %s", faults[text], text)) end
if have_backend then
	print(string.format("fuzz: backend states reached (of tries): created %d/%d, connected %d/%d, logged in %d/%d; " ..
		"%d updates pumped", reached.created, tries.created, reached.connected, tries.connected, reached["logged in"],
		tries["logged in"], pumped))
end
print(string.format("fuzz: finalizers: %d armed, %d ran inside a module function, %d raised through a call; " ..
	"collector tuned in %d of %d rounds", finalizers.armed, finalizers.inside, finalizers.raised, tuned_rounds, rounds))
print(string.format("fuzz: seed %d, %d calls, %d kinds of argument tried, %d faults met", seed, call_count,
	tried_count, fault_count))
if fault_count > 0 then error(fault_count .. " fault(s) met", 0) end
