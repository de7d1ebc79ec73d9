-- Small assertion helpers for scripts run by plugin_host. A case that fails
-- is reported with its name and the run goes on; finish() raises once at the
-- end so the host exits non-zero.
local E = {}
local failures = {}
local current = nil

local function show(v)
	if type(v) == "string" then return string.format("%q", v) end
	return tostring(v)
end

local function fail(what, detail)
	local where = current and (current .. ": ") or ""
	local line = where .. (what or "check") .. ": " .. detail
	failures[#failures + 1] = line
	io.stderr:write("FAIL " .. line .. "\n")
end

function E.eq(actual, expected, what)
	if actual ~= expected then
		fail(what, "expected " .. show(expected) .. ", got " .. show(actual))
		return false
	end
	return true
end

function E.near(actual, expected, eps, what)
	if type(actual) ~= "number" or math.abs(actual - expected) > eps then
		fail(what, "expected " .. show(expected) .. " +- " .. eps .. ", got " .. show(actual))
		return false
	end
	return true
end

function E.truthy(v, what)
	if not v then
		fail(what, "expected a true value, got " .. show(v))
		return false
	end
	return true
end

function E.log(level, system, text)
	if not Host.has_log(level, system, text) then
		fail("log", "no " .. level .. " line [" .. system .. "] " .. show(text))
		return false
	end
	return true
end

function E.no_log(level, system, text)
	if Host.has_log(level, system, text) then
		fail("log", "unexpected " .. level .. " line [" .. system .. "] " .. show(text))
		return false
	end
	return true
end

-- The entry table of the first plug-in loaded, as Host.plugins() shows it:
-- its name, the three slots every plug-in fills (setup, shutdown, get_name),
-- one table for id 0 and null for any other id.
function E.plugin_entry(name)
	local p = Host.plugins()[1]
	E.eq(p.name, name, "get_name")
	E.eq(table.concat(p.slots, ","), "5,7,11", "filled slots")
	E.truthy(p.same_table, "get_plugin_api(0) gives one table")
	E.truthy(p.other_ids_null, "other ids give null")
end

function E.case(name, fn)
	current = name
	local ok, err = pcall(fn)
	if not ok then fail("error", tostring(err)) end
	current = nil
end

function E.finish()
	if #failures > 0 then
		error(#failures .. " check(s) failed", 0)
	end
	print("all checks passed")
end

return E
