// The hub's handle and life cycle, its update pump with the exception guard,
// the state change rule and the managers it owns. The connection requests are
// in hub_connection.cpp, the login road in hub_login.cpp.
#include "larkspur/data_manager.h"
#include "larkspur/game_manager.h"
#include "larkspur/src/discovery.h"
#include "larkspur/src/header_text.h"
#include "larkspur/src/hub_impl.h"
#include "larkspur/src/log.h"

#include <cinttypes>
#include <ctime>
#include <new>

namespace larkspur {
namespace impl {

int64_t monotonic_seconds() {
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<int64_t>(now.tv_sec);
}

bool is_header_safe(const larkspur::string &token) { return is_header_text(token.data(), token.size()); }

Hub::~Hub() {
	// A data manager that is the library's current one stops being it as it
	// goes (its destructor sees to that).
	if (data_manager) {
		destroy_object(data_manager);
		data_manager = nullptr;
	}
	if (game_manager) {
		destroy_object(game_manager);
		game_manager = nullptr;
	}
	// Title properties and endpoints go with the members.
}

void Hub::set_state(int32_t new_state, const char *message, int code) {
	const int32_t old_state = state;
	state = new_state;
	if (state_listener)
		state_listener->on_state_changed(new_state, old_state, message, code);
}

bool Hub::from_earlier_connection(uint64_t request_id, const char *what) const {
	const int64_t id = static_cast<int64_t>(request_id);
	if (id >= connect_request_id)
		return false;
	LK_LOG_INFO("Ignoring %s reply %" PRId64 " of an earlier connection", what, id);
	return true;
}

int64_t Hub::send(const char *path, const char *tail, const message::Base *body, RestCallback callback) {
	IRestTransport *transport = get_transport();
	if (!transport)
		return -1;
	try {
		larkspur::string url(get_auth_url());
		url += path;
		url += tail;
		const int64_t id = body ? transport->post_message(url.c_str(), *body, "application/json", this, callback)
		                        : transport->get(url.c_str(), this, callback);
		if (id > latest_request_id)
			latest_request_id = id;
		return id;
	} catch (const std::bad_alloc &) {
		return -1;
	}
}

ResultCode Hub::update() {
	log_discovery_warnings();
	const int64_t now = clock();
	// A long frame (a level load) can hold the reply of the heartbeat in the
	// transport past the next due time: it is delivered before the heartbeat
	// is judged unanswered, so only a server that did not answer fails it.
	if (heartbeat_due(now) && heartbeat_unanswered)
		pump(false);
	if (heartbeat_due(now))
		send_heartbeat(now);
	pump(true);
	return RES_OK;
}

bool Hub::heartbeat_due(int64_t now) const {
	return state >= STATE_CONNECTED && next_heartbeat_time != 0 && now >= next_heartbeat_time;
}

void Hub::pump(bool game_manager_too) {
	try {
		if (IRestTransport *transport = get_transport())
			transport->update();
		if (game_manager_too && game_manager)
			game_manager->update();
	} catch (const LarkspurCustomException &e) {
		reset_after(e);
	}
}

void Hub::reset_after(const LarkspurCustomException &e) {
	LK_LOG_ERROR("Caught LarkspurInvalidArgument, probably broken JSON: %s", e.what());
	set_state(STATE_INITIALIZED, nullptr, 0);
}

void Hub::init_data_manager() {
	if (data_manager)
		return;
	void *memory = allocate(sizeof(larkspur::DataManager));
	if (!memory)
		return;
	// The handle makes itself the library's current data manager.
	larkspur::DataManager *created = new (memory) larkspur::DataManager();
	if (!created->implementation()) {
		// A handle without its store would answer every call with an error for
		// ever; keeping none lets the next call try again.
		destroy_object(created);
		return;
	}
	data_manager = created;
}

larkspur::GameManager *Hub::init_game_manager(GameManagerListener *listener) {
	if (game_manager)
		return game_manager;
	void *memory = allocate(sizeof(larkspur::GameManager));
	if (!memory)
		return nullptr;
	larkspur::GameManager *created = new (memory) larkspur::GameManager(listener);
	if (!created->implementation()) {
		destroy_object(created);
		return nullptr;
	}
	game_manager = created;
	return game_manager;
}

} // namespace impl

// ---------------------------------------------------------------------------
// The handle.

Hub *Hub::create(int environment, Allocator *allocator, Logger *logger) {
	const bool was_set_up = get_allocator() != nullptr;
	initialize(environment, allocator, logger);
	void *handle_memory = allocate(sizeof(Hub));
	void *impl_memory = handle_memory ? allocate(sizeof(impl::Hub)) : nullptr;
	if (!impl_memory) {
		// A hub that cannot work is no hub: the caller sees a failed create and
		// nothing of this call stays behind.
		deallocate(handle_memory);
		if (!was_set_up)
			shutdown();
		return nullptr;
	}
	return new (handle_memory) Hub(new (impl_memory) impl::Hub());
}

void Hub::destroy(Hub *hub) {
	if (!hub)
		return;
	if (hub->m_impl)
		destroy_object(hub->m_impl);
	hub->~Hub();
	deallocate(hub);
	shutdown();
}

ResultCode Hub::connect(int title_number, HubListener *listener, int unused) {
	return m_impl->connect(title_number, listener, unused);
}
ResultCode Hub::disconnect() { return m_impl->disconnect(); }
ResultCode Hub::update() { return m_impl->update(); }

ResultCode Hub::authenticate(int type, AuthenticationListener *listener, ...) {
	va_list args;
	va_start(args, listener);
	const ResultCode result = m_impl->authenticate(type, listener, args);
	va_end(args);
	return result;
}
ResultCode Hub::request_user_info(const char *first, const char *second) {
	return m_impl->request_user_info(first, second);
}
ResultCode Hub::create_profile(const char *name, const char *profile_template) {
	return m_impl->create_profile(name, profile_template);
}
ResultCode Hub::select_profile(int32_t profile_id) { return m_impl->select_profile(profile_id); }

DataManager *Hub::data_manager() { return m_impl->data_manager; }
GameManager *Hub::game_manager() { return m_impl->game_manager; }
void Hub::init_data_manager() { m_impl->init_data_manager(); }
GameManager *Hub::init_game_manager(GameManagerListener *listener) { return m_impl->init_game_manager(listener); }
void Hub::set_log_level(int) {}
const larkspur::map<larkspur::string, larkspur::string> &Hub::get_title_properties() {
	return m_impl->title_properties;
}
int Hub::active_requests() {
	IRestTransport *transport = get_transport();
	return transport ? transport->active_requests() : 0;
}

} // namespace larkspur
