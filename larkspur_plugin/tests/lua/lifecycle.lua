-- The backend pair's life and the functions that need no login: create
-- twice, connect twice, the error table, title properties, commits with
-- nothing pending, log levels, and the engine allocators after destroy.
-- Needs the backend stand-in; argument 1 is a title number of this test's own.
local E = require "lk_expect"
package.path = (arg[0]:match("^(.*)/[^/]*$") or ".") .. "/?.lua;" .. package.path
local H = require "backend_helpers"
local SYSTEM = "Larkspur Plugin"
local title = tonumber(arg[1])

local function backend_allocators()
	local found = {}
	for _, a in ipairs(Host.allocators()) do
		if a.name == "Larkspur Backend" then found[#found + 1] = a end
	end
	return found
end

local function has_assert(check)
	for _, line in ipairs(Host.logs()) do
		if line.system == "[Plugin]" and line.text:find("`" .. check .. "`", 1, true) then return true end
	end
	return false
end

H.title(title, { motd = "welcome", season = "3" })

E.case("create", function()
	E.eq(#backend_allocators(), 1, "the plug-in's allocator before create")
	Backend.create(title, Backend.ENV_DEV)
	E.eq(Backend.state(), Backend.CONNECTION_INITIALIZED, "state")
	E.eq(#backend_allocators(), 2, "the plug-in's and the client library's")
	E.eq(Backend.get_error(), nil, "no error")
	E.eq(Backend.active_requests(), 0, "nothing in flight")
	E.eq(next(Backend.get_title_properties()), nil, "no title properties before connecting")
end)

E.case("a second create replaces the pair", function()
	Host.clear_logs()
	Backend.create(title, Backend.ENV_DEV)
	E.truthy(has_assert("_backend == nullptr"), "check on the backend")
	E.truthy(has_assert("_session == nullptr"), "check on the session")
	E.eq(Backend.state(), Backend.CONNECTION_INITIALIZED, "a fresh pair")
	E.eq(#backend_allocators(), 2, "the old library allocator is gone")
end)

E.case("disconnect before connecting", function()
	local e = Backend.disconnect()
	E.eq(e and e.reason, Backend.ERR_UNKNOWN, "reason")
	E.eq(e and e.details, "Disconnect, error code: 2", "details")
end)

E.case("connect twice", function()
	E.eq(Backend.connect(), nil, "first connect")
	E.eq(Backend.state(), Backend.CONNECTION_CONNECTING, "connecting")
	E.eq(Backend.active_requests(), 1, "the connect request")
	local e = Backend.connect()
	E.eq(e and e.reason, Backend.ERR_UNKNOWN, "reason")
	E.eq(e and e.details, "Connect, error code: 2", "details")
	E.truthy(H.pump_state(Backend.CONNECTION_CONNECTED), "connected")
	local p = Backend.get_title_properties()
	E.eq(p.motd, "welcome", "motd")
	E.eq(p.season, "3", "season")
end)

E.case("commit with nothing pending", function()
	local id, state = Backend.commit()
	E.eq(id, 0, "the starting id")
	E.eq(state, Backend.COMMIT_SUCCESS, "nothing to send is a success")
	E.eq(Backend.query_commit(id), Backend.COMMIT_SUCCESS, "reported once")
	E.eq(Backend.query_commit(id), Backend.COMMIT_WAITING, "then forgotten")
	E.eq(Backend.query_commit(4242), Backend.COMMIT_WAITING, "an id never issued")
	Backend.commit()
	E.eq(Backend.query_commit(), Backend.COMMIT_SUCCESS, "no argument reads id 0")
	Backend.commit()
	E.eq(Backend.query_commit(77, 0), Backend.COMMIT_SUCCESS, "the last argument is the id")
	E.eq(Backend.query_commit(1e20), Backend.COMMIT_WAITING, "a huge id is saturated, not undefined")
	E.eq(Backend.query_commit(0 / 0), Backend.COMMIT_WAITING, "NaN reads as 0, nothing recorded there now")
end)

E.case("log levels", function()
	-- BackendSession.start logs its info line only while verbose.
	local levels = { { 0, false }, { 1, true }, { 2, true }, { 3, false }, { -1, false }, { 1.9, true },
		{ "2", true }, { 0 / 0, false }, { 1e20, false } }
	for _, case in ipairs(levels) do
		Host.clear_logs()
		Backend.set_log_level(case[1])
		BackendSession.start()
		E.eq(Host.has_log("info", SYSTEM, "BackendSession.start()"), case[2], "level " .. tostring(case[1]))
	end
	Backend.set_log_level(0)
end)

E.case("disconnect", function()
	E.eq(Backend.disconnect(), nil, "accepted")
	E.truthy(H.pump_state(Backend.CONNECTION_INITIALIZED), "back to initialized")
end)

E.case("destroy gives everything back", function()
	Backend.destroy()
	local left = backend_allocators()
	E.eq(#left, 1, "the client library's allocator is destroyed")
	E.eq(left[1] and left[1].live_blocks, 0, "nothing live in the plug-in's allocator")
end)

E.case("a disabled title", function()
	H.title(title + 1, {}, true, "closed for maintenance")
	Backend.create(title + 1, Backend.ENV_DEV)
	Backend.connect()
	E.truthy(H.pump(function() return Backend.state() == Backend.CONNECTION_INITIALIZED end), "refused")
	local e = Backend.get_error()
	E.eq(e and e.reason, Backend.ERR_TITLE_ID_DISABLED, "reason")
	E.eq(e and e.details, "closed for maintenance", "the server's message")
	E.eq(Backend.get_error(), nil, "handed out once")
	Backend.destroy()
end)

E.case("a ticket asked for before connecting is not awaited by the connection", function()
	Backend.create(title + 2, Backend.ENV_DEV)
	Host.steam.set_steam_id("76561199" .. title)
	E.eq(Backend.steam_auth(), nil, "a ticket")
	Host.steam.run_callbacks()
	local e = Backend.get_error()
	E.eq(e and e.details, "Steam auth, error code: 2", "the hub was not connected")
	Backend.connect()
	E.truthy(H.pump_state(Backend.CONNECTION_CONNECTED, 5), "connected, not waiting for that ticket")
	E.eq(Backend.steam_auth(), nil, "a new ticket")
	E.eq(Backend.state(), Backend.CONNECTION_WAITING_AUTH_TICKET, "this one is awaited")
	E.truthy(H.pump_state(Backend.CONNECTION_AUTHENTICATED), "logged in")
	Backend.destroy()
end)

E.case("a refused ticket request ends the wait for the ticket before it", function()
	Backend.create(title + 3, Backend.ENV_DEV)
	Host.steam.set_steam_id("76561198" .. title)
	Backend.connect()
	E.truthy(H.pump_state(Backend.CONNECTION_CONNECTED, 5), "connected")
	E.eq(Backend.steam_auth(), nil, "a ticket")
	E.eq(Backend.state(), Backend.CONNECTION_WAITING_AUTH_TICKET, "awaited")
	Host.steam.refuse_tickets(true)
	local e = Backend.steam_auth()
	E.eq(e and e.reason, Backend.ERR_AUTH, "refused: reason")
	E.eq(e and e.details, "Steam auth, error code: 1", "refused: details")
	E.eq(Backend.state(), Backend.CONNECTION_CONNECTED, "nothing held, nothing awaited")
	Host.steam.run_callbacks()
	Backend.update()
	E.eq(Backend.state(), Backend.CONNECTION_CONNECTED, "the first ticket's response is not taken")
	Host.steam.refuse_tickets(false)
	E.eq(Backend.steam_auth(), nil, "a new ticket")
	E.eq(Backend.state(), Backend.CONNECTION_WAITING_AUTH_TICKET, "this one is awaited")
	E.truthy(H.pump_state(Backend.CONNECTION_AUTHENTICATED), "logged in")
	E.eq(Backend.get_error(), nil, "no error on the way")
	Backend.destroy()
end)

E.finish()
