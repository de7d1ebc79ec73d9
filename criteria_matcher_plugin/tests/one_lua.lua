-- The rule plug-in calls the Lua library it links on the host's own states,
-- so that must be the library plugin_host runs: with the plug-in loaded the
-- process maps one Lua library file, Debian's shared liblua5.1.
local E = require("lk_expect")

E.case("one Lua library in the process", function()
	E.truthy(CriteriaMatcher, "the rule plug-in's module")
	local files, count = {}, 0
	for line in io.lines("/proc/self/maps") do
		local path = line:match("%s(/%S*/liblua[^/]*)$")
		if path and not files[path] then
			files[path] = true
			count = count + 1
		end
	end
	local shown = {}
	for path in pairs(files) do shown[#shown + 1] = path end
	E.eq(count, 1, "Lua libraries mapped: " .. table.concat(shown, ", "))
	for path in pairs(files) do E.truthy(path:match("/liblua5%.1%.so[.%d]*$"), "the shared liblua5.1: " .. path) end
end)

E.finish()
