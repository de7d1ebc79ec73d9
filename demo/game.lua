-- The demo game script: the backend road, then a guard's dialogue. Run by
-- `scripts/demo.sh` in plugin_host with both dev plug-ins; argument 1 is the
-- backend title number.
local here = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
dofile(here .. "/backend_road.lua")
print("")
print("== A guard's dialogue")
dofile(here .. "/dialogue.lua")
