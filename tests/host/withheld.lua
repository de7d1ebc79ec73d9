-- With the logging (6) and formatting (25) APIs withheld, a plug-in that
-- checks for them stays silent and otherwise works.
local E = require "lk_expect"
E.case("silent without logging and formatting", function()
	Fixture.log("error", "nobody hears this")
	Fixture.assert(false)
	E.eq(#Host.logs(), 0, "no lines")
	E.eq(Fixture.add(1, 1), 2, "still works")
end)
E.finish()
