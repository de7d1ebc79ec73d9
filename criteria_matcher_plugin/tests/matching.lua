-- What a query returns for string, number and memory criteria, read and
-- answered through the Lua module; runs on both builds.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local H = dofile(dir .. "cm_helpers.lua")
local E, CM = H.E, H.CM

E.case("constants appear only after initialize_static_values", function()
	E.eq(CM.OPERATOR_EQUAL, nil, "OPERATOR_EQUAL before")
	E.eq(CM.RULE_MAX_NUM_CRITERIA, nil, "RULE_MAX_NUM_CRITERIA before")
	H.init()
	local expected = { OPERATOR_EQUAL = 0, OPERATOR_LT = 1, OPERATOR_GT = 2, OPERATOR_NOT = 3, OPERATOR_LTEQ = 4,
		OPERATOR_GTEQ = 5, OPERATOR_NOT_EQUAL = 6, OPERATOR_RAND = 7, RULE_MAX_NUM_CRITERIA = 12 }
	for name, value in pairs(expected) do E.eq(CM[name], value, name) end
end)

E.case("the plug-in entry", function()
	local p = Host.plugins()[1]
	E.eq(p.name, "criteria matcher", "get_name")
	E.eq(table.concat(p.slots, ","), "5,7,11", "filled slots")
	E.truthy(p.same_table, "one entry table")
	E.truthy(p.other_ids_null, "other ids give null")
end)

E.case("initialize takes a number capacity, and any other argument gives the default", function()
	for _, arg in ipairs({ { }, { "50" }, { 50 }, { {} } }) do
		local s = CM.initialize(unpack(arg))
		E.eq(type(s), "userdata", "store")
		E.eq(CM.add_rule(s, "r", 1, { { "global_context", "k", CM.OPERATOR_EQUAL, 1 } }), 0, "first rule")
		CM.sort_rules(s)
		E.eq(CM.iterate_query(s, { { k = 1 } }, 0), 0, "query")
		CM.destroy(s)
	end
end)

-- One rule of one criterion against one query: {criterion, contexts, game time, holds}.
local O = CM
local single = {
	{ "string EQ", { "global_context", "mood", O.OPERATOR_EQUAL, "calm" }, { { mood = "calm" } }, true },
	{ "string EQ other value", { "global_context", "mood", O.OPERATOR_EQUAL, "calm" }, { { mood = "angry" } }, false },
	{ "string NOT_EQUAL", { "global_context", "mood", O.OPERATOR_NOT_EQUAL, "calm" }, { { mood = "angry" } }, true },
	{ "string NOT_EQUAL same", { "global_context", "mood", O.OPERATOR_NOT_EQUAL, "calm" }, { { mood = "calm" } }, false },
	{ "string NOT_EQUAL absent key", { "global_context", "mood", O.OPERATOR_NOT_EQUAL, "calm" }, { {} }, false },
	{ "fact contexts are not told apart", { "query_context", "mood", O.OPERATOR_EQUAL, "calm" }, { { mood = "calm" } }, true },
	{ "a further position is a fact context", { "global_context", "mood", O.OPERATOR_EQUAL, "calm" }, { {}, {}, {}, {}, {}, { mood = "calm" } }, true },
	{ "a non-table position is skipped but counts", { "query_context", "mood", O.OPERATOR_EQUAL, "calm" }, { 5, { mood = "calm" } }, true },
	{ "keys are case-sensitive", { "global_context", "Health", O.OPERATOR_GT, 1 }, { { health = 5 } }, false },
	{ "the empty key", { "global_context", "", O.OPERATOR_EQUAL, 2 }, { { [""] = 2 } }, true },
	{ "a key and a value end at a zero byte", { "global_context", "mood", O.OPERATOR_EQUAL, "calm" }, { { ["mood\0tail"] = "calm\0tail" } }, true },
	{ "number 5 is no string 5", { "global_context", "n", O.OPERATOR_EQUAL, 5 }, { { n = "5" } }, false },
	{ "string 5 is no number 5", { "global_context", "n", O.OPERATOR_EQUAL, "5" }, { { n = 5 } }, false },
	{ "string 5 matches string 5", { "global_context", "n", O.OPERATOR_EQUAL, "5" }, { { n = "5" } }, true },
	{ "LT", { "global_context", "hp", O.OPERATOR_LT, 3 }, { { hp = 2 } }, true },
	{ "LT equal", { "global_context", "hp", O.OPERATOR_LT, 3 }, { { hp = 3 } }, false },
	{ "GT", { "global_context", "hp", O.OPERATOR_GT, 3 }, { { hp = 4 } }, true },
	{ "LTEQ", { "global_context", "hp", O.OPERATOR_LTEQ, 3 }, { { hp = 3 } }, true },
	{ "GTEQ", { "global_context", "hp", O.OPERATOR_GTEQ, 3 }, { { hp = 2 } }, false },
	{ "NOT_EQUAL number", { "global_context", "hp", O.OPERATOR_NOT_EQUAL, 3 }, { { hp = 2 } }, true },
	{ "NOT for 0", { "global_context", "hp", O.OPERATOR_NOT, 7 }, { { hp = 0 } }, true },
	{ "NOT for false", { "global_context", "hp", O.OPERATOR_NOT, 7 }, { { hp = false } }, true },
	{ "NOT for 1", { "global_context", "hp", O.OPERATOR_NOT, 0 }, { { hp = 1 } }, false },
	{ "true is 1", { "global_context", "flag", O.OPERATOR_EQUAL, 1 }, { { flag = true } }, true },
	{ "NaN fails EQ", { "global_context", "x", O.OPERATOR_EQUAL, 0 }, { { x = 0 / 0 } }, false },
	{ "NaN holds NOT_EQUAL", { "global_context", "x", O.OPERATOR_NOT_EQUAL, 0 }, { { x = 0 / 0 } }, true },
	{ "0.1 is rounded to single", { "global_context", "x", O.OPERATOR_EQUAL, 0.1 }, { { x = 0.1 } }, false },
	{ "0.5 is exact in single", { "global_context", "x", O.OPERATOR_EQUAL, 0.5 }, { { x = 0.5 } }, true },
	{ "the operator's low 30 bits", { "global_context", "x", 2 ^ 30 + O.OPERATOR_GT, 1 }, { { x = 2 } }, true },
	{ "memory number", { "user_memory", "met", O.OPERATOR_EQUAL, 3 }, { {}, {}, {}, { met = 3 } }, true },
	{ "memory number fails", { "user_memory", "met", O.OPERATOR_EQUAL, 3 }, { {}, {}, {}, { met = 4 } }, false },
	{ "memory absent holds", { "user_memory", "met", O.OPERATOR_EQUAL, 3 }, { {} }, true },
	{ "memory in the other context is absent", { "user_memory", "met", O.OPERATOR_EQUAL, 3 }, { {}, {}, {}, {}, { met = 4 } }, true },
	{ "faction memory", { "faction_memory", "war", O.OPERATOR_GT, 1 }, { {}, {}, {}, {}, { war = 0 } }, false },
	{ "a fact is no memory", { "user_memory", "met", O.OPERATOR_EQUAL, 3 }, { { met = 4 } }, true },
	{ "timediff holds", { "user_memory", "seen", O.OPERATOR_GT, 30, true }, { {}, {}, {}, { seen = 60 } }, true, 100 },
	{ "timediff fails", { "user_memory", "seen", O.OPERATOR_GT, 30, true }, { {}, {}, {}, { seen = 80 } }, false, 100 },
	{ "timediff absent holds", { "user_memory", "seen", O.OPERATOR_GT, 30, true }, { {} }, true, 100 },
	{ "without the flag it is a number", { "user_memory", "seen", O.OPERATOR_GT, 30 }, { {}, {}, {}, { seen = 60 } }, true, 100 },
	{ "without the flag it is a number, failing", { "user_memory", "seen", O.OPERATOR_GT, 70 }, { {}, {}, {}, { seen = 60 } }, false, 100 },
	{ "faction timediff", { "faction_memory", "seen", O.OPERATOR_LT, 30, true }, { {}, {}, {}, {}, { seen = 80 } }, true, 100 },
	{ "a string value in memory is a tiny number", { "user_memory", "mood", O.OPERATOR_GT, 0 }, { {}, {}, {}, { mood = "calm" } }, true },
	{ "a memory criterion's string value is parsed", { "user_memory", "met", O.OPERATOR_EQUAL, "12" }, { {}, {}, {}, { met = 12 } }, true },
	{ "a memory criterion's text value is 0", { "user_memory", "met", O.OPERATOR_EQUAL, "calm" }, { {}, {}, {}, { met = 0 } }, true },
	{ "14-digit text of a number value", { "user_memory", "t", O.OPERATOR_EQUAL, 0.1234567890123456, true }, { {}, {}, {}, { t = 0 } }, true, 0.12345678901235 },
	{ "14-digit text, the full value differs", { "user_memory", "t", O.OPERATOR_EQUAL, 0.1234567890123456, true }, { {}, {}, {}, { t = 0 } }, false, 0.1234567890123456 },
	{ "the same key in two fact contexts counts twice", { "global_context", "hp", O.OPERATOR_GT, 1 }, { { hp = 5 }, { hp = 5 } }, false },
}

E.case("one criterion against one query", function()
	for _, c in ipairs(single) do
		local s = H.store({ { c[1], { c[2] } } })
		local got = CM.iterate_query(s, c[3], c[5] or 0)
		E.eq(got, c[4] and 0 or nil, c[1])
		CM.destroy(s)
	end
end)

E.case("every criterion of a rule must hold", function()
	local s = H.store({
		{ "two", { { "global_context", "hp", O.OPERATOR_GT, 1 }, { "query_context", "mood", O.OPERATOR_EQUAL, "calm" } } },
		{ "empty", {} },
		{ "memory only", { { "faction_memory", "war", O.OPERATOR_GT, 1 } } },
	})
	E.eq(CM.iterate_query(s, { { hp = 5 }, { mood = "calm" }, {}, {}, { war = 0 } }, 0), 0, "both hold")
	E.eq(CM.iterate_query(s, { { hp = 5 }, { mood = "angry" }, {}, {}, { war = 0 } }, 0), nil, "one fails")
	-- A query without items qualifies only the memory-only rule, never the empty one.
	for _ = 1, 20 do E.eq(CM.iterate_query(s, {}, 0), 2, "empty query") end
	CM.destroy(s)
end)

E.case("a refused string operator is logged and its rule never qualifies", function()
	Host.clear_logs()
	local s = CM.initialize()
	E.eq(CM.add_rule(s, "bad", 2, { { "global_context", "mood", O.OPERATOR_LT, "calm" }, { "global_context", "hp", O.OPERATOR_GT, 1 } }), 0, "index")
	E.eq(CM.add_rule(s, "next", 1, { { "global_context", "hp", O.OPERATOR_GT, 1 } }), 1, "next index")
	CM.sort_rules(s)
	E.log("error", "Dialogue", "Rule has invalid string operation `LT`. Context `global_context`, string `mood`, argument `calm`")
	for _ = 1, 10 do E.eq(CM.iterate_query(s, { { hp = 5, mood = "calm" } }, 0), 1, "only the next rule") end
	CM.destroy(s)
end)

E.case("a key only number criteria use stays usable after a string item of it", function()
	local s = H.store({ { "level", { { "global_context", "level", O.OPERATOR_GT, 2 } } } })
	E.eq(CM.iterate_query(s, { { level = "high" } }, 0), nil, "string item")
	E.eq(CM.iterate_query(s, { { level = 3 } }, 0), 0, "number item afterwards")
	E.eq(CM.iterate_query(s, { {}, {}, {}, { level = 3 } }, 0), nil, "memory item of it is no fact")
	E.eq(CM.iterate_query(s, { { level = 3 } }, 0), 0, "number item again")
	CM.destroy(s)
end)

E.case("rules added after queries are found", function()
	local s = H.store({ { "a", { { "global_context", "a", O.OPERATOR_EQUAL, 1 } } } })
	E.eq(CM.iterate_query(s, { { weather = "rain" } }, 0), nil, "unused key")
	CM.add_rule(s, "rain", 1, { { "global_context", "weather", O.OPERATOR_EQUAL, "rain" } })
	CM.sort_rules(s)
	E.eq(CM.iterate_query(s, { { weather = "rain" } }, 0), 1, "new rule")
	CM.destroy(s)
end)

E.case("OPERATOR_RAND", function()
	local s = H.store({ { "luck", { { "query_context", "luck", O.OPERATOR_RAND, 0 } } } })
	local hits = { [0] = 0, [0.5] = 0, [1] = 0 }
	for _ = 1, 400 do
		for v in pairs(hits) do
			if CM.iterate_query(s, { {}, { luck = v } }, 0) == 0 then hits[v] = hits[v] + 1 end
		end
	end
	E.eq(hits[0], 0, "never for 0")
	E.eq(hits[1], 400, "always for 1")
	E.truthy(hits[0.5] > 120 and hits[0.5] < 280, "about half for 0.5: " .. hits[0.5])
	CM.destroy(s)
end)

E.case("the first 64 qualifying rules are the candidates", function()
	local rules = {}
	for i = 1, 70 do rules[i] = { "r" .. i, { { "global_context", "a", O.OPERATOR_EQUAL, 1 } } } end
	local s = H.store(rules)
	local highest = 0
	for q = 1, 300 do
		Host.clear_logs()
		local got = CM.iterate_query(s, { { a = 1 } }, 0)
		highest = math.max(highest, got)
		if q == 1 then E.eq(H.count_log("info", "Dialogue", "ERROR: Max number of rules hit!"), 1, "one info line") end
	end
	E.truthy(highest <= 63 and highest >= 55, "picks among the first 64: highest " .. highest)
	CM.destroy(s)
end)

E.finish()
