-- The demo: a guard's dialogue rules, queried as the game's situation changes.
-- Run by `scripts/demo.sh` in plugin_host with the dev rule plug-in.
local CM = CriteriaMatcher
CM.initialize_static_values()

local store = CM.initialize()
local lines = {}
local function rule(name, text, criteria)
	local index = CM.add_rule(store, name, #criteria, criteria)
	lines[index] = text
end

rule("greet_day", "Fine day, traveller.", {
	{ "query_context", "concept", CM.OPERATOR_EQUAL, "greeting" },
	{ "global_context", "hour", CM.OPERATOR_GTEQ, 6 },
	{ "global_context", "hour", CM.OPERATOR_LT, 20 },
})
rule("greet_night", "Who goes there at this hour?", {
	{ "query_context", "concept", CM.OPERATOR_EQUAL, "greeting" },
	{ "global_context", "hour", CM.OPERATOR_GTEQ, 20 },
})
rule("greet_hurt", "You look half dead. See the healer.", {
	{ "query_context", "concept", CM.OPERATOR_EQUAL, "greeting" },
	{ "user_context", "health", CM.OPERATOR_LT, 30 },
})
rule("greet_again", "You again? I saw you not a minute ago.", {
	{ "query_context", "concept", CM.OPERATOR_EQUAL, "greeting" },
	-- met less than 60 time units before the query's game time
	{ "user_memory", "last_met", CM.OPERATOR_LT, 60, true },
})
rule("greet_thief", "Thief! Guards!", {
	{ "query_context", "concept", CM.OPERATOR_EQUAL, "greeting" },
	{ "faction_memory", "thefts", CM.OPERATOR_GT, 2 },
	{ "user_context", "class", CM.OPERATOR_NOT_EQUAL, "noble" },
})
CM.sort_rules(store)

-- A remembered value the query does not carry counts as holding, so every
-- situation says what the guard remembers: never met (time 0), no thefts.
local function situation(hour, user, last_met, thefts)
	return { { hour = hour }, { concept = "greeting" }, user, { last_met = last_met or 0 }, { thefts = thefts or 0 } }
end
local situations = {
	{ "morning, healthy", situation(9, { health = 100 }), 1000 },
	{ "night", situation(23, { health = 100 }), 1000 },
	{ "wounded at night", situation(23, { health = 12 }), 1000 },
	{ "met a moment ago, night", situation(23, { health = 100 }, 980), 1000 },
	{ "known thief", situation(12, { health = 100, class = "rogue" }, 0, 3), 1000 },
	{ "known thief, but a noble", situation(12, { health = 100, class = "noble" }, 0, 3), 1000 },
	{ "nothing to say", { { hour = 12 }, { concept = "farewell" }, {}, { last_met = 0 }, { thefts = 0 } }, 1000 },
}
-- Where several rules hold, each query picks one of them at random; three
-- queries per situation show it.
for _, s in ipairs(situations) do
	local said = {}
	for i = 1, 3 do
		local index = CM.iterate_query(store, s[2], s[3])
		said[i] = index and lines[index] or "(no rule holds)"
	end
	print(string.format("%-24s -> %s", s[1], table.concat(said, " | ")))
end

CM.destroy(store)
