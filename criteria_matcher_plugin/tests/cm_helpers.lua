-- Shared by the CriteriaMatcher scripts: loads lk_expect, sets the module's
-- constants and builds stores from plain rule lists.
local H = {}
H.E = require("lk_expect")
H.CM = CriteriaMatcher
H.dev = CriteriaMatcher.set_debug ~= nil

function H.init()
	CriteriaMatcher.initialize_static_values()
end

-- rules: array of {name, {criterion, ...}}; returns the sorted store.
function H.store(rules)
	local s = CriteriaMatcher.initialize()
	for i, r in ipairs(rules) do
		local index = CriteriaMatcher.add_rule(s, r[1], #r[2], r[2])
		H.E.eq(index, i - 1, "index of rule " .. tostring(r[1]))
	end
	CriteriaMatcher.sort_rules(s)
	return s
end

-- Every log line of one system since the last clear, as "level text".
function H.lines(system)
	local out = {}
	for _, l in ipairs(Host.logs()) do
		if l.system == system then out[#out + 1] = l.level .. " " .. l.text end
	end
	return out
end

function H.count_log(level, system, text)
	local n = 0
	for _, l in ipairs(Host.logs()) do
		if l.level == level and l.system == system and l.text == text then n = n + 1 end
	end
	return n
end

-- Compares two arrays of lines and names the first difference.
function H.same_lines(actual, expected, what)
	local n = math.max(#actual, #expected)
	for i = 1, n do
		if actual[i] ~= expected[i] then
			H.E.eq(actual[i], expected[i], what .. " line " .. i)
			return false
		end
	end
	return true
end

return H
