-- The publicdev build: six functions, no traces, statistics or profiler
-- scopes.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local H = dofile(dir .. "cm_helpers.lua")
local E, CM = H.E, H.CM
H.init()

E.case("six functions and no debug functions", function()
	E.eq(table.concat(Host.module_functions("CriteriaMatcher"), ","),
		"add_rule,destroy,initialize,initialize_static_values,iterate_query,sort_rules", "functions")
	E.eq(CM.debug_rule, nil, "debug_rule")
	E.eq(CM.set_debug, nil, "set_debug")
end)

E.case("no statistics, traces or profiler scopes", function()
	Host.clear_logs()
	local s = H.store({ { "only", { { "global_context", "a", CM.OPERATOR_EQUAL, 1 } } } })
	local before = Host.profiler_stats()
	E.eq(CM.iterate_query(s, { { a = 1 } }, 0), 0, "query")
	E.eq(Host.profiler_stats().begun, before.begun, "no scope")
	E.eq(#Host.logs(), 0, "no line")
	CM.destroy(s)
end)

E.finish()
