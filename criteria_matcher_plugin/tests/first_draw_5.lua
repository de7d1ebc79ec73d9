-- The first-draw pick with 5 candidates.
CANDIDATES = 5
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "first_draw.lua")
