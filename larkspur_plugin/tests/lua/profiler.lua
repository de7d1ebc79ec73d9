-- Backend.update opens the profiler scope "larkspur::Backend::update" in
-- the dev build and none in publicdev. Argument 1: "dev" or "publicdev".
local E = require "lk_expect"
local flavour = arg[1]

E.case("profiler scopes of update", function()
	local before = Host.profiler_stats()
	Backend.create(6901, Backend.ENV_DEV)
	for _ = 1, 5 do Backend.update() end
	Backend.destroy()
	local after = Host.profiler_stats()
	local expected = flavour == "dev" and 5 or 0
	E.eq(after.begun - before.begun, expected, "scopes begun")
	E.eq(after.ended - before.ended, expected, "scopes ended")
	E.eq(after.depth, 0, "balanced")
end)

E.finish()
