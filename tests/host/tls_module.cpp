// Stands for a plug-in that holds thread-local storage of its own and links
// a library that holds some too.
extern "C" int tls_library_touch();

extern "C" __attribute__((visibility("default"))) int tls_module_touch() {
	static thread_local int calls;
	return ++calls + tls_library_touch();
}
