// larkspur::Backend::update, the scripts' pump: the one operation whose build
// differs between the configurations (the dev one runs it inside a profiler
// scope), so it is compiled once per configuration.
#include "larkspur_plugin/backend.h"

namespace larkspur {

ResultCode Backend::update() {
	larkspur_plugin::ProfilerScope scope(larkspur_plugin::plugin_state().profiler, "larkspur::Backend::update");
	return m_hub ? m_hub->update() : RES_OK;
}

} // namespace larkspur
