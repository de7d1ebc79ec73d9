-- A player's road through all four modules against the backend stand-in and
-- the Steam stand-in: Steam login with profile creation, items, loadout,
-- traits, statistics, profile attributes, commits, item-server scripts and
-- their polls, the session calls, and destroy. Argument 1 is a title number
-- of this test's own, argument 2 a Steam id of its own.
local E = require "lk_expect"
package.path = (arg[0]:match("^(.*)/[^/]*$") or ".") .. "/?.lua;" .. package.path
local H = require "backend_helpers"
local SYSTEM = "Larkspur Plugin"
local title, steam_id = tonumber(arg[1]), arg[2]
local MISSING = 424242

local function error_is(e, reason, details, what)
	E.eq(e and e.reason, reason, what .. ": reason")
	E.eq(e and e.details, details, what .. ": details")
end

local function commit_and_wait()
	local id, state = Backend.commit()
	E.eq(state, Backend.COMMIT_WAITING, "sent")
	E.truthy(id and id >= 100, "a transport request id")
	H.pump(function()
		state = Backend.query_commit(id)
		return state ~= Backend.COMMIT_WAITING
	end)
	E.eq(Backend.query_commit(id), Backend.COMMIT_WAITING, "a finished commit is reported once")
	return state
end

Backend.create(title, Backend.ENV_DEV)
Host.steam.set_steam_id(steam_id)

E.case("Steam not running", function()
	Host.steam.set_running(false)
	error_is(Backend.steam_auth(), Backend.ERR_AUTH, "Steam auth, error code: 1", "steam_auth")
	error_is(Backend.authenticate(), Backend.ERR_AUTH, "Steam auth, error code: 1", "authenticate")
	Host.steam.set_running(true)
end)

E.case("connect and log in", function()
	Backend.connect()
	E.truthy(H.pump_state(Backend.CONNECTION_CONNECTED), "connected")
	E.eq(Backend.steam_auth(), nil, "ticket requested")
	E.eq(Backend.state(), Backend.CONNECTION_WAITING_AUTH_TICKET, "waiting for the ticket")
	E.truthy(H.pump_state(Backend.CONNECTION_AUTHENTICATED), "authenticated")
	E.eq(Backend.new_profile_created(), true, "a profile was made for the new player")
	E.eq(Backend.new_profile_created(), false, "reported once")
	H.fault(string.format('{"path":"/data/entities","scope":{"title":%d},"action":"status","status":500,"count":1}',
		title))
	E.truthy(Backend.load_entities() >= 100, "the load's transaction id")
	local failed = H.pump(function() return Backend.get_error() end)
	E.eq(failed and failed.reason, Backend.ERR_LOAD_ENTITIES, "a failed load is recorded")
	E.eq(Backend.state(), Backend.CONNECTION_AUTHENTICATED, "nothing loaded yet")
	H.clear_faults(title)
	Backend.load_entities()
	E.truthy(H.pump_state(Backend.CONNECTION_ENTITIES_LOADED), "entities loaded")
	E.eq(Backend.get_error(), nil, "no error on the way")
end)

local items, slots = BackendItem.get_items()
local sword = H.find(items, "key", "sword_iron")
local shield = H.find(items, "key", "shield_wooden")
local potion = H.find(items, "key", "potion_health")
local loadout = slots.loadout_default

E.case("get_items shapes", function()
	E.truthy(sword and shield and potion, "the template's three items")
	local s = items[sword] or {}
	E.eq(s.type, "item", "type")
	E.eq(s.data, "", "data")
	E.eq(s.backend_id, sword, "backend_id is the key")
	E.truthy(loadout, "the loadout slot entity")
	loadout = loadout or {}
	E.eq(loadout.main_hand, sword, "main hand holds the sword")
	E.eq(loadout.off_hand, shield, "off hand holds the shield")
	E.eq(loadout.belt, nil, "an empty slot has no entry")
	for _, entry in pairs(items) do E.eq(entry.type, "item", "only items") end
end)

E.case("traits", function()
	E.eq(BackendItem.get_traits(sword), "sharp", "the sword's traits")
	E.eq(BackendItem.get_traits(shield), "", "no traits attribute")
	E.eq(BackendItem.get_traits(MISSING), nil, "no such entity")
	E.eq(select("#", BackendItem.set_traits(shield, "sturdy")), 0, "set")
	Host.clear_logs()
	E.eq(select("#", BackendItem.set_traits(shield, "sturdy")), 0, "the same again")
	E.log("warning", SYSTEM, "No change trying to set entity attribute field traits to sturdy for entity " .. shield .. "\n")
	E.eq(BackendItem.set_traits(MISSING, "x"), Backend.RES_INVALID_ENTITY_ID, "no such entity")
	E.eq(BackendItem.get_traits(shield + 0.7), "sturdy", "the id is truncated")
end)

local gem
E.case("award an item and commit", function()
	BackendItem.award_item("gem_ruby")
	local local_items = BackendItem.get_items()
	E.eq(local_items[0] and local_items[0].key, "gem_ruby", "listed under 0 until committed")
	E.eq(commit_and_wait(), Backend.COMMIT_SUCCESS, "committed")
	gem = H.find(BackendItem.get_items(), "key", "gem_ruby")
	E.truthy(gem and gem ~= 0, "the server's id")
end)

E.case("loadout", function()
	gem = gem or MISSING
	BackendItem.set_loadout_item(gem, loadout.backend_id, "belt")
	E.eq(select(2, BackendItem.get_items()).loadout_default.belt, gem, "equipped")
	BackendItem.set_loadout_item(nil, loadout.backend_id, "belt")
	E.eq(select(2, BackendItem.get_items()).loadout_default.belt, nil, "nil empties the slot")
	Host.clear_logs()
	BackendItem.set_loadout_item(nil, loadout.backend_id, "belt")
	E.log("warning", SYSTEM,
		"Backend::set_loadout_item(): Trying to equip allready equipped item -000000000000001 in belt")
	BackendItem.set_loadout_item(gem, MISSING, "belt")
	error_is(Backend.get_error(), Backend.ERR_UNKNOWN, "Backend::set_loadout_item() error: 13", "missing slot entity")
	Host.clear_logs()
	BackendItem.set_loadout_item(gem, loadout.backend_id)
	E.log("error", SYSTEM, "BackendItem.set_loadout_item: argument 3 is not a text")
	BackendItem.set_loadout_item(gem, loadout.backend_id, "belt")
end)

E.case("statistics", function()
	local stats = BackendStats.get_stats()
	local played, entry = H.find(stats, "key", "matches_played")
	E.truthy(played, "matches_played")
	E.eq(entry and entry.type, "stat", "type")
	E.eq(entry and entry.backend_id, played, "backend_id")
	E.eq(BackendStats.set_stat(played, "ignored", "12"), nil, "answers nil")
	local changed = BackendStats.get_stats()[played]
	E.eq(changed.data, "12", "data changed")
	E.eq(changed.key, "matches_played", "the name argument is not used")
	BackendStats.set_stat(MISSING, "deaths", "1")
	E.eq(BackendStats.get_stats()[0] and BackendStats.get_stats()[0].key, "deaths", "a new local stat under 0")
	for _, s in pairs(BackendStats.get_stats()) do E.eq(s.type, "stat", "only stats") end
end)

E.case("profile attributes", function()
	Backend.write_profile_attribute_as_number("score", 5.7)
	E.eq(Backend.read_profile_attribute_as_string("score"), "5.000000", "cut toward zero, written with %f")
	E.eq(Backend.read_profile_attribute_as_number("score"), 5, "read back")
	Backend.write_profile_attribute_as_number("big", 1e20)
	E.eq(Backend.read_profile_attribute_as_string("big"), "2147483647.000000", "saturated")
	Backend.write_profile_attribute_as_string("motto", "onward")
	E.eq(Backend.read_profile_attribute_as_string("motto"), "onward", "a text")
	E.eq(Backend.read_profile_attribute_as_number("absent"), -1, "absent number")
	E.eq(Backend.read_profile_attribute_as_string("absent"), nil, "absent text")
	Host.clear_logs()
	E.eq(Backend.read_profile_attribute_as_string({}), nil, "a key that is no text")
	E.log("error", SYSTEM, "Backend.read_profile_attribute_as_string: argument 1 is not a text")
	E.eq(commit_and_wait(), Backend.COMMIT_SUCCESS, "committed")
end)

E.case("a refused commit", function()
	H.fault(string.format('{"path":"/data/transaction/commit","scope":{"title":%d},"action":"result","code":11,' ..
		'"message":"refused","count":1}', title))
	BackendItem.award_item("gem_cursed")
	local state = commit_and_wait()
	E.eq(state, Backend.COMMIT_ERROR, "reported as an error")
	H.clear_faults(title)
end)

E.case("hashed profile id", function()
	local hashed = Backend.get_hashed_profile_id()
	E.eq(type(hashed) == "string" and #hashed, 32, "32 characters")
	E.truthy(type(hashed) == "string" and hashed:match("^[0-9a-f]+$"), "lower-case hex")
	E.eq(Backend.get_hashed_profile_id(), hashed, "the same every time")
end)

E.case("session calls", function()
	E.eq(BackendSession.get_state(), 0, "no game session")
	E.eq(BackendSession.start(), false, "start: no failure")
	Host.clear_logs()
	E.eq(BackendSession.end_of_round(), true, "end_of_round fails without a session")
	E.log("error", SYSTEM, "BackendSession.end_of_round() -> Error: 15")
	E.eq(BackendSession.stop(), true, "stop fails without a session")
	E.log("error", SYSTEM, "BackendSession.stop() -> Error: 15")
	E.eq(BackendSession.get_error(), nil, "no session error")
	Host.clear_logs()
	E.eq(BackendSession.get_session_id(), nil, "no session id yet")
	E.log("error", SYSTEM, "Session get_session_id not in a session")
	local joins = { { 3.9, 3 }, { "12", 12 }, { -2.5, -2 }, { 1e20, 2147483647 }, { -1e20, -2147483648 } }
	for _, case in ipairs(joins) do
		BackendSession.join(case[1])
		E.eq(BackendSession.get_session_id(), case[2], "join " .. tostring(case[1]))
	end
	BackendSession.join()
	E.eq(BackendSession.get_session_id(), nil, "join without an argument joins 0")
	E.eq(select("#", BackendSession.set_heartbeat_interval(5)), 0, "no results")
end)

E.case("item-server script", function()
	E.eq(BackendSession.poll_item_server(), nil, "nothing before a call")
	Backend.set_log_level(1)
	Host.clear_logs()
	E.eq(BackendSession.item_server_script("open_chest", "chest", potion, "count", 2, "counter", sword), 0, "queued")
	E.log("info", SYSTEM, "BackendSession.item_server_script( open_chest )")
	E.eq(BackendSession.poll_item_server(), nil, "nothing before the reply")
	local created, params, failure = H.poll_until(BackendSession.poll_item_server)
	E.eq(failure, nil, "no error table")
	local count = 0
	for id, name in pairs(created or {}) do
		count = count + 1
		E.eq(name, "chest_reward", "created item name")
		E.log("info", SYSTEM, "Session::poll_item_server() item: chest_reward, " .. string.format("%u", id % 4294967296))
	end
	E.eq(count, 2, "two items")
	E.eq(type(params), "table", "parameter table")
	E.eq(BackendSession.poll_item_server(), nil, "handed out once")
	E.eq(BackendSession.poll_item_server_old(), nil, "the old slot is its own")
	local now = BackendItem.get_items()
	E.eq(now[potion], nil, "the chest was consumed locally")
	Backend.set_log_level(0)
end)

E.case("failing script", function()
	BackendSession.item_server_script("fail_with_code", "code", 3, "message", "locked")
	local a, b, failure = H.poll_until(BackendSession.poll_item_server)
	E.eq(next(a), nil, "empty entity table")
	E.eq(next(b), nil, "empty parameter table")
	error_is(failure, Backend.ERR_UNKNOWN, "ItemServer failed creating loot [3]: locked", "error table")
	E.eq(BackendSession.poll_item_server(), nil, "then nothing")
end)

E.case("script parameters", function()
	Host.clear_logs()
	BackendSession.item_server_script("fail_with_code", "code", 4, "message", "odd", "code")
	E.log("warning", SYSTEM,
		"BackendSession.item_server_script( fail_with_code ): argument 6 is a key without a value, left out")
	local _, _, failure = H.poll_until(BackendSession.poll_item_server)
	E.eq(failure and failure.details, "ItemServer failed creating loot [4]: odd", "the odd key was left out")
	BackendSession.item_server_script("fail_with_code", "code", 5, "code", 6, {}, "x")
	_, _, failure = H.poll_until(BackendSession.poll_item_server)
	E.eq(failure and failure.details, "ItemServer failed creating loot [6]: Script failed", "a repeated key keeps the later value")
	Host.clear_logs()
	E.eq(BackendSession.item_server_script(nil), nil, "no script name")
	E.log("error", SYSTEM, "BackendSession.item_server_script: argument 1 is not a text")
end)

E.case("old item-server script", function()
	Host.clear_logs()
	Backend.set_log_level(1)
	E.eq(BackendSession.item_server_script_old("open_chest", "count", "1", "counter", sword), 0, "queued")
	E.log("info", SYSTEM, "BackendSession.item_server_script( open_chest )")
	Backend.set_log_level(0)
	local created = H.poll_until(BackendSession.poll_item_server_old)
	local count = 0
	for _, name in pairs(created or {}) do count = count + 1; E.eq(name, "chest_reward", "name") end
	E.eq(count, 1, "one item")
	E.eq(BackendSession.poll_item_server(), nil, "the new slot is its own")
end)

E.case("texts are cut at a NUL byte", function()
	BackendItem.award_item("amulet\0of doom")
	E.eq(commit_and_wait(), Backend.COMMIT_SUCCESS, "committed")
	Backend.load_entities()
	H.pump_replies()
	local items = BackendItem.get_items()
	E.truthy(H.find(items, "key", "amulet"), "the server holds the text before the NUL")
	E.eq(H.find(items, "key", "amulet\0of doom"), nil, "and nothing after it")
	BackendSession.item_server_script("fail_with_code\0ignored", "code", "7", "message", "cut\0off")
	local _, _, failure = H.poll_until(BackendSession.poll_item_server)
	E.eq(failure and failure.details, "ItemServer failed creating loot [7]: cut", "the script and the value as cut")
end)

E.case("destroy", function()
	Backend.destroy()
	for _, a in ipairs(Host.allocators()) do
		if a.name == "Larkspur Backend" then E.eq(a.live_blocks, 0, "nothing left in " .. a.name) end
	end
	E.eq(Backend.state(), Backend.CONNECTION_UNINITIALIZED, "no backend")
end)

E.finish()
