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
