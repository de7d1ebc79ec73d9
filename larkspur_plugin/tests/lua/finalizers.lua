-- Finalizers that run inside the backend modules' functions. Lua 5.1 may run
-- a finalizer at every allocation a function makes (a number argument turned
-- into its text, a text pushed, a table made), and a finalizer may call any
-- module function or raise. Each case arms one for the n-th collection step
-- inside one function, n = 1, 2, 3, 5, 9 ... until the function has no more
-- steps, and lets it destroy the pair, re-create it, change what the function
-- reads, only read, or raise. The finalizer records the function that was
-- running when it ran (debug.getinfo(2, "f")) and acts only inside the case's
-- function, so each case shows that it fired inside the call. The sanitizer
-- build shows any use after free or leak; the answers are checked here.
--
-- Functions that take only numbers and push only numbers, booleans or nil
-- allocate nothing in Lua, so no finalizer can run inside them; they are not
-- in the table. Nor are BackendSession.get_error, which has no error to hand
-- out with the library's game manager, and Backend.update, whose update
-- always succeeds: both answer nil.
--
-- Arguments: a title number and a Steam id of this test's own; a third,
-- optional, runs only the cases whose name contains it.
local E = require "lk_expect"
package.path = (arg[0]:match("^(.*)/[^/]*$") or ".") .. "/?.lua;" .. package.path
local H = require "backend_helpers"
local SYSTEM = "Larkspur Plugin"
local title, steam_id, only = tonumber(arg[1]), arg[2], arg[3]
local ITEMS = 40
local MISSING = 424242
local RAISED = setmetatable({}, { __tostring = function() return "the finalizer's own error" end })

local PROPERTIES = {}
for i = 1, 30 do PROPERTIES["property_" .. i] = "value of property " .. i end
H.title(title, PROPERTIES)

local function pack(...) return { n = select("#", ...), ... } end

local function same(a, b)
	if type(a) ~= "table" or type(b) ~= "table" then return a == b end
	for k, v in pairs(a) do
		if not same(v, b[k]) then return false end
	end
	for k in pairs(b) do
		if a[k] == nil then return false end
	end
	return true
end

local function count(t)
	local n = 0
	for _ in pairs(t) do n = n + 1 end
	return n
end

local function is_empty_table(v) return type(v) == "table" and next(v) == nil end

local function library_blocks()
	local stats = Host.allocator_stats("Larkspur Backend")
	return stats and stats.live_blocks or 0
end

-- ---------------------------------------------------------------- the player

local ids = {}

local function log_in()
	Host.steam.set_running(true)
	E.truthy(H.log_in(title, steam_id), "logged in")
	while Backend.get_error() do end
end

local function ensure_logged_in()
	if Backend.state() ~= Backend.CONNECTION_ENTITIES_LOADED then log_in() end
end

log_in()
for i = 1, ITEMS do BackendItem.award_item("loot_" .. i) end
local commit_id = Backend.commit()
H.pump(function() return Backend.query_commit(commit_id) ~= Backend.COMMIT_WAITING end)
do
	local items, slots = BackendItem.get_items()
	ids.sword = H.find(items, "key", "sword_iron")
	ids.shield = H.find(items, "key", "shield_wooden")
	ids.loadout = slots.loadout_default and slots.loadout_default.backend_id
	ids.played = H.find(BackendStats.get_stats(), "key", "matches_played")
	E.truthy(ids.sword and ids.shield and ids.loadout and ids.played, "the template's entities")
	E.truthy(count(items) > ITEMS, "the awarded items have ids of their own")
end

-- Texts are pushed from copies, on the C stack up to 255 bytes and in a
-- block of Lua's own beyond: each length comes out whole.
E.case("texts of every length come out whole", function()
	for _, length in ipairs({ 0, 1, 254, 255, 256, 257, 5000 }) do
		local text = string.rep("t", length)
		Backend.write_profile_attribute_as_string("length_" .. length, text)
		E.eq(Backend.read_profile_attribute_as_string("length_" .. length), text, "a text of " .. length .. " bytes")
	end
end)

-- ---------------------------------------------------------------- arming

-- One finalizer for one call of target: it acts at its n-th run inside
-- target; a run anywhere else only arms it again, and once the call is over
-- it does nothing. Each run inside leaves a fresh proxy as garbage, which the
-- next step (at the next allocation, with the collector tuned) finalizes.
local function armed_call(target, n, action, call)
	local probe = { runs = 0, acted = false, over = false }
	local function arm()
		local proxy = newproxy(true)
		getmetatable(proxy).__gc = function()
			if probe.over or probe.acted then return end
			if debug.getinfo(2, "f").func == target then
				probe.runs = probe.runs + 1
				if probe.runs == n then
					probe.acted = true
					action()
					return
				end
			end
			arm()
		end
		return proxy
	end
	local holder = { arm() }
	collectgarbage("setpause", 0)
	collectgarbage("setstepmul", 100000)
	-- The proxy is still held: this only leaves the collector due at the next
	-- allocation, and nothing allocates before the call.
	collectgarbage("collect")
	holder[1] = nil
	local results = pack(pcall(call))
	probe.over = true
	collectgarbage("setpause", 200)
	collectgarbage("setstepmul", 200)
	return probe, results
end

-- ---------------------------------------------------------------- what finalizers do

local function read_only()
	Backend.state()
	BackendItem.get_items()
	BackendStats.get_stats()
	Backend.get_title_properties()
	Backend.read_profile_attribute_as_string("level")
	Backend.read_profile_attribute_as_number("level")
	BackendItem.get_traits(ids.sword)
	Backend.get_hashed_profile_id()
	Backend.active_requests()
	BackendSession.get_state()
end

local award = { "awards an item", function() BackendItem.award_item("loot") end }
local load = { "delivers a load reply", function()
	Backend.load_entities()
	H.pump_replies()
end }

-- ---------------------------------------------------------------- the cases

-- kind "walk": the answer is built from the pair's data while it is pushed;
--   when the pair goes, is replaced or that data changes, the function
--   answers as without a backend (gone).
-- kind "value": the answer is read whole before anything is pushed, so every
--   finalizer but a raising one leaves it as it was.
-- kind "convert": the finalizer runs while the arguments are converted,
--   before the pair is looked up: after a destroy the function answers as
--   without a backend and logs it, after a re-create it works on the new
--   pair (recreated), otherwise it works as usual.
-- answer(c, results) checks a usual answer (results[1] is pcall's status);
-- prepare(c) runs before every call, finish(c) after it.
local function no_results(_, r) return r.n == 1 end
local function one_nil(_, r) return r.n == 2 and r[2] == nil end
local function error_table(reason, details)
	return function(_, r) return r.n == 2 and same(r[2], { reason = reason, details = details }) end
end
local function same_as_reference(c, r) return same(r, c.reference) end
local function waiting_result(script, old)
	return function()
		if old then
			BackendSession.item_server_script_old(script, "count", "4", "code", "3", "message", "locked")
		else
			BackendSession.item_server_script(script, "count", "4", "code", "3", "message", "locked")
		end
		H.pump_replies()
	end
end
local function script_answer(old)
	return function(_, r)
		if not (r.n == 2 and r[2] == 0) then return false end
		local poll = old and BackendSession.poll_item_server_old or BackendSession.poll_item_server
		local _, _, failure = H.poll_until(poll)
		return failure and failure.details == "ItemServer failed creating loot [3]: 4"
	end
end
local function created_result(_, r)
	if not (r.n == 3 and type(r[2]) == "table" and type(r[3]) == "table") then return false end
	for _, name in pairs(r[2]) do
		if type(name) ~= "string" then return false end
	end
	return count(r[2]) == 4
end

local cases = {
	{ name = "Backend.connect", fn = Backend.connect, kind = "value",
		call = function() return Backend.connect() end,
		answer = error_table(Backend.ERR_UNKNOWN, "Connect, error code: 2") },
	{ name = "Backend.disconnect", fn = Backend.disconnect, kind = "value",
		prepare = function() Backend.create(title, Backend.ENV_DEV) end,
		call = function() return Backend.disconnect() end,
		answer = error_table(Backend.ERR_UNKNOWN, "Disconnect, error code: 2") },
	{ name = "Backend.steam_auth", fn = Backend.steam_auth, kind = "value",
		prepare = function() Host.steam.set_running(false) end,
		finish = function() Host.steam.set_running(true) end,
		call = function() return Backend.steam_auth() end,
		answer = error_table(Backend.ERR_AUTH, "Steam auth, error code: 1") },
	{ name = "Backend.get_error", fn = Backend.get_error, kind = "value",
		prepare = function() BackendItem.set_loadout_item(ids.sword, MISSING, "belt") end,
		call = function() return Backend.get_error() end,
		answer = error_table(Backend.ERR_UNKNOWN, "Backend::set_loadout_item() error: 13") },
	{ name = "Backend.get_hashed_profile_id", fn = Backend.get_hashed_profile_id, kind = "value",
		prepare = function(c) c.reference = pack(true, Backend.get_hashed_profile_id()) end,
		call = function() return Backend.get_hashed_profile_id() end,
		answer = function(c, r) return same_as_reference(c, r) and #r[2] == 32 end },
	{ name = "BackendItem.get_traits", fn = BackendItem.get_traits, kind = "value",
		call = function() return BackendItem.get_traits(ids.sword) end,
		answer = function(_, r) return r.n == 2 and r[2] == "sharp" end },
	{ name = "BackendSession.poll_item_server, a failed script", fn = BackendSession.poll_item_server,
		kind = "value", prepare = waiting_result("fail_with_code"),
		call = function() return BackendSession.poll_item_server() end,
		answer = function(_, r)
			return r.n == 4 and is_empty_table(r[2]) and is_empty_table(r[3]) and
				same(r[4], { reason = Backend.ERR_UNKNOWN, details = "ItemServer failed creating loot [3]: locked" })
		end },

	{ name = "Backend.read_profile_attribute_as_string", fn = Backend.read_profile_attribute_as_string,
		kind = "walk",
		prepare = function(c) c.reference = pack(true, Backend.read_profile_attribute_as_string("level")) end,
		call = function() return Backend.read_profile_attribute_as_string("level") end,
		answer = function(c, r) return same_as_reference(c, r) and type(r[2]) == "string" end,
		gone = one_nil,
		changes = { award, { "writes the attribute", function()
			Backend.write_profile_attribute_as_string("level", "a text of another length")
		end } } },
	{ name = "Backend.read_profile_attribute_as_string, a long text", fn = Backend.read_profile_attribute_as_string,
		kind = "walk",
		prepare = function() Backend.write_profile_attribute_as_string("motto", string.rep("onward ", 1000)) end,
		call = function() return Backend.read_profile_attribute_as_string("motto") end,
		answer = function(_, r) return r.n == 2 and r[2] == string.rep("onward ", 1000) end,
		gone = one_nil,
		changes = { { "writes the attribute", function()
			Backend.write_profile_attribute_as_string("motto", "short")
		end } } },
	{ name = "Backend.get_title_properties", fn = Backend.get_title_properties, kind = "walk",
		call = function() return Backend.get_title_properties() end,
		answer = function(_, r) return r.n == 2 and same(r[2], PROPERTIES) end,
		gone = function(_, r) return r.n == 2 and is_empty_table(r[2]) end,
		changes = { award, { "reconnects", function()
			Backend.disconnect()
			H.pump_state(Backend.CONNECTION_INITIALIZED)
			Backend.connect()
			H.pump_state(Backend.CONNECTION_CONNECTED)
		end } } },
	{ name = "BackendItem.get_items", fn = BackendItem.get_items, kind = "walk",
		prepare = function(c) c.reference = pack(true, BackendItem.get_items()) end,
		call = function() return BackendItem.get_items() end,
		answer = function(c, r) return same_as_reference(c, r) and count(r[2]) > ITEMS end,
		gone = function(_, r) return r.n == 3 and is_empty_table(r[2]) and is_empty_table(r[3]) end,
		changes = { award, load,
			{ "destroys an entity", function() BackendItem.destroy_entity(ids.shield) end },
			{ "changes a slot", function() BackendItem.set_loadout_item(nil, ids.loadout, "main_hand") end } } },
	{ name = "BackendStats.get_stats", fn = BackendStats.get_stats, kind = "walk",
		prepare = function(c) c.reference = pack(true, BackendStats.get_stats()) end,
		call = function() return BackendStats.get_stats() end,
		answer = function(c, r) return same_as_reference(c, r) and count(r[2]) >= 2 end,
		gone = function(_, r) return r.n == 2 and is_empty_table(r[2]) end,
		changes = { load,
			{ "adds a statistic", function() BackendStats.set_stat(MISSING, "deaths", "1") end },
			{ "changes a statistic", function() BackendStats.set_stat(ids.played, "", string.rep("9", 300)) end } } },
	{ name = "BackendSession.poll_item_server", fn = BackendSession.poll_item_server, kind = "walk",
		allocates = true, prepare = waiting_result("open_chest"),
		call = function() return BackendSession.poll_item_server() end,
		answer = created_result, gone = one_nil,
		changes = { { "awards an item (the result is not the pair's data)", award[2], keeps = true },
			{ "polls and finds nothing", function() BackendSession.poll_item_server() end, keeps = true },
			{ "polls a newer result", function()
				waiting_result("open_chest")()
				BackendSession.poll_item_server()
			end } } },
	{ name = "BackendSession.poll_item_server_old", fn = BackendSession.poll_item_server_old, kind = "walk",
		allocates = true, prepare = waiting_result("open_chest", true),
		call = function() return BackendSession.poll_item_server_old() end,
		answer = created_result, gone = one_nil,
		changes = { { "polls a newer result", function()
			waiting_result("open_chest", true)()
			BackendSession.poll_item_server_old()
		end } } },

	{ name = "Backend.read_profile_attribute_as_number", fn = Backend.read_profile_attribute_as_number,
		kind = "convert",
		prepare = function() Backend.write_profile_attribute_as_string("777", "12") end,
		call = function() return Backend.read_profile_attribute_as_number(777) end,
		answer = function(_, r) return r.n == 2 and r[2] == 12 end, gone = one_nil,
		recreated = function(_, r) return r.n == 2 and r[2] == -1 end },
	{ name = "Backend.write_profile_attribute_as_number", fn = Backend.write_profile_attribute_as_number,
		kind = "convert",
		call = function() return Backend.write_profile_attribute_as_number(778, 5.5) end,
		answer = function(_, r) return r.n == 1 and Backend.read_profile_attribute_as_string("778") == "5.000000" end,
		gone = no_results, recreated = no_results },
	{ name = "Backend.write_profile_attribute_as_string", fn = Backend.write_profile_attribute_as_string,
		kind = "convert",
		call = function() return Backend.write_profile_attribute_as_string(779, 780) end,
		answer = function(_, r) return r.n == 1 and Backend.read_profile_attribute_as_string("779") == "780" end,
		gone = no_results, recreated = no_results },
	{ name = "BackendItem.set_loadout_item", fn = BackendItem.set_loadout_item, kind = "convert",
		call = function() return BackendItem.set_loadout_item(ids.sword, ids.loadout, 901) end,
		answer = function(_, r)
			return r.n == 1 and select(2, BackendItem.get_items()).loadout_default["901"] == ids.sword
		end,
		gone = no_results, recreated = no_results },
	{ name = "BackendItem.award_item", fn = BackendItem.award_item, kind = "convert",
		call = function() return BackendItem.award_item(12345) end,
		answer = function(_, r) return r.n == 1 and H.find(BackendItem.get_items(), "key", "12345") ~= nil end,
		gone = no_results, recreated = no_results },
	{ name = "BackendItem.set_traits", fn = BackendItem.set_traits, kind = "convert",
		call = function() return BackendItem.set_traits(ids.shield, 4242) end,
		answer = function(_, r) return r.n == 1 and BackendItem.get_traits(ids.shield) == "4242" end,
		gone = one_nil,
		recreated = function(_, r) return r.n == 2 and r[2] == Backend.RES_INVALID_ENTITY_ID end },
	{ name = "BackendStats.set_stat", fn = BackendStats.set_stat, kind = "convert",
		call = function() return BackendStats.set_stat(ids.played, 7, 8) end,
		answer = function(_, r) return r.n == 2 and r[2] == nil and BackendStats.get_stats()[ids.played].data == "8" end,
		gone = one_nil, recreated = one_nil },
	{ name = "BackendSession.item_server_script", fn = BackendSession.item_server_script, kind = "convert",
		call = function() return BackendSession.item_server_script("fail_with_code", "code", 3, "message", 4) end,
		answer = script_answer(false), gone = one_nil,
		recreated = function(_, r) return r.n == 2 and type(r[2]) == "number" end },
	{ name = "BackendSession.item_server_script_old", fn = BackendSession.item_server_script_old, kind = "convert",
		call = function()
			return BackendSession.item_server_script_old("fail_with_code", "code", 3, "message", 4)
		end,
		answer = script_answer(true), gone = one_nil,
		recreated = function(_, r) return r.n == 2 and type(r[2]) == "number" end },
}

-- ---------------------------------------------------------------- the run

-- What a case expects of an action: "answer", "gone", "recreated" or "raised".
local function expected(case, action)
	if action.raises then return "raised" end
	if action.keeps or action.reads then return "answer" end
	if case.kind == "value" then return "answer" end
	if case.kind == "walk" then return "gone" end
	if action.destroys then return "gone" end
	if action.recreates then return "recreated" end
	return "answer"
end

local function check(case, action, n, results)
	local want = expected(case, action)
	local what = case.name .. ", a finalizer that " .. action[1] .. " at step " .. n
	if want == "raised" then
		E.eq(results[1], false, what .. ": raises")
		E.truthy(rawequal(results[2], RAISED), what .. ": the finalizer's own error, got " .. tostring(results[2]))
		return
	end
	if not E.eq(results[1], true, what .. ": raises nothing") then
		io.stderr:write("  " .. tostring(results[2]) .. "\n")
		return
	end
	local ok
	if want == "gone" then
		ok = case.gone(case, results)
	elseif want == "recreated" then
		ok = (case.recreated or case.answer)(case, results)
	else
		ok = case.answer(case, results)
	end
	E.truthy(ok, what .. ": answers as " .. (want == "gone" and "without a backend" or
		want == "recreated" and "the new pair does" or "usual"))
	local function_name = case.name:match("^[^,]+")
	if want == "gone" and case.kind == "convert" then E.log("error", SYSTEM, function_name .. ": No backend") end
	if want == "gone" and case.kind == "walk" then
		E.log("warning", SYSTEM, function_name .. ": the backend changed during the call")
	end
end

local function run_case(case)
	local actions = {
		{ "destroys the pair", function() Backend.destroy() end, destroys = true },
		{ "re-creates the pair", function() Backend.create(title, Backend.ENV_DEV) end, recreates = true },
		{ "only reads", read_only, reads = true },
		{ "raises", function() error(RAISED) end, raises = true },
	}
	for _, change in ipairs(case.changes or { award }) do actions[#actions + 1] = change end
	for _, action in ipairs(actions) do
		local n, fired = 1, 0
		while true do
			ensure_logged_in()
			if case.prepare then case.prepare(case) end
			Host.clear_logs()
			local blocks, state = library_blocks(), Backend.state()
			local probe, results = armed_call(case.fn, n, action[2], case.call)
			if case.finish then case.finish(case) end
			if not probe.acted then
				-- The function has fewer steps than n: check it answered as usual.
				if results[1] ~= true or not case.answer(case, results) then
					E.truthy(false, case.name .. ": usual answer with " .. probe.runs .. " steps")
				end
				break
			end
			fired = fired + 1
			check(case, action, n, results)
			if action.raises then
				if not case.allocates then
					E.eq(library_blocks(), blocks, case.name .. ", raised at step " .. n .. ": no block kept")
				end
				E.eq(Backend.state(), state, case.name .. ": the pair is as it was")
				if case.prepare then case.prepare(case) end
				local again = pack(pcall(case.call))
				E.truthy(again[1] and case.answer(case, again), case.name .. ": answers as usual after the raise")
			end
			n = n < 3 and n + 1 or 2 * n - 1
		end
		E.truthy(fired > 0, case.name .. ", a finalizer that " .. action[1] .. ": fired inside the call")
		print(string.format("%s, a finalizer that %s: fired inside at %d steps", case.name, action[1], fired))
	end
end

for _, case in ipairs(cases) do
	if not only or case.name:find(only, 1, true) then E.case(case.name, function() run_case(case) end) end
end

E.case("destroy gives every block back", function()
	Backend.destroy()
	collectgarbage("collect")
	for _, a in ipairs(Host.allocators()) do
		if a.name == "Larkspur Backend" then E.eq(a.live_blocks, 0, "nothing left in " .. a.name) end
	end
end)

E.finish()
