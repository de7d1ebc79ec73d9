-- The backend plug-in before Backend.create and after Backend.destroy: the
-- entry table, the modules and constants it registers, and what every
-- function answers without a backend (never an error, one error line each).
local E = require "lk_expect"
local SYSTEM = "Larkspur Plugin"

E.case("entry table", function() E.plugin_entry("larkspur") end)

E.case("modules", function()
	E.eq(#Host.module_functions("Backend"), 22, "Backend functions")
	E.eq(#Host.module_functions("BackendItem"), 6, "BackendItem functions")
	E.eq(#Host.module_functions("BackendStats"), 2, "BackendStats functions")
	E.eq(#Host.module_functions("BackendSession"), 12, "BackendSession functions")
end)

E.case("constants", function()
	local families = {
		{ "CONNECTION_", { "UNINITIALIZED", "INITIALIZED", "CONNECTING", "CONNECTED", "WAITING_AUTH_TICKET",
			"AUTHENTICATING", "AUTHENTICATED", "DISCONNECTING", "ENTITIES_LOADED", "ERROR" } },
		{ "ERR_", { "OK", "UNKNOWN", "AUTH", "LOADING_PROFILE", "TITLE_ID_DISABLED", "COMMIT", "LOAD_ENTITIES",
			"SESSION_GENERIC", "SESSION_JOIN", "SESSION_LEAVE" } },
		{ "RES_", { "OK", "UNKNOWN_ERR", "INVALID_STATE", "AUTH_IN_PROGRESS", "INVALID_USER", "HTTP_ERROR",
			"DNS_ERROR", "INVALID_TRANSACTION", "INVALID_ATTRIBUTE", "NO_PENDING_DATA", "COMM_ERROR",
			"NO_SUCH_ENTITY", "NO_CHANGE", "INVALID_ENTITY_ID", "ACTIVE_SESSION", "NO_ACTIVE_SESSION",
			"PARSE_ERROR", "TITLE_ID_DISABLED" } },
		{ "COMMIT_", { "WAITING", "SUCCESS", "ERROR", "BLOCKED" } },
		{ "ENV_", { "PROD", "STAGE", "DEV" } },
	}
	for _, family in ipairs(families) do
		for value, suffix in ipairs(family[2]) do
			E.eq(Backend[family[1] .. suffix], value - 1, family[1] .. suffix)
		end
	end
	E.eq(BackendItem.COMMIT_WAITING, nil, "BackendItem has no constants")
end)

-- Each case: the call, the answer it must give, the function named in the
-- error line.
local function error_table(t)
	return type(t) == "table" and t.reason == Backend.ERR_UNKNOWN and t.details == "No backend"
end
local function is_nil(v) return v == nil end
local function empty_table(t) return type(t) == "table" and next(t) == nil end

local cases = {
	{ "Backend.update", function() return is_nil(Backend.update()) end },
	{ "Backend.connect", function() return error_table(Backend.connect()) end },
	{ "Backend.disconnect", function() return error_table(Backend.disconnect()) end },
	{ "Backend.state", function() return Backend.state() == Backend.CONNECTION_UNINITIALIZED end },
	{ "Backend.read_profile_attribute_as_number", function()
		return is_nil(Backend.read_profile_attribute_as_number("level")) end },
	{ "Backend.write_profile_attribute_as_number", function()
		return select("#", Backend.write_profile_attribute_as_number("level", 3)) == 0 end },
	{ "Backend.read_profile_attribute_as_string", function()
		return is_nil(Backend.read_profile_attribute_as_string("level")) end },
	{ "Backend.write_profile_attribute_as_string", function()
		return select("#", Backend.write_profile_attribute_as_string("level", "3")) == 0 end },
	{ "Backend.steam_auth", function() return error_table(Backend.steam_auth()) end },
	{ "Backend.steam_auth", function() return error_table(Backend.authenticate()) end },
	{ "Backend.load_entities", function() return is_nil(Backend.load_entities()) end },
	{ "Backend.commit", function()
		local id, state = Backend.commit()
		return id == nil and state == Backend.COMMIT_ERROR
	end },
	{ "Backend.query_commit", function() return is_nil(Backend.query_commit(100)) end },
	{ "Backend.new_profile_created", function() return is_nil(Backend.new_profile_created()) end },
	{ "Backend.get_error", function() return is_nil(Backend.get_error()) end },
	{ "Backend.active_requests", function() return Backend.active_requests() == 0 end },
	{ "Backend.get_hashed_profile_id", function() return error_table(Backend.get_hashed_profile_id()) end },
	{ "Backend.get_title_properties", function() return empty_table(Backend.get_title_properties()) end },
	{ "BackendItem.get_items", function()
		local items, slots = BackendItem.get_items()
		return empty_table(items) and empty_table(slots)
	end },
	{ "BackendItem.set_loadout_item", function()
		return select("#", BackendItem.set_loadout_item(1, 2, "main_hand")) == 0 end },
	{ "BackendItem.destroy_entity", function() return is_nil(BackendItem.destroy_entity(1)) end },
	{ "BackendItem.award_item", function() return select("#", BackendItem.award_item("sword")) == 0 end },
	{ "BackendItem.get_traits", function() return is_nil(BackendItem.get_traits(1)) end },
	{ "BackendItem.set_traits", function() return is_nil(BackendItem.set_traits(1, "sharp")) end },
	{ "BackendStats.get_stats", function() return empty_table(BackendStats.get_stats()) end },
	{ "BackendStats.set_stat", function() return is_nil(BackendStats.set_stat(1, "wins", "3")) end },
	{ "BackendSession.get_state", function() return is_nil(BackendSession.get_state()) end },
	{ "BackendSession.start", function() return is_nil(BackendSession.start()) end },
	{ "BackendSession.join", function() return is_nil(BackendSession.join(3)) end },
	{ "BackendSession.end_of_round", function() return is_nil(BackendSession.end_of_round()) end },
	{ "BackendSession.stop", function() return is_nil(BackendSession.stop()) end },
	{ "BackendSession.get_session_id", function() return is_nil(BackendSession.get_session_id()) end },
	{ "BackendSession.get_error", function() return is_nil(BackendSession.get_error()) end },
	{ "BackendSession.item_server_script", function()
		return is_nil(BackendSession.item_server_script("loot", "a", "1")) end },
	{ "BackendSession.item_server_script_old", function()
		return is_nil(BackendSession.item_server_script_old("loot")) end },
	{ "BackendSession.poll_item_server", function() return is_nil(BackendSession.poll_item_server()) end },
	{ "BackendSession.poll_item_server_old", function() return is_nil(BackendSession.poll_item_server_old()) end },
	{ "BackendSession.set_heartbeat_interval", function()
		return select("#", BackendSession.set_heartbeat_interval(5)) == 0 end },
	{ "Backend.set_log_level", function() return select("#", Backend.set_log_level(1)) == 0 end },
}

local function run_without_backend(when)
	for _, c in ipairs(cases) do
		E.case(when .. ": " .. c[1], function()
			Host.clear_logs()
			E.truthy(c[2](), "answer")
			E.log("error", SYSTEM, c[1] .. ": No backend")
			E.eq(#Host.logs(), 1, "one line")
		end)
	end
end

run_without_backend("before create")

E.case("destroy without a backend", function()
	Host.clear_logs()
	Backend.destroy()
	Backend.__gc()
	local asserts = 0
	for _, line in ipairs(Host.logs()) do
		if line.system == "[Plugin]" then
			asserts = asserts + 1
			E.truthy(line.text:find("`_backend != nullptr`", 1, true) or line.text:find("`_session != nullptr`", 1, true),
				"names the check: " .. line.text)
		end
	end
	E.eq(asserts, 4, "two checks per call")
	E.eq(#Host.logs(), 4, "nothing else")
end)

E.case("a backend comes and goes", function()
	Backend.create(9001, Backend.ENV_DEV)
	E.eq(Backend.state(), Backend.CONNECTION_INITIALIZED, "state of a new backend")
	Backend.destroy()
end)

-- Each case: the call with an argument that is no text, the answer it must
-- give, the error line naming the function and the argument.
local function one_nil(...) return select("#", ...) == 1 and (...) == nil end
local function nothing(...) return select("#", ...) == 0 end
local text_cases = {
	{ "Backend.read_profile_attribute_as_number: argument 1 is not a text", function()
		return one_nil(Backend.read_profile_attribute_as_number({})) end },
	{ "Backend.write_profile_attribute_as_number: argument 1 is not a text", function()
		return nothing(Backend.write_profile_attribute_as_number(nil, 3)) end },
	{ "Backend.read_profile_attribute_as_string: argument 1 is not a text", function()
		return one_nil(Backend.read_profile_attribute_as_string(true)) end },
	{ "Backend.write_profile_attribute_as_string: argument 1 is not a text", function()
		return nothing(Backend.write_profile_attribute_as_string({}, "v")) end },
	{ "Backend.write_profile_attribute_as_string: argument 2 is not a text", function()
		return nothing(Backend.write_profile_attribute_as_string("k")) end },
	{ "BackendItem.set_loadout_item: argument 3 is not a text", function()
		return nothing(BackendItem.set_loadout_item(1, 2)) end },
	{ "BackendItem.award_item: argument 1 is not a text", function()
		return nothing(BackendItem.award_item(nil)) end },
	{ "BackendItem.set_traits: argument 2 is not a text", function()
		return one_nil(BackendItem.set_traits(1, {})) end },
	{ "BackendStats.set_stat: argument 2 is not a text", function()
		return one_nil(BackendStats.set_stat(1, {}, "3")) end },
	{ "BackendStats.set_stat: argument 3 is not a text", function()
		return one_nil(BackendStats.set_stat(1, "wins")) end },
	{ "BackendSession.item_server_script: argument 1 is not a text", function()
		return one_nil(BackendSession.item_server_script(nil, "a", "1")) end },
	{ "BackendSession.item_server_script_old: argument 1 is not a text", function()
		return one_nil(BackendSession.item_server_script_old(false)) end },
}

E.case("arguments that are no text", function()
	Backend.create(9002, Backend.ENV_DEV)
	for _, c in ipairs(text_cases) do
		Host.clear_logs()
		E.truthy(c[2](), "answer: " .. c[1])
		E.log("error", SYSTEM, c[1])
		E.eq(#Host.logs(), 1, "one line: " .. c[1])
	end
	Backend.destroy()
end)

run_without_backend("after destroy")

E.finish()
