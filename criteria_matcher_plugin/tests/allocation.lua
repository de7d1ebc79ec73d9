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
	local before = allocations()
	for _ = 1, 500 do CM.iterate_query(s, known, 100) end
	E.eq(allocations() - before, 0, "queries of known keys")

	local unknown = { { mood = "calm", weather = "rain", time_of_day = 3 }, { hp = 4, noise = 1 }, {}, { seen1 = 10 } }
	CM.iterate_query(s, unknown, 100)
	E.eq(allocations() - before, 0, "the first query of unused keys")
	for _ = 1, 500 do CM.iterate_query(s, unknown, 100) end
	E.eq(allocations() - before, 0, "queries of unused keys")
	-- Sorting again rebuilds the index; queries still allocate nothing.
	CM.sort_rules(s)
	before = allocations()
	for _ = 1, 100 do CM.iterate_query(s, unknown, 100); CM.iterate_query(s, known, 100) end
	E.eq(allocations() - before, 0, "queries after a second sort")
	CM.destroy(s)
	local after = Host.allocator_stats("criteria_matcher_plugin")
	E.eq(after.live_blocks, base.live_blocks, "destroy gives every block back")
	E.eq(after.live_bytes, base.live_bytes, "and every byte")
end)

E.finish()
