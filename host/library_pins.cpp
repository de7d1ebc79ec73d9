#include "host/library_pins.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <string>

namespace plugin_host {

namespace {

int note_thread_local(struct dl_phdr_info *info, size_t, void *names) {
	if (info->dlpi_tls_modid != 0 && info->dlpi_name && info->dlpi_name[0] != '\0')
		static_cast<std::vector<std::string> *>(names)->push_back(info->dlpi_name);
	return 0;
}

} // namespace

void keep_thread_local_libraries(const std::vector<void *> &unloadable) {
	// Reopened after the walk: the walk holds the loader's list.
	std::vector<std::string> names;
	dl_iterate_phdr(note_thread_local, &names);
	for (const std::string &name : names) {
		void *library = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
		if (!library)
			continue;
		if (std::find(unloadable.begin(), unloadable.end(), library) == unloadable.end()) {
			void *kept = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
			if (kept)
				dlclose(kept);
		}
		dlclose(library);
	}
}

} // namespace plugin_host
