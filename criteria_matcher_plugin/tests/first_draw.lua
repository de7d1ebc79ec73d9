-- The pick on the first draw of the process: f = 1013904223 / 2^32 (about
-- 0.236), so with 4 candidates the first is returned, with 5 the second.
-- Each count runs in a process of its own, given as the script argument.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local H = dofile(dir .. "cm_helpers.lua")
local E, CM = H.E, H.CM
H.init()

local function run(candidates)
	local rules = { { "never", { { "global_context", "a", CM.OPERATOR_EQUAL, 2 } } } }
	for i = 1, candidates do
		rules[#rules + 1] = { "r" .. i, { { "global_context", "a", CM.OPERATOR_EQUAL, 1 } } }
	end
	local s = H.store(rules)
	local picked = CM.iterate_query(s, { { a = 1 } }, 0)
	CM.destroy(s)
	return picked
end

local count = assert(tonumber(arg[1]), "the candidate count is the script argument")
E.case("first draw with " .. count .. " candidates", function()
	E.eq(run(count), count == 4 and 1 or 2, "picked rule")
end)
E.finish()
