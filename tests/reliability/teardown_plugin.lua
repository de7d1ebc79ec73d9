-- The backend pair torn down with requests in flight, through the plug-in:
--
--   teardown_plugin.lua TITLE destroy   Backend.destroy with a connect, and
--       then with a login, a load, a commit and both item scripts in
--       flight; no callback runs, nothing is left in any allocator, and a
--       new Backend.create then logs a new player in normally.
--   teardown_plugin.lua TITLE shutdown  the script ends with all of that in
--       flight: the plug-in's shutdown destroys the pair (with a warning)
--       and the host finds nothing left behind.
--
-- Needs the backend stand-in on its default ports and the Steam stand-in.
local E = require("lk_expect")
local title = tonumber(arg[1]) or 7400
local mode = arg[2] or "destroy"
local steam_id = 76561198800000000 + (title % 1000) * 1000 + os.time() % 1000

local function pump(done, seconds)
	local deadline = os.time() + (seconds or 10)
	repeat
		Backend.update()
		Host.steam.run_callbacks()
		if done() then return true end
	until os.time() > deadline
	return false
end

local function state_is(s) return function() return Backend.state() == s end end

local function blocks()
	local held = {}
	for _, a in ipairs(Host.allocators()) do held[a.name] = (held[a.name] or 0) + a.live_blocks end
	return held
end

-- The callbacks' traces: the info lines of the login road and the results
-- the poll functions would hand out.
local function callback_lines()
	local found = {}
	for _, l in ipairs(Host.logs()) do
		if l.text:find("on_list_profiles", 1, true) or l.text:find("on_user_info_needed", 1, true)
			or l.text:find("on_authenticated", 1, true) or l.text:find("State change", 1, true)
			or l.text:find("No callback registered", 1, true) then
			found[#found + 1] = l.level .. " [" .. l.system .. "] " .. l.text
		end
	end
	return found
end

-- Starts a load, a commit and both item scripts; one update sends them.
local function start_data_requests()
	local id = Backend.load_entities()
	E.truthy(type(id) == "number", "load_entities gives a transaction id")
	BackendItem.award_item("teardown_lantern")
	local transaction, commit_state = Backend.commit()
	E.eq(commit_state, Backend.COMMIT_WAITING, "the commit is sent")
	E.eq(BackendSession.item_server_script("open_chest"), 0, "item_server_script queued")
	E.eq(BackendSession.item_server_script_old("open_chest"), 0, "item_server_script_old queued")
	return transaction
end

local function next_player()
	steam_id = steam_id + 1
	Host.steam.set_steam_id(string.format("%.0f", steam_id))
end

-- A new pair on its own title: connect, Steam login of a new player, its
-- profile made and selected, entities loaded; nothing of an earlier pair
-- reaches it.
local function full_road(road_title, old_transaction)
	Backend.create(road_title, Backend.ENV_DEV)
	next_player()
	E.eq(Backend.connect(), nil, "connect")
	E.truthy(pump(state_is(Backend.CONNECTION_CONNECTED)), "connected")
	E.eq(Backend.steam_auth(), nil, "steam_auth")
	E.truthy(pump(state_is(Backend.CONNECTION_AUTHENTICATED)), "logged in")
	Backend.load_entities()
	E.truthy(pump(state_is(Backend.CONNECTION_ENTITIES_LOADED)), "entities loaded")
	E.eq(Backend.get_error(), nil, "no error reached the new pair")
	E.eq(BackendSession.poll_item_server(), nil, "no script result of the old pair")
	E.eq(BackendSession.poll_item_server_old(), nil, "no old-script result of the old pair")
	if old_transaction then
		E.eq(Backend.query_commit(old_transaction), Backend.COMMIT_WAITING, "the old commit is unknown here")
	end
	Backend.destroy()
end

-- The pair with a login, a load, a commit and both item scripts in flight.
local function login_in_flight(for_title)
	Backend.create(for_title, Backend.ENV_DEV)
	next_player()
	E.eq(Backend.connect(), nil, "connect")
	E.truthy(pump(state_is(Backend.CONNECTION_CONNECTED)), "connected")
	E.eq(Backend.steam_auth(), nil, "steam_auth")
	-- The ticket's answer starts the login.
	Host.steam.run_callbacks()
	E.eq(Backend.state(), Backend.CONNECTION_AUTHENTICATING, "the login is in flight")
	local transaction = start_data_requests()
	Backend.update()
	E.eq(Backend.active_requests(), 5, "a login, a load, a commit and two scripts in flight")
	return transaction
end

Backend.set_log_level(2)

if mode == "shutdown" then
	E.case("the script ends with the pair and its requests alive", function() login_in_flight(title) end)
	E.finish()
	return
end

-- A warm-up pair, so that what the plug-in keeps for its own lifetime is
-- made before the figures are taken.
Backend.create(title + 9, 7)
Backend.destroy()
local baseline = blocks()

E.case("destroy with a connect and the data requests in flight", function()
	Backend.create(title, Backend.ENV_DEV)
	E.eq(Backend.connect(), nil, "connect")
	start_data_requests()
	Backend.update()
	E.eq(Backend.active_requests(), 5, "a connect, a load, a commit and two scripts in flight")
	Host.clear_logs()
	Backend.destroy()
	E.eq(#callback_lines(), 0, "no callback ran: " .. table.concat(callback_lines(), " | "))
	for name, n in pairs(blocks()) do E.eq(n, baseline[name] or 0, "blocks of " .. name .. " after destroy") end
	full_road(title + 2)
end)

E.case("destroy with a login, a load, a commit and both scripts in flight", function()
	local transaction = login_in_flight(title + 1)
	Host.clear_logs()
	Backend.destroy()
	E.eq(#callback_lines(), 0, "no callback ran: " .. table.concat(callback_lines(), " | "))
	for name, n in pairs(blocks()) do E.eq(n, baseline[name] or 0, "blocks of " .. name .. " after destroy") end
	full_road(title + 3, transaction)
	for name, n in pairs(blocks()) do E.eq(n, baseline[name] or 0, "blocks of " .. name .. " at the end") end
end)

E.finish()
