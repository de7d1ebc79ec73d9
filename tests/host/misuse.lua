-- Misuses the engine in the way named by arg[1]; the host must fail the run.
local what = arg[1]
if what == "leak" then
	Fixture.alloc(24)
elseif what == "double_free" then
	Fixture.double_free()
elseif what == "wrong_allocator" then
	local p = Fixture.alloc(8)
	Fixture.free_elsewhere(p)
	Fixture.free(p)
elseif what == "misaligned" then
	Fixture.misaligned()
elseif what == "foreign_free" then
	Fixture.foreign_free()
elseif what == "unbalanced" then
	Fixture.begin_scope()
elseif what == "unmatched_end" then
	Fixture.end_scope()
elseif what == "lua_error" then
	error("the script gave up")
end
