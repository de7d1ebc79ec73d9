-- A script that leaves its backend alive: the plug-in's shutdown destroys
-- it (with a warning) so nothing leaks and no Steam callback stays
-- registered into the unloaded library. The host fails the run on a leak;
-- the test also looks for the warning in the host's output.
local E = require "lk_expect"

E.case("leave a connected backend behind", function()
	Backend.create(6902, Backend.ENV_DEV)
	Backend.connect()
	Backend.update()
	Backend.steam_auth()
	E.eq(Host.steam.stats().callbacks, 1, "the ticket callback is registered")
end)

E.finish()
