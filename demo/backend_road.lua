-- The demo's first half: a player's whole road through the backend plug-in,
-- against the local backend stand-in and the Steam stand-in. Run by
-- `scripts/demo.sh` (see game.lua); the title number is argument 1.
local title = tonumber(arg and arg[1]) or 7001

local function say(format, ...) print(string.format(format, ...)) end

-- Backend.update drives everything: replies are handled only inside it. The
-- Steam stand-in delivers its ticket responses in its own dispatch.
local function pump(done, what)
	local deadline = os.time() + 15
	while not done() do
		Backend.update()
		Host.steam.run_callbacks()
		if os.time() > deadline then
			local error = Backend.get_error()
			say("!! gave up waiting for %s (state %d%s)", what, Backend.state(),
				error and (", " .. error.details) or "")
			Backend.destroy()
			os.exit(1)
		end
	end
end
local function pump_state(state, what) pump(function() return Backend.state() == state end, what) end

local function commit(what)
	local id, state = Backend.commit()
	if state == Backend.COMMIT_WAITING then
		pump(function()
			state = Backend.query_commit(id)
			return state ~= Backend.COMMIT_WAITING
		end, "commit " .. what)
	end
	say("commit %d (%s): %s", id or -1, what, state == Backend.COMMIT_SUCCESS and "success" or "failed")
end

local function sorted_keys(t)
	local keys = {}
	for k in pairs(t) do keys[#keys + 1] = k end
	table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
	return keys
end

say("== Backend road, title %d", title)
Backend.create(title, Backend.ENV_DEV)
say("created; state %d (initialized)", Backend.state())

Backend.connect()
pump_state(Backend.CONNECTION_CONNECTED, "the connection")
say("connected")
local properties = Backend.get_title_properties()
for _, name in ipairs(sorted_keys(properties)) do say("  title property %s = %s", name, properties[name]) end

Backend.steam_auth()
say("Steam ticket requested; state %d (waiting for the ticket)", Backend.state())
pump_state(Backend.CONNECTION_AUTHENTICATED, "the login")
say("logged in with Steam")
if Backend.new_profile_created() then
	say("a new player: user info sent, a profile made from the template starting_equipment and selected")
end

Backend.load_entities()
pump_state(Backend.CONNECTION_ENTITIES_LOADED, "the entities")
say("entities loaded")

local function show_items()
	local items, slots = BackendItem.get_items()
	for _, id in ipairs(sorted_keys(items)) do
		local traits = BackendItem.get_traits(id)
		say("  item %d %s%s", id, items[id].key, traits ~= "" and (" [" .. traits .. "]") or "")
	end
	for _, name in ipairs(sorted_keys(slots)) do
		local slot = slots[name]
		local parts = {}
		for _, key in ipairs(sorted_keys(slot)) do
			if key ~= "backend_id" then parts[#parts + 1] = key .. "=" .. slot[key] end
		end
		say("  loadout %s (%d): %s", name, slot.backend_id, table.concat(parts, ", "))
	end
	return items, slots
end
say("items and loadout:")
show_items()

BackendItem.award_item("ring_of_focus")
commit("award ring_of_focus")
local items, slots = show_items()
local ring
for id, item in pairs(items) do if item.key == "ring_of_focus" then ring = id end end
local loadout = slots.loadout_default

BackendItem.set_loadout_item(ring, loadout.backend_id, "belt")
BackendItem.set_traits(ring, "glowing")
local stats = BackendStats.get_stats()
for id, stat in pairs(stats) do
	if stat.key == "matches_played" then BackendStats.set_stat(id, stat.key, tostring(tonumber(stat.data or 0) + 1)) end
end
Backend.write_profile_attribute_as_number("level", 2)
commit("equip the ring, traits, a statistic, the level")
say("equipped, with traits:")
show_items()
stats = BackendStats.get_stats()
for _, id in ipairs(sorted_keys(stats)) do say("  stat %s = %s", stats[id].key, stats[id].data) end
say("profile level %d", Backend.read_profile_attribute_as_number("level"))

local chest
for id, item in pairs(BackendItem.get_items()) do if item.key == "potion_health" then chest = id end end
BackendSession.item_server_script("open_chest", "chest", chest, "count", 2, "counter", ring)
local created, params
pump(function()
	created, params = BackendSession.poll_item_server()
	return created ~= nil
end, "the item script")
say("item script open_chest:")
for _, id in ipairs(sorted_keys(created)) do say("  created %d %s", id, created[id]) end
for _, name in ipairs(sorted_keys(params)) do say("  returned %s = %s", name, params[name]) end

BackendSession.item_server_script("fail_with_code", "code", 3, "message", "the chest is locked")
local a, b, failure
pump(function()
	a, b, failure = BackendSession.poll_item_server()
	return a ~= nil
end, "the failing script")
say("item script fail_with_code: reason %d, %s", failure.reason, failure.details)

local hashed = Backend.get_hashed_profile_id()
say("hashed profile id %s", hashed)

Backend.destroy()
say("destroyed")
