-- Arguments outside the contract and the limits: nothing crashes, nothing
-- is written out of bounds (the Asan build runs this too), each refusal
-- gets its error line and refused rules keep later indexes in step.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local H = dofile(dir .. "cm_helpers.lua")
local E, CM = H.E, H.CM
H.init()
local O = CM

local function one_line(level, text, what)
	E.eq(H.count_log(level, "Dialogue", text), 1, what .. ": " .. text)
end

E.case("store arguments that are no live store", function()
	local dead = CM.initialize()
	CM.destroy(dead)
	local others = { nil, 5, "store", {}, true, newproxy(), dead }
	for i = 1, 7 do
		local bad = others[i]
		Host.clear_logs()
		E.eq(select("#", CM.add_rule(bad, "r", 0, {})), 0, "add_rule gives nothing " .. i)
		E.eq(select("#", CM.iterate_query(bad, { { a = 1 } }, 0)), 0, "iterate_query gives nothing " .. i)
		CM.sort_rules(bad)
		CM.destroy(bad)
		for _, f in ipairs({ "add_rule", "iterate_query", "sort_rules", "destroy" }) do
			one_line("error", "CriteriaMatcher." .. f .. ": argument 1 is not a live store.", "argument " .. i)
		end
	end
end)

E.case("rules refused whole keep the indexes of later rules", function()
	Host.clear_logs()
	local s = CM.initialize()
	local good = { "global_context", "hp", O.OPERATOR_GT, 1 }
	local thirteen = {}
	for i = 1, 13 do thirteen[i] = good end
	local cases = {
		{ "big", 13, thirteen, "Rule `big` refused: 13 criteria, at most 12." },
		{ "op8", 1, { { "global_context", "hp", 8, 1 } }, "Rule `op8` refused: criterion 1 has invalid operator 8." },
		{ "neg_op", 2, { good, { "global_context", "hp", -1, 1 } }, "Rule `neg_op` refused: criterion 2 has invalid operator 1073741823." },
		{ "no_context", 1, { { nil, "hp", O.OPERATOR_GT, 1 } }, "Rule `no_context` refused: criterion 1 lacks a readable context, key or value." },
		{ "no_key", 1, { { "global_context", nil, O.OPERATOR_GT, 1 } }, "Rule `no_key` refused: criterion 1 lacks a readable context, key or value." },
		{ "no_value", 1, { { "global_context", "hp", O.OPERATOR_GT } }, "Rule `no_value` refused: criterion 1 lacks a readable context, key or value." },
		{ "table_value", 1, { { "global_context", "hp", O.OPERATOR_GT, {} } }, "Rule `table_value` refused: criterion 1 lacks a readable context, key or value." },
		{ "bool_value", 1, { { "global_context", "hp", O.OPERATOR_GT, true } }, "Rule `bool_value` refused: criterion 1 lacks a readable context, key or value." },
		{ "function_key", 1, { { "global_context", print, O.OPERATOR_GT, 1 } }, "Rule `function_key` refused: criterion 1 lacks a readable context, key or value." },
		{ "table_context", 1, { { {}, "hp", O.OPERATOR_GT, 1 } }, "Rule `table_context` refused: criterion 1 lacks a readable context, key or value." },
		{ "not_a_table", 1, { 5 }, "Rule `not_a_table` refused: criterion 1 lacks a readable context, key or value." },
		{ "short", 2, { good }, "Rule `short` refused: criterion 2 lacks a readable context, key or value." },
		{ "no_criteria", 1, "criteria", "Rule `no_criteria` refused: its criteria are not a table." },
		{ "negative", -1, {}, "Rule `negative` refused: invalid criterion count -1." },
		{ "huge", 2 ^ 40, {}, "Rule `huge` refused: 4294967295 criteria, at most 12." },
	}
	for i, c in ipairs(cases) do
		E.eq(CM.add_rule(s, c[1], c[2], c[3]), i - 1, "index of " .. c[1])
		one_line("error", c[4], c[1])
	end
	E.eq(CM.add_rule(s, "good", 1, { good }), #cases, "the next accepted rule")
	local twelve = {}
	for i = 1, 12 do twelve[i] = { "global_context", "t" .. i, O.OPERATOR_EQUAL, i } end
	Host.clear_logs()
	E.eq(CM.add_rule(s, "twelve", 12, twelve), #cases + 1, "twelve criteria are accepted")
	E.eq(#H.lines("Dialogue"), 0, "without a line")
	-- Numbers read as their text for the context and key; a nil name is a rule.
	E.eq(CM.add_rule(s, nil, 1, { { 1, 2, O.OPERATOR_GT, "3" } }), #cases + 2, "numbers as text")
	CM.sort_rules(s)
	for _ = 1, 10 do E.eq(CM.iterate_query(s, { { hp = 5 } }, 0), #cases, "only the good rule qualifies") end
	local all = {}
	for i = 1, 12 do all["t" .. i] = i end
	E.eq(CM.iterate_query(s, { all }, 0), #cases + 1, "the rule of twelve")
	CM.destroy(s)
end)

E.case("no rule past 4096", function()
	local s = CM.initialize()
	for i = 1, 4096 do CM.add_rule(s, "r", 1, { { "global_context", "k", O.OPERATOR_EQUAL, i } }) end
	Host.clear_logs()
	E.eq(select("#", CM.add_rule(s, "over", 1, { { "global_context", "k", O.OPERATOR_EQUAL, 1 } })), 0, "no index")
	one_line("error", "Rule `over` refused: the store already holds 4096 rules.", "limit")
	CM.sort_rules(s)
	E.eq(CM.iterate_query(s, { { k = 4096 } }, 0), 4095, "the last rule")
	CM.destroy(s)
end)

E.case("queries beyond the item lists", function()
	local s = H.store({ { "late", { { "global_context", "late", O.OPERATOR_EQUAL, 1 } } } })
	local facts = {}
	for i = 1, 200 do facts["f" .. i] = i end
	local memory = {}
	for i = 1, 300 do memory["m" .. i] = i end
	local strings = {}
	for i = 1, 100 do strings["s" .. i] = "v" end
	for round = 1, 3 do
		Host.clear_logs()
		CM.iterate_query(s, { facts, strings, {}, memory, memory }, 0)
		E.eq(#H.lines("Dialogue"), 1, "one line per query, round " .. round)
		one_line("error", "Query too large: 644 items dropped (room for 64 string, 64 number and 128 memory items).", "round " .. round)
	end
	CM.destroy(s)
end)

E.case("odd contexts, keys and values", function()
	local s = H.store({ { "n", { { "global_context", "n", O.OPERATOR_GT, 0 } } } })
	local ctx = { [1] = 5, [2] = 0, [3] = true, n = 1 }
	ctx[2] = { 1, 2, 3, [true] = 1, [{}] = 1, [print] = 1, [1.5] = 1, x = print, y = {}, z = newproxy() }
	E.eq(CM.iterate_query(s, ctx, 0), nil, "nothing usable")
	E.eq(CM.iterate_query(s, { { n = 1, [1] = 1, [2] = 2 } }, 0), 0, "number keys skipped, string keys kept")
	for _, v in ipairs({ 1 / 0, -1 / 0, 1e300, -1e300, 0 / 0, 2 ^ 128, 3.4028235677973366e38 }) do
		CM.iterate_query(s, { { n = v }, {}, {}, { n = v }, { n = v } }, v)
	end
	E.eq(CM.iterate_query(s, { { n = 1e300 } }, 0), 0, "a huge value is infinite")
	Host.clear_logs()
	E.eq(select("#", CM.iterate_query(s, nil, 0)), 0, "contexts missing")
	one_line("error", "CriteriaMatcher.iterate_query: argument 2 is not an array of contexts.", "contexts missing")
	E.eq(CM.iterate_query(s, { { n = 1 } }, "not a time"), 0, "a game time that is no number")
	if H.dev then
		CM.set_debug("x")
		CM.set_debug(nil)
		CM.set_debug(1e300)
		CM.set_debug(0 / 0)
		CM.debug_rule(nil)
		CM.debug_rule({})
		CM.set_debug(0)
	end
	CM.destroy(s)
end)

-- A finaliser that destroys a store may run while a function converts a
-- number argument to its text (lua_tolstring can run the collector); the
-- function must then find the store gone instead of using freed memory
-- (the Asan build shows a use after free).
E.case("a finaliser destroys the store while its arguments are read", function()
	collectgarbage("collect")
	collectgarbage("setpause", 0)
	collectgarbage("setstepmul", 100000)
	local fired_during, added = 0, 0
	local function arm(store)
		local state = { fired = false }
		local proxy = newproxy(true)
		getmetatable(proxy).__gc = function()
			CM.destroy(store)
			state.fired = true
		end
		return state, proxy
	end
	for round = 1, 20 do
		local s = CM.initialize()
		local state, proxy = arm(s)
		local criteria = { { "global_context", "hp", O.OPERATOR_GT, 7 } }
		-- The last reference goes just before the call; the name and the
		-- criterion value are numbers, converted inside add_rule.
		local release = function() proxy = nil return 12345 end
		Host.clear_logs()
		local result = { CM.add_rule(s, release(), 1, criteria) }
		if state.fired then
			fired_during = fired_during + 1
			E.eq(#result, 0, "no index for a store destroyed during the call, round " .. round)
			one_line("error", "CriteriaMatcher.add_rule: argument 1 is not a live store.", "round " .. round)
		else
			added = added + 1
			CM.destroy(s)
		end
		collectgarbage("collect")
	end
	E.truthy(fired_during > 0, "the finaliser ran inside add_rule at least once (" .. fired_during .. ")")
	if H.dev then
		fired_during = 0
		for round = 1, 20 do
			local s = CM.initialize()
			CM.add_rule(s, "12345", 1, { { "global_context", "hp", O.OPERATOR_GT, 7 } })
			CM.sort_rules(s)
			CM.iterate_query(s, { { hp = 8 } }, 0)
			local state, proxy = arm(s)
			local release = function() proxy = nil return 12345 end
			Host.clear_logs()
			CM.debug_rule(release())
			if state.fired then
				fired_during = fired_during + 1
				E.eq(#H.lines("Dialogue"), 0, "no dump of a destroyed store, round " .. round)
			else
				CM.destroy(s)
			end
			collectgarbage("collect")
		end
		E.truthy(fired_during > 0, "the finaliser ran inside debug_rule at least once (" .. fired_during .. ")")
	end
	collectgarbage("setpause", 200)
	collectgarbage("setstepmul", 200)
end)

-- A contexts table built with a few huge integer keys reports a length near
-- 2^29; only the positions it holds are visited, so this answers at once
-- and as a walk over every position up to the length would.
E.case("a contexts table with huge integer keys", function()
	local s = H.store({
		{ "far", { { "global_context", "far", O.OPERATOR_EQUAL, "yes" } } },
		{ "near", { { "global_context", "near", O.OPERATOR_EQUAL, 1 }, { "user_memory", "met", O.OPERATOR_LT, 5 } } },
	})
	local contexts = {
		[1] = { near = 1 }, [2] = {}, [4] = { met = 9 }, [8] = {}, [16] = {}, [32] = {}, [64] = {}, [128] = {},
		[256] = {}, [512] = {}, [1024] = {}, [2048] = {}, [4096] = {}, [8192] = {}, [16384] = {}, [32768] = {},
		[65536] = {}, [131072] = {}, [262144] = {}, [524288] = {}, [1048576] = {}, [2097152] = {},
		[4194304] = {}, [8388608] = {}, [16777216] = {}, [33554432] = {}, [67108864] = {}, [134217728] = {},
		[268435456] = {}, [536870912] = { far = "yes" }, [3] = 5, [5] = "x", [2.5] = { far = "yes" },
		[-1] = { far = "yes" }, [0] = { far = "yes" }, [2 ^ 40] = { far = "yes" }, name = { far = "yes" },
	}
	E.truthy(#contexts >= 2 ^ 29, "the length is huge: " .. #contexts)
	-- met = 9 sits at position 4, user_memory, and fails LT 5 there.
	E.eq(CM.iterate_query(s, contexts, 0), 0, "the fact at position 2^29 is found")
	contexts[536870912] = nil
	E.eq(CM.iterate_query(s, contexts, 0), nil, "and only that one")
	contexts[4] = { met = 1 }
	E.eq(CM.iterate_query(s, contexts, 0), 1, "a memory at position 4 is user memory")
	-- More positions than one batch of the walk, out of order; the powers of
	-- two carry the length to 2^19, so the walk goes by batches, and the fact
	-- sits past the first batch of 256 positions (the others are few, so the
	-- string list keeps them all).
	local many = {}
	for i = 300, 1, -1 do many[i * 1000] = (i == 277) and { far = "yes" } or (i % 50 == 0) and { far = "no" } or {} end
	for k = 0, 19 do many[2 ^ k] = {} end
	E.truthy(#many >= 277000, "the length reaches the fact: " .. #many)
	E.eq(CM.iterate_query(s, many, 0), #many >= 277000 and 0 or nil, "position 277000 of " .. #many)
	CM.destroy(s)
end)

if H.dev then
	E.case("dev tables stay within their size", function()
		local older = CM.initialize()
		local s = CM.initialize()
		local long = string.rep("x", 300)
		Host.clear_logs()
		for i = 1, 4096 do
			CM.add_rule(s, long .. i, 1, { { "global_context", long .. i, O.OPERATOR_EQUAL, long .. "v" .. i } })
		end
		one_line("error", "Debug string table full (4096 texts): further texts are not kept.", "8192 texts")
		E.eq(#H.lines("Dialogue"), 1, "one line for a full table")
		-- The names fit the rules of one store; a rule added to an older store
		-- then finds the table full.
		E.eq(CM.add_rule(older, "late", 0, {}), 0, "a rule of the older store")
		one_line("error", "Debug rule name table full (4096 names): further rules have no name.", "4097 names")
		CM.destroy(older)
		CM.sort_rules(s)
		CM.set_debug(2)
		local contexts = { {}, {}, {}, {}, {} }
		for i = 1, 64 do contexts[1]["k" .. i] = "v"; contexts[2]["n" .. i] = i end
		for i = 1, 128 do contexts[4 + i % 2]["m" .. i] = i end
		Host.clear_logs()
		CM.iterate_query(s, contexts, 1)
		-- Names are kept to 127 characters and compared on at most 128, and
		-- lines are cut at 255 characters.
		Host.clear_logs()
		CM.debug_rule(long .. "1")
		local line = H.lines("Dialogue")[1]
		E.eq(#line, #"error " + 255, "a cut line")
		E.eq(line:sub(1, 38), "error Debug rule. Couldn't find rule `", "not found")
		Host.clear_logs()
		CM.debug_rule(string.rep("x", 127))
		one_line("info", "Debug rule `" .. string.rep("x", 127) .. "`.", "the cut name")
		CM.set_debug(0)
		CM.destroy(s)
	end)
end

E.finish()
