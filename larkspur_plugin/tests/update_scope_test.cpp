// Backend::update in the configuration this test is built for: inside the
// scope "larkspur::Backend::update" in dev, touching no profiler in
// publicdev.
#include "larkspur_plugin/tests/plugin_fixture.h"

namespace plugin_test {
namespace {

TEST_F(BackendTest, UpdateRunsInsideAProfilerScopeOnlyInDev) {
	EXPECT_EQ(backend->update(), larkspur::RES_OK);
	EXPECT_EQ(backend->update(), larkspur::RES_OK);
	test_engine::ProfilerStats p = test_engine::profiler_stats();
#if LARKSPUR_PLUGIN_DEV
	EXPECT_EQ(p.begun, 2u);
	EXPECT_EQ(p.ended, 2u);
#else
	EXPECT_EQ(p.begun, 0u);
	EXPECT_EQ(p.ended, 0u);
#endif
	EXPECT_EQ(p.depth, 0u);
}

} // namespace
} // namespace plugin_test
