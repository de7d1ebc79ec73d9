-- Helpers of the backend plug-in's scripts: pumping Backend.update until
-- something holds, the road to a logged-in player, and the backend stand-in's
-- control port (through the curl tool) for titles and fault rules.
local H = {}

H.CONTROL = "http://127.0.0.1:18440/control"

-- Runs Backend.update (and the Steam dispatch) until done() gives a true
-- value or about `seconds` have passed; returns done()'s last value.
function H.pump(done, seconds)
	local deadline = os.time() + (seconds or 10)
	while true do
		Backend.update()
		Host.steam.run_callbacks()
		local value = done()
		if value or os.time() > deadline then return value end
	end
end

-- Pumps until the connection state is `state`; true when it got there.
function H.pump_state(state, seconds)
	return H.pump(function() return Backend.state() == state end, seconds)
end

-- Pumps until nothing is in flight; true when it got there.
function H.pump_replies(seconds)
	return H.pump(function() return Backend.active_requests() == 0 end, seconds)
end

-- Pumps until poll (a BackendSession poll function) hands something out;
-- returns what it handed out.
function H.poll_until(poll)
	local a, b, c
	H.pump(function()
		a, b, c = poll()
		return a ~= nil
	end)
	return a, b, c
end

local function shell_quote(text) return "'" .. text:gsub("'", "'\\''") .. "'" end

-- One request to the control port; returns the reply body.
function H.control(method, path, body)
	local command = "curl -s -X " .. method .. " " .. shell_quote(H.CONTROL .. path)
	if body then command = command .. " -H 'Content-Type: application/json' -d " .. shell_quote(body) end
	local pipe = io.popen(command)
	local reply = pipe:read("*a")
	pipe:close()
	return reply
end

-- A title of the test's own with these properties ({k = v}, texts only).
function H.title(number, properties, disabled, message)
	local parts = {}
	for k, v in pairs(properties or {}) do parts[#parts + 1] = string.format("%q:%q", k, v) end
	local body = string.format('{"title":%d,"disabled":%s,"message":%q,"properties":{%s}}', number,
		tostring(disabled or false), message or "", table.concat(parts, ","))
	return H.control("POST", "/titles", body)
end

-- A fault rule (a JSON text) scoped by the caller.
function H.fault(rule) return H.control("POST", "/faults", rule) end
function H.clear_faults(title) return H.control("DELETE", "/faults?title=" .. title) end

-- Create, connect and log in as steam_id (a decimal text) for the title;
-- returns true once entities are loaded.
function H.log_in(title, steam_id)
	Backend.create(title, Backend.ENV_DEV)
	Host.steam.set_steam_id(steam_id)
	Backend.connect()
	if not H.pump_state(Backend.CONNECTION_CONNECTED) then return false end
	Backend.steam_auth()
	if not H.pump_state(Backend.CONNECTION_AUTHENTICATED) then return false end
	Backend.load_entities()
	return H.pump_state(Backend.CONNECTION_ENTITIES_LOADED)
end

-- The first entity of the type (and name) in a get_items/get_stats table.
function H.find(entries, field, value)
	for id, entry in pairs(entries) do
		if entry[field] == value then return id, entry end
	end
end

return H
