-- Host.steam through plugin_host, with a probe plug-in that links the same
-- Steam stand-in: the controls reach the plug-in's Steam, and the dispatch
-- delivers each due response once, on this thread.
local E = require("lk_expect")

local function keys(t)
	local names = {}
	for k in pairs(t) do names[#names + 1] = k end
	table.sort(names)
	return table.concat(names, ",")
end

E.case("the table has exactly its six functions", function()
	E.eq(keys(Host.steam), "refuse_tickets,run_callbacks,set_running,set_steam_id,set_ticket_result,stats")
end)

E.case("defaults: running, a default id, nothing issued", function()
	local s = Host.steam.stats()
	E.eq(keys(s), "callbacks,cancelled,held,issued")
	E.eq(s.issued, 0, "issued")
	E.eq(s.callbacks, 0, "callbacks")
	local handle, id = SteamProbe.ticket()
	E.truthy(handle and handle ~= 0, "a ticket while running")
	E.eq(id, "76561197960265729", "default Steam id in the ticket")
	SteamProbe.cancel(handle)
	Host.steam.run_callbacks() -- nobody registered: the response goes nowhere
end)

E.case("set_steam_id reaches the plug-in's tickets", function()
	Host.steam.set_steam_id("18446744073709551615")
	local _, id = SteamProbe.ticket()
	E.eq(id, "18446744073709551615")
	E.truthy(not pcall(Host.steam.set_steam_id, "12x"), "a non-decimal id is refused")
	Host.steam.set_steam_id("76561197960265729")
end)

E.case("run_callbacks delivers due responses once, with the result in force", function()
	Host.steam.run_callbacks()
	SteamProbe.register()
	E.eq(Host.steam.stats().callbacks, 1, "one callback registered")
	local a = SteamProbe.ticket()
	local b = SteamProbe.ticket()
	E.eq(#SteamProbe.responses(), 0, "nothing before the dispatch")
	Host.steam.set_ticket_result(2)
	Host.steam.run_callbacks()
	local r = SteamProbe.responses()
	E.eq(#r, 2, "two responses")
	E.eq(r[1].handle, a, "first handle")
	E.eq(r[2].handle, b, "second handle")
	E.eq(r[1].result, 2, "result code in force")
	Host.steam.run_callbacks()
	E.eq(#SteamProbe.responses(), 2, "not delivered twice")
	Host.steam.set_ticket_result(1)
	SteamProbe.cancel(a)
	SteamProbe.cancel(b)
end)

E.case("refuse_tickets and set_running", function()
	local before = Host.steam.stats().issued
	Host.steam.refuse_tickets(true)
	E.eq(SteamProbe.ticket(), 0, "refused ticket is handle 0")
	Host.steam.refuse_tickets(false)
	Host.steam.set_running(false)
	E.eq(SteamProbe.ticket(), nil, "no SteamUser while not running")
	Host.steam.set_running(true)
	E.eq(Host.steam.stats().issued, before, "nothing issued")
end)

E.case("stats count issued, cancelled and held", function()
	local s0 = Host.steam.stats()
	local h = SteamProbe.ticket()
	SteamProbe.ticket()
	SteamProbe.cancel(h)
	local s = Host.steam.stats()
	E.eq(s.issued - s0.issued, 2, "issued")
	E.eq(s.cancelled - s0.cancelled, 1, "cancelled")
	E.eq(s.held - s0.held, 1, "held")
	SteamProbe.unregister()
	E.eq(Host.steam.stats().callbacks, 0, "callback unregistered")
end)

E.finish()
