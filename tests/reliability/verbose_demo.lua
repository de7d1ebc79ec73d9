-- The demo game script with every log line on, so secrets_check.sh sees
-- the info lines of both plug-ins and of the client library too:
--   verbose_demo.lua DEMO_DIR TITLE
local demo_dir, title = arg[1], arg[2]
Backend.set_log_level(2)
arg = { [0] = demo_dir .. "/game.lua", title }
dofile(demo_dir .. "/game.lua")
