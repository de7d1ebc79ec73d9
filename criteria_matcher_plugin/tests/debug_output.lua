-- The dev build's traces, rule dumps, statistics and debug functions, with
-- their exact texts.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local H = dofile(dir .. "cm_helpers.lua")
local E, CM = H.E, H.CM

E.case("debug_rule before any store does nothing", function()
	Host.clear_logs()
	CM.debug_rule("anything")
	E.eq(#Host.logs(), 0, "lines")
end)

H.init()
local O = CM

local function build()
	Host.clear_logs()
	local s = CM.initialize()
	CM.add_rule(s, "a", 1, { { "global_context", "mood", O.OPERATOR_EQUAL, "angry" } })
	CM.add_rule(s, "b", 1, { { "query_context", "hp", O.OPERATOR_LT, 0 } })
	CM.add_rule(s, "c", 0, {})
	CM.add_rule(s, "greet", 3, {
		{ "global_context", "mood", O.OPERATOR_EQUAL, "calm" },
		{ "query_context", "hp", O.OPERATOR_GT, 3 },
		{ "user_memory", "seen", O.OPERATOR_GT, 30, true },
	})
	CM.add_rule(s, "refused", 1, { { "global_context", "mood", O.OPERATOR_GTEQ, "x" } })
	CM.sort_rules(s)
	return s
end

local greet_query = { { mood = "calm" }, { hp = 5, unknown = 1 }, {}, { seen = 60 } }

local greet_dump = {
	"info ",
	"info QueryContexts  [gametime: `100.000000`]:",
	"info [global_context] `mood` `calm`",
	"info [query_context] `hp` `5.000000`",
	"info [query_context] `(null)` `1.000000`",
	"info [user_memory] `seen` `60.000000`",
	"info ",
	"info Rule Critera:",
	"info [X] String: `mood` EQ `calm`.",
	"info [X] Number: `hp` GT `3.000000`.",
	"info [X] Memory: `seen` GT `30.000000`.",
	"info ",
}

E.case("store statistics at sort_rules", function()
	local s = build()
	H.same_lines(H.lines("Dialogue"), {
		"error Rule has invalid string operation `GTEQ`. Context `global_context`, string `mood`, argument `x`",
		"warning Num rules: 5",
		"warning Total number of criteria: 6",
		"warning Num STRING criteria: 2",
		"warning Num NUMBER criteria: 2",
		"warning Num MemoryFactionNumber criteria: 0",
		"warning Num MemoryFactionTimediff criteria: 0",
		"warning Num MemoryUserNumber criteria: 0",
		"warning Num MemoryUserTimediff criteria: 1",
	}, "statistics")
	CM.destroy(s)
end)

E.case("traces by level", function()
	local s = build()
	-- Query item order within a table follows next(), so the dump is
	-- compared with its one unknown-key line wherever next put it.
	local function run(level)
		CM.set_debug(level)
		Host.clear_logs()
		E.eq(CM.iterate_query(s, greet_query, 100), 3, "picked at level " .. level)
		return H.lines("Dialogue")
	end
	local lines = run(2)
	local expected = {
		"info =====================  ITERATE QUERY ============================================",
		"info Suitable rule [3] found: `greet`  criteria: 3",
		"info ",
		"info Returning rule [3]: `greet`",
	}
	for _, l in ipairs(greet_dump) do expected[#expected + 1] = l end
	-- The two query_context number items come in next() order; the first
	-- query of the store is the one that still carries the unknown key.
	if lines[8] == "info [query_context] `(null)` `1.000000`" then
		expected[8], expected[9] = expected[9], expected[8]
	end
	H.same_lines(lines, expected, "level 2")

	E.eq(#run(0), 0, "level 0 writes nothing")
	local pick = { "info ", "info Returning rule [3]: `greet`" }
	H.same_lines(run(1), pick, "level 1")
	H.same_lines(run(3), pick, "level 3")
	H.same_lines(run(7), pick, "set_debug(7) is level 3")
	E.eq(#run(-1), 0, "set_debug(-1) is level 0")

	-- Nothing is traced for a query without qualifying rules.
	Host.clear_logs()
	E.eq(CM.iterate_query(s, { { mood = "sad" } }, 0), nil, "no rule")
	E.eq(#H.lines("Dialogue"), 0, "no trace")
	CM.set_debug(0)
	CM.destroy(s)
end)

E.case("debug_rule dumps a rule against the last query", function()
	local s = build()
	CM.iterate_query(s, { { mood = "calm" }, { hp = 5 }, {}, { seen = 90 } }, 100)
	Host.clear_logs()
	CM.debug_rule("greet")
	H.same_lines(H.lines("Dialogue"), {
		"info ",
		"info Debug rule `greet`.",
		"info ",
		"info QueryContexts  [gametime: `100.000000`]:",
		"info [global_context] `mood` `calm`",
		"info [query_context] `hp` `5.000000`",
		"info [user_memory] `seen` `90.000000`",
		"info ",
		"info Rule Critera:",
		"info [X] String: `mood` EQ `calm`.",
		"info [X] Number: `hp` GT `3.000000`.",
		"info [ ] Memory: `seen` GT `30.000000`.",
		"info ",
	}, "dump of greet")

	Host.clear_logs()
	CM.iterate_query(s, { { mood = "calm" } }, 0)
	CM.debug_rule("b")
	H.same_lines(H.lines("Dialogue"), {
		"info ",
		"info Debug rule `b`.",
		"info ",
		"info QueryContexts  [gametime: `0.000000`]:",
		"info [global_context] `mood` `calm`",
		"info ",
		"info Rule Critera:",
		"info [ ] Number: `hp` LT `0.000000`.",
		"info ",
	}, "dump of b")

	Host.clear_logs()
	CM.debug_rule("nobody")
	H.same_lines(H.lines("Dialogue"), { "error Debug rule. Couldn't find rule `nobody`." }, "unknown name")
	CM.destroy(s)
end)

E.case("the string mark is set by an equal value, whatever the operator", function()
	local s = H.store({ { "ne", { { "global_context", "mood", O.OPERATOR_NOT_EQUAL, "calm" } } } })
	for _, c in ipairs({ { "angry", " " }, { "calm", "X" } }) do
		CM.iterate_query(s, { { mood = c[1] } }, 0)
		Host.clear_logs()
		CM.debug_rule("ne")
		E.eq(H.lines("Dialogue")[8], "info [" .. c[2] .. "] String: `mood` NOT_EQUAL `calm`.", "mood " .. c[1])
	end
	CM.destroy(s)
end)

E.case("a memory criterion's mark: the last item of its key in either memory context", function()
	local s = H.store({ { "m", { { "faction_memory", "war", O.OPERATOR_LT, 5 } } } })
	local cases = {
		{ {}, 7, "X", "absent" },
		{ { {}, {}, {}, {}, { war = 9 } }, 8, " ", "present and failing" },
		{ { {}, {}, {}, { war = 1 } }, 8, "X", "a user item is compared too" },
	}
	for _, c in ipairs(cases) do
		CM.iterate_query(s, c[1], 0)
		Host.clear_logs()
		CM.debug_rule("m")
		E.eq(H.lines("Dialogue")[c[2]], "info [" .. c[3] .. "] Memory: `war` LT `5.000000`.", c[4])
	end
	CM.destroy(s)
end)

E.case("a second initialize forgets the names of the first store", function()
	local first = H.store({ { "greet", { { "global_context", "a", O.OPERATOR_EQUAL, 1 } } } })
	local second = CM.initialize()
	Host.clear_logs()
	CM.debug_rule("greet")
	H.same_lines(H.lines("Dialogue"), { "error Debug rule. Couldn't find rule `greet`." }, "after a second initialize")
	CM.destroy(second)
	-- Without a current store debug_rule does nothing.
	Host.clear_logs()
	CM.debug_rule("greet")
	E.eq(#Host.logs(), 0, "no current store")
	CM.destroy(first)
end)

E.case("a new store takes the process-wide level", function()
	CM.set_debug(1)
	local s = H.store({ { "only", { { "global_context", "a", O.OPERATOR_EQUAL, 1 } } } })
	Host.clear_logs()
	CM.iterate_query(s, { { a = 1 } }, 0)
	H.same_lines(H.lines("Dialogue"), { "info ", "info Returning rule [0]: `only`" }, "level 1 store")
	CM.set_debug(0)
	CM.destroy(s)
end)

E.case("a query opens the profiler scopes and closes them", function()
	local s = H.store({ { "only", { { "global_context", "a", O.OPERATOR_EQUAL, 1 } } } })
	local before = Host.profiler_stats()
	CM.iterate_query(s, { { a = 1 } }, 0)
	local after = Host.profiler_stats()
	E.eq(after.begun - before.begun, 6, "scopes begun")
	E.eq(after.ended - before.ended, 6, "scopes ended")
	E.eq(after.depth, 0, "depth")
	CM.destroy(s)
end)

E.case("the dev build registers eight functions", function()
	E.eq(table.concat(Host.module_functions("CriteriaMatcher"), ","),
		"add_rule,debug_rule,destroy,initialize,initialize_static_values,iterate_query,set_debug,sort_rules", "functions")
end)

E.finish()
