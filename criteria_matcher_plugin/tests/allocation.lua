-- A query allocates nothing, whatever keys it carries, and every store
-- gives back all it took, its index included.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local H = dofile(dir .. "cm_helpers.lua")
local E, CM = H.E, H.CM
H.init()
local O = CM

local function allocations() return Host.allocator_stats("criteria_matcher_plugin").allocations end

E.case("queries allocate nothing", function()
	-- The record of live stores grows at the first initialize and is kept
	-- until shutdown.
	CM.destroy(CM.initialize())
	local base = Host.allocator_stats("criteria_matcher_plugin")
	E.eq(base.allocators, 1, "one plug-in allocator")
	local rules = {}
	for i = 1, 200 do
		rules[i] = { "r" .. i, {
			{ "global_context", "mood", O.OPERATOR_EQUAL, i % 2 == 0 and "calm" or "angry" },
			{ "query_context", "hp", O.OPERATOR_GT, i % 7 },
			{ "user_memory", "seen" .. (i % 5), O.OPERATOR_GT, 30, true },
			{ "faction_memory", "war", O.OPERATOR_RAND, 0 },
		} }
	end
	local s = H.store(rules)
	local known = { { mood = "calm" }, { hp = 4 }, {}, { seen1 = 10, seen2 = 90 }, { war = 0.5 } }
	-- Queries that find rules, so the whole match runs.
	local answered = 0
	local function query(contexts)
		if CM.iterate_query(s, contexts, 100) ~= nil then answered = answered + 1 end
	end
	local before = allocations()
	for _ = 1, 500 do query(known) end
	E.eq(allocations() - before, 0, "queries of known keys")
	E.truthy(answered > 0, "queries of known keys find rules: " .. answered)

	local unknown = { { mood = "calm", weather = "rain", time_of_day = 3 }, { hp = 4, noise = 1 }, {}, { seen1 = 10 } }
	answered = 0
	query(unknown)
	E.eq(allocations() - before, 0, "the first query of unused keys")
	for _ = 1, 500 do query(unknown) end
	E.eq(allocations() - before, 0, "queries of unused keys")
	E.truthy(answered > 0, "queries of unused keys find rules: " .. answered)
	-- Sorting again rebuilds the index; queries still allocate nothing.
	CM.sort_rules(s)
	answered = 0
	before = allocations()
	for _ = 1, 100 do query(unknown); query(known) end
	E.eq(allocations() - before, 0, "queries after a second sort")
	E.truthy(answered > 0, "queries after a second sort find rules: " .. answered)
	CM.destroy(s)
	local after = Host.allocator_stats("criteria_matcher_plugin")
	E.eq(after.live_blocks, base.live_blocks, "destroy gives every block back")
	E.eq(after.live_bytes, base.live_bytes, "and every byte")
end)

E.finish()
