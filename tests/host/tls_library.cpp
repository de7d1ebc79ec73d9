// A library with thread-local storage that only tls_module brings in, as
// libcurl brings in its dependencies for the backend plug-in.
extern "C" __attribute__((visibility("default"))) int tls_library_touch() {
	static thread_local int calls;
	return ++calls;
}
