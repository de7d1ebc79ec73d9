-- What a plug-in sees of the host, through the fixture plug-in.
local E = require "lk_expect"

E.case("module function and constant", function()
	E.eq(Fixture.add(2, 3), 5, "Fixture.add")
	E.eq(Fixture.VALUE, 42, "Fixture.VALUE")
	local names = Host.module_functions("Fixture")
	E.eq(#names, 12, "functions registered")
	E.eq(names[1], "add", "first in name order")
end)

E.case("entry table", function() E.plugin_entry("fixture") end)

E.case("log lines reach the script", function()
	Host.clear_logs()
	Fixture.log("warning", "careful")
	Fixture.log("error", "broken")
	E.log("warning", "Fixture", "careful")
	E.log("error", "Fixture", "broken")
	E.no_log("info", "Fixture", "careful")
	E.eq(#Host.logs(), 2, "two lines")
	local long = string.rep("x", 300)
	Fixture.log("info", long)
	E.log("info", "Fixture", string.rep("x", 255))
end)

E.case("allocator statistics", function()
	local before = Host.allocator_stats("fixture")
	E.eq(before.live_blocks, 0, "nothing live at start")
	local p = Fixture.alloc(100)
	local during = Host.allocator_stats("fixture")
	E.eq(during.live_blocks, 1, "one block")
	E.eq(during.live_bytes, 100, "its bytes")
	E.eq(during.allocations, before.allocations + 1, "allocations counted")
	Fixture.free(p)
	E.eq(Host.allocator_stats("fixture").live_blocks, 0, "given back")
	E.eq(Host.allocator_stats("no such allocator"), nil, "unknown name")
end)

E.case("each allocator on its own", function()
	local function names()
		local list = {}
		for i, a in ipairs(Host.allocators()) do list[i] = a.name end
		return table.concat(list, ",")
	end
	E.eq(names(), "fixture,fixture second,fixture pair,fixture pair", "live allocators in creation order")
	local a = Fixture.alloc(100, 1)
	local b = Fixture.alloc(30, 2)
	local c = Fixture.alloc(20, 2)
	Fixture.free(b, 2)
	local list = Host.allocators()
	local cases = {
		{3, "first of the pair", 1, 100, 1, 0},
		{4, "second of the pair", 1, 20, 2, 1},
	}
	for _, case in ipairs(cases) do
		local s, what = list[case[1]], case[2]
		E.eq(s.live_blocks, case[3], what .. " live blocks")
		E.eq(s.live_bytes, case[4], what .. " live bytes")
		E.eq(s.allocations, case[5], what .. " allocations")
		E.eq(s.frees, case[6], what .. " frees")
	end
	local summed = Host.allocator_stats("fixture pair")
	E.eq(summed.allocators, 2, "summed over both")
	E.eq(summed.live_blocks, 2, "summed live blocks")
	E.eq(summed.live_bytes, 120, "summed live bytes")
	E.eq(summed.allocations, 3, "summed allocations")
	local frees = list[1].frees
	Fixture.free(Fixture.alloc(8))
	E.eq(Host.allocators()[1].frees, frees + 1, "a free of \"fixture\" counted there")
	Fixture.free(a, 1)
	Fixture.free(c, 2)
	E.eq(Host.allocators()[3].live_blocks + Host.allocators()[4].live_blocks, 0, "pair given back")
	E.eq(Host.allocators()[4].frees, 2, "both frees counted")
end)

E.case("balanced profiler scopes", function()
	Fixture.begin_scope()
	E.eq(Host.profiler_stats().depth, 1, "one open")
	Fixture.end_scope()
	local s = Host.profiler_stats()
	E.eq(s.depth, 0, "closed")
	E.eq(s.begun, 1, "begun")
	E.eq(s.ended, 1, "ended")
end)

E.case("assertions are reported and do not stop", function()
	Host.clear_logs()
	Fixture.assert(true)
	E.eq(#Host.logs(), 0, "a passing check says nothing")
	Fixture.assert(false)
	local line = Host.logs()[1]
	E.truthy(line, "a line")
	E.eq(line and line.system, "[Plugin]", "system")
	E.truthy(line and line.text:match("^Assertion failed `lua_toboolean%(L, 1%)` at `.-assert%.h:%d+` with message Assertion failed$"),
		"text: " .. tostring(line and line.text))
end)

E.case("engine pop removes the top value", function()
	local a, b = Fixture.pop(1, 2, 3)
	E.eq(a, 1, "first")
	E.eq(b, 2, "second")
end)

E.finish()
