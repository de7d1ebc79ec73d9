-- Without the engine's logging and formatting APIs (the host withholds 6 and
-- 25) the failed checks of create and destroy report nothing and the pair
-- still comes and goes; the calls without a backend log nothing either.
local E = require "lk_expect"

E.case("checks and no-backend calls are silent", function()
	Backend.destroy()
	Backend.create(6903, Backend.ENV_DEV)
	Backend.create(6903, Backend.ENV_DEV)
	E.eq(Backend.state(), Backend.CONNECTION_INITIALIZED, "a pair")
	Backend.destroy()
	Backend.destroy()
	E.eq(Backend.state(), Backend.CONNECTION_UNINITIALIZED, "none")
	E.eq(#Host.logs(), 0, "no line at all")
end)

E.finish()
