-- The backend plug-in walked through the stand-in's faults with every log
-- line on (Backend.set_log_level(2)): for each request path and fault, a
-- pair on a title of its own goes as far as the fault lets it (connect,
-- Steam login, profile, load, a commit, both item scripts and their polls,
-- a disconnect). No function may raise; the lines it logs are what
-- secrets_check.sh searches for tokens and tickets. Outcomes are the fault
-- matrix's (fault_matrix_test.cpp); this walk only needs the plug-in's lines.
--
--   plugin_fault_walk.lua FIRST_TITLE
local E = require("lk_expect")
local first_title = tonumber(arg[1]) or 98000
local steam_id = 76561198900000000 + (first_title % 1000) * 1000 + os.time() % 1000

local CONTROL = "http://127.0.0.1:18440/control"
local function control(method, path, body)
	local command = "curl -s --max-time 10 -X " .. method .. " '" .. CONTROL .. path .. "'"
	if body then command = command .. " -H 'Content-Type: application/json' -d '" .. body .. "'" end
	local pipe = io.popen(command)
	local reply = pipe:read("*a")
	pipe:close()
	return reply
end

local function settled() return Backend.active_requests() == 0 end
-- Pumps until done() holds, or nothing is in flight any more (the fault
-- ended the road), or 3 s have passed.
local function pump(done)
	local deadline = os.time() + 3
	repeat
		Backend.update()
		Host.steam.run_callbacks()
		if done() then return true end
		if settled() then return false end
	until os.time() > deadline
	return false
end
local function state_is(s) return function() return Backend.state() == s end end

local paths = { "/connect/", "/authenticate/steam/", "/authenticate/user/info", "/profiles", "/profiletemplate",
	"/profile/select/", "/data/entities", "/data/transaction/commit", "/run/", "/disconnect" }
local faults = {
	'"action":"status","status":500',
	'"action":"status","status":403',
	'"action":"malformed"',
	'"action":"status","status":200,"body":"<html>Bad Gateway</html>"',
	'"action":"close"',
	'"action":"result","code":5,"message":"refused"',
}

local function walk(title)
	Backend.create(title, Backend.ENV_DEV)
	steam_id = steam_id + 1
	Host.steam.set_steam_id(string.format("%.0f", steam_id))
	Backend.connect()
	if pump(state_is(Backend.CONNECTION_CONNECTED)) then
		Backend.steam_auth()
		if pump(state_is(Backend.CONNECTION_AUTHENTICATED)) then
			Backend.load_entities()
			pump(state_is(Backend.CONNECTION_ENTITIES_LOADED))
		end
	end
	BackendItem.award_item("walk_lantern")
	Backend.write_profile_attribute_as_string("walk", "yes")
	local id = Backend.commit()
	BackendSession.item_server_script("open_chest", "count", "2")
	BackendSession.item_server_script_old("open_chest")
	pump(settled)
	if id then Backend.query_commit(id) end
	BackendSession.poll_item_server()
	BackendSession.poll_item_server_old()
	Backend.get_error()
	Backend.get_hashed_profile_id()
	Backend.get_title_properties()
	Backend.disconnect()
	pump(settled)
	Backend.destroy()
end

Backend.set_log_level(2)
local title = first_title
for _, path in ipairs(paths) do
	for _, members in ipairs(faults) do
		E.case(path .. " " .. members, function()
			local added = control("POST", "/faults", '{"path":"' .. path .. '","scope":{"title":' .. title .. '},' .. members .. "}")
			E.truthy(added:find('"id":', 1, true), "the stand-in took the fault rule: " .. added)
			walk(title)
			control("DELETE", "/faults?title=" .. title)
		end)
		title = title + 1
	end
end
print("walked titles " .. first_title .. " to " .. (title - 1))
E.finish()
