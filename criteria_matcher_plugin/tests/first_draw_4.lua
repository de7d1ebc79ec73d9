-- The first-draw pick with 4 candidates.
CANDIDATES = 4
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "first_draw.lua")
