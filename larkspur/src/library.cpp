// Library state: one instance per process, constant-initialised, so nothing
// here runs before main or touches the heap.
#include "larkspur/larkspur.h"

#include "larkspur/rest_transport_curl.h"
#include "larkspur/src/log.h"
#include "larkspur/src/settings.h"
#include "larkspur/testing.h"

#include <cstring>

namespace larkspur {
namespace {

// Outlives every set-up so blocks released after shutdown (a message kept by
// the embedding program, say) still reach the allocator that gave them:
// deallocate reads it directly. Allocation goes through the library state,
// which points at it only while set up, since the last allocator may have
// gone with its owner once the library is shut down.
struct AllocatorHolder {
	Allocator *allocator = nullptr;
	~AllocatorHolder() {}
};

// Static storage starts this zeroed: null pointers, empty URLs, not initialised. shutdown() resets
// the pointers it used and the flag, but leaves the URLs and the data manager as they are.
struct LibraryState {
	AllocatorHolder *allocator_reference;
	Logger *logger;
	IRestTransport *transport;
	bool initialised;
	char auth_url[URL_BUFFER_SIZE];
	char data_url[URL_BUFFER_SIZE];
	char item_url[URL_BUFFER_SIZE];
	char game_session_url[URL_BUFFER_SIZE];
	DataManager *data_manager;
};

LibraryState g_state;

// A test's own transport; see testing.h. Never set outside tests.
IRestTransport *g_installed_transport = nullptr;

AllocatorHolder &allocator_holder() {
	static AllocatorHolder holder;
	return holder;
}

// strncpy writes no terminator when it cuts a long text, so the buffer is zeroed first and its
// last byte is left alone. A null url leaves an empty string.
void copy_url(char *buffer, const char *url) {
	memset(buffer, 0, URL_BUFFER_SIZE);
	if (url)
		strncpy(buffer, url, URL_BUFFER_SIZE - 1);
}

} // namespace

void *allocate(size_t size) {
	Allocator *allocator = get_allocator();
	return allocator ? allocator->allocate(size, 4) : nullptr;
}

// The block goes to the allocator held at this moment; blocks of an earlier one must be back
// before initialize() puts in another.
void deallocate(void *p) {
	Allocator *allocator = allocator_holder().allocator;
	if (p && allocator)
		allocator->deallocate(p);
}

// Always moves to a new block and copies the smaller size: 16 to 64 bytes copies 16, and so does
// 64 to 16. When no block is to be had, p is untouched and still the caller's.
void *reallocate(void *p, size_t old_size, size_t new_size) {
	void *block = allocate(new_size);
	if (!block)
		return nullptr;
	if (p)
		memcpy(block, p, old_size < new_size ? old_size : new_size);
	deallocate(p);
	return block;
}

// Does nothing while the library is set up. The allocator and the logger go in first because
// creating the transport allocates and may log.
void initialize(int environment, Allocator *allocator, Logger *logger) {
	if (g_state.initialised)
		return;
	AllocatorHolder &holder = allocator_holder();
	holder.allocator = allocator;
	g_state.allocator_reference = &holder;
	g_state.logger = logger;
	// The number indexes the URL tables. One out of range leaves the buffers as they stand; one in
	// range overwrites URLs set before this call.
	if (environment >= ENV_PROD && environment <= ENV_DEV) {
		copy_url(g_state.auth_url, settings::AUTH_URLS[environment]);
		copy_url(g_state.data_url, settings::DATA_URLS[environment]);
		copy_url(g_state.item_url, settings::ITEM_URLS[environment]);
	}
	void *memory = allocate(sizeof(RestTransportCurl));
	if (!memory) {
		LK_LOG_ERROR("Failed to initialize transport implementation");
	} else {
		RestTransportCurl *transport = new (memory) RestTransportCurl();
		// Stored before init() runs, so that shutdown() also releases a transport whose init()
		// failed.
		g_state.transport = transport;
		if (!transport->init())
			LK_LOG_ERROR("Failed to initialize transport implementation");
	}
	// Set even without a transport: get_transport() may then return null, and callers have to
	// check it.
	g_state.initialised = true;
}

void shutdown() {
	if (!g_state.initialised)
		return;
	if (IRestTransport *transport = g_state.transport) {
		// The object was built by placement new in a block from allocate(), so it is destroyed by
		// hand and its block handed back, in that order; delete would not match.
		transport->shutdown();
		transport->~IRestTransport();
		deallocate(transport);
	}
	g_state.transport = nullptr;
	// Takes the installed transport out so that the next set-up does not find it. It is shut down
	// but not destroyed, as its memory is not the library's.
	if (IRestTransport *installed = testing::install_transport(nullptr))
		installed->shutdown();
	// Cleared after both transports have shut down, so the logger is still reachable while they
	// do.
	g_state.logger = nullptr;
	g_state.allocator_reference = nullptr;
	g_state.initialised = false;
}

Allocator *get_allocator() { return g_state.allocator_reference ? g_state.allocator_reference->allocator : nullptr; }
Logger *get_logger() { return g_state.logger; }
IRestTransport *get_transport() { return g_installed_transport ? g_installed_transport : g_state.transport; }
// The URL getters return the live buffer, not a copy: a later setter changes the text behind the
// pointer.
char *get_auth_url() { return g_state.auth_url; }
char *get_data_url() { return g_state.data_url; }
char *get_item_url() { return g_state.item_url; }
char *get_game_session_url() { return g_state.game_session_url; }
DataManager *get_data_manager() { return g_state.data_manager; }
void set_auth_url(const char *url) { copy_url(g_state.auth_url, url); }
void set_data_url(const char *url) { copy_url(g_state.data_url, url); }
void set_item_url(const char *url) { copy_url(g_state.item_url, url); }
void set_game_session_url(const char *url) { copy_url(g_state.game_session_url, url); }
void set_data_manager(DataManager *data_manager) { g_state.data_manager = data_manager; }

IRestTransport *testing::install_transport(IRestTransport *transport) {
	IRestTransport *previous = g_installed_transport;
	g_installed_transport = transport;
	return previous;
}

} // namespace larkspur
