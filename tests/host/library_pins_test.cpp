// What the host keeps loaded when it unloads plug-ins: a library with
// thread-local storage that a plug-in brought in stays, the plug-in goes.
#include "host/library_pins.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

bool loaded(const char *name) {
	void *library = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
	if (!library)
		return false;
	dlclose(library);
	return true;
}

int touch(void *module) {
	auto f = reinterpret_cast<int (*)()>(dlsym(module, "tls_module_touch"));
	return f ? f() : -1;
}

// One test, so the two steps run in this order in one process: once kept,
// the library cannot be unloaded again.
TEST(LibraryPins, ALibraryWithThreadLocalStorageOutlivesThePlugInThatBroughtIt) {
	// Without the pin the library goes with the module. Its thread-local
	// block is left untouched here: a block of an unloaded library is what
	// the pin keeps the leak check from meeting.
	void *module = dlopen(TLS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(nullptr, module) << dlerror();
	ASSERT_TRUE(loaded(TLS_LIBRARY_NAME));
	dlclose(module);
	EXPECT_FALSE(loaded(TLS_MODULE_PATH));
	EXPECT_FALSE(loaded(TLS_LIBRARY_NAME)) << "the library is held only by the module";

	module = dlopen(TLS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(nullptr, module) << dlerror();
	EXPECT_EQ(2, touch(module));
	plugin_host::keep_thread_local_libraries({module});
	dlclose(module);
	EXPECT_FALSE(loaded(TLS_MODULE_PATH)) << "a plug-in is unloaded, thread-local storage or not";
	EXPECT_TRUE(loaded(TLS_LIBRARY_NAME));
}

} // namespace
