// Session: game-session calls, the session state and error, and the two
// item-script result slots.
#include "larkspur_plugin/session.h"

#include <stdio.h>

#include "larkspur_plugin/plugin_state.h"
#include "platform/plugin_foundation/dynamic_string.h"

namespace larkspur_plugin {

namespace {

using larkspur::Attribute;
using larkspur::Entity;
using larkspur::message::ParamMap;

// The context is the Session that item_server_script passed as this, so the cast back is exact.
// That Session has to be alive when the reply arrives.
void item_server_callback(void *context, const larkspur::vector<Entity> &created,
                          const larkspur::vector<Attribute> &attributes,
                          const larkspur::vector<Attribute> &created_profile_attributes, const ParamMap &params,
                          int code, const char *message) {
	static_cast<Session *>(context)->on_item_server_result(created, attributes, created_profile_attributes, params,
	                                                       code, message);
}

void item_server_callback_old(void *context, const larkspur::vector<Entity> &created, const ParamMap &params, int code,
                              const char *message) {
	static_cast<Session *>(context)->on_item_server_result_old(created, params, code, message);
}

// Items and params keep their old contents: hand_out reads them only while ready is set, and ready
// is set only after both were replaced.
void init_slot(ItemServerResult &slot) {
	slot.ready = false;
	clear_error(slot.error);
}

// The reply of either variant into its slot. The latest outcome counts: a
// success clears an error still waiting, whose entities are in the store
// already anyway.
void keep_result(ItemServerResult &slot, const larkspur::vector<Entity> &created, const ParamMap &params, int code,
                 const char *message) {
	// A failure leaves items, params and ready alone. A result still waiting is not handed out
	// after it, because hand_out looks at the error first and then drops ready too.
	if (code != 0) {
		// Formatted on the stack: the details come out whole even without memory.
		char details[ERROR_DETAILS_BYTES];
		// Code 7 with the message "no loot" gives "ItemServer failed creating loot [7]: no loot";
		// with a null message the text ends after the bracket.
		snprintf(details, sizeof details, "ItemServer failed creating loot [%i]%s%s", code, message ? ": " : "",
		         message ? message : "");
		set_error(slot.error, ERR_UNKNOWN, details);
		return;
	}
	slot.items = created;
	slot.params = params;
	slot.ready = true;
	clear_error(slot.error);
}

// Gives each outcome to one poll. True means something was handed out, which may be an error: then
// only error_out is written. A success writes items_out and params_out but leaves error_out as it
// was, so the caller must pass one that is already clear to tell the two apart. False writes
// nothing.
bool hand_out(ItemServerResult &slot, larkspur::vector<Entity> *items_out, ParamMap *params_out, ErrorInfo *error_out) {
	if (slot.error.reason != ERR_OK) {
		if (error_out)
			*error_out = slot.error;
		clear_error(slot.error);
		slot.ready = false;
		return true;
	}
	if (!slot.ready)
		return false;
	if (items_out)
		*items_out = slot.items;
	if (params_out)
		*params_out = slot.params;
	// Cleared only after both copies: if one throws, the result stays ready for a later poll.
	slot.ready = false;
	return true;
}

// Indexed directly by the game session state, so the order here must follow the values of the
// larkspur::STATE_ constants, starting from zero.
const char *const UPDATE_TEXTS[] = {
    "Session::on_game_session_updated STATE_CREATED session ",
    "Session::on_game_session_updated STATE_STARTING session ",
    "Session::on_game_session_updated STATE_RUNNING session ",
    "Session::on_game_session_updated STATE_EOR session ",
    "Session::on_game_session_updated STATE_DELETED session ",
};

} // namespace

// Everything is set to its empty value before the hub receives this. Without a hub game_manager
// stays null, and the calls that return a code answer RES_UNKNOWN_ERR.
Session::Session(larkspur::Hub *hub) : session_id(0), game_manager(nullptr), state(SESSION_NONE), error(no_error()) {
	init_slot(script_result);
	init_slot(old_script_result);
	game_manager = hub ? hub->init_game_manager(this) : nullptr;
}

Session::~Session() = default;

// No id is known yet at this point; on_game_session_updated takes it from the first update.
int Session::start() { return game_manager ? game_manager->start("") : larkspur::RES_UNKNOWN_ERR; }

// The id is stored before the request, so updates that follow find it non-zero and leave it alone.
int Session::join(int id) {
	session_id = id;
	return game_manager ? game_manager->join(id) : larkspur::RES_UNKNOWN_ERR;
}

// Only asks for the change: state becomes SESSION_END_OF_ROUND when the matching update comes in.
int Session::end_of_round() {
	return game_manager ? game_manager->set_state(larkspur::STATE_EOR) : larkspur::RES_UNKNOWN_ERR;
}

int Session::stop() { return game_manager ? game_manager->stop() : larkspur::RES_UNKNOWN_ERR; }

void Session::set_heartbeat_interval(int seconds) {
	if (game_manager)
		game_manager->set_heartbeat_interval(seconds);
}

ErrorInfo Session::get_error() { return take_error(error); }

// A run that did not start leaves the slot as it was: no reply will replace
// what waits there.
int Session::item_server_script(const char *script, const ParamMap *params) {
	if (!game_manager)
		return larkspur::RES_UNKNOWN_ERR;
	// The script runs against the current session_id, which is 0 when no session was joined or
	// reported.
	const int result = game_manager->item_server_script(session_id, script, params, this, item_server_callback);
	if (result == larkspur::RES_OK)
		script_result.ready = false;
	return result;
}

int Session::item_server_script_old(const char *script, const ParamMap *params) {
	if (!game_manager)
		return larkspur::RES_UNKNOWN_ERR;
	const int result = game_manager->item_server_script_old(session_id, script, params, this, item_server_callback_old);
	if (result == larkspur::RES_OK)
		old_script_result.ready = false;
	return result;
}

bool Session::poll_item_server(larkspur::vector<Entity> *items_out, ParamMap *params_out, ErrorInfo *error_out) {
	return hand_out(script_result, items_out, params_out, error_out);
}

bool Session::poll_item_server_old(larkspur::vector<Entity> *items_out, ParamMap *params_out, ErrorInfo *error_out) {
	return hand_out(old_script_result, items_out, params_out, error_out);
}

// The two script slots are left alone, so a result that arrived before the session ended can still
// be polled. The zero id lets the next update bring in a new one.
void Session::reset() {
	plugin_state().log_info(LOG_SYSTEM_PLUGIN, "Session::reset()");
	session_id = 0;
	state = SESSION_NONE;
	clear_error(error);
}

void Session::set_error(int reason, const char *details) {
	plugin_foundation::DynamicString line(plugin_state().allocator, "Session Error");
	line.append_int(reason).append(": ").append(details);
	plugin_state().log_error(LOG_SYSTEM_PLUGIN, line.c_str());
	// Qualified because the member function of the same name hides the free one.
	larkspur_plugin::set_error(error, reason, details);
}

// Both attribute lists are dropped; scripts can poll only the created entities and the params.
void Session::on_item_server_result(const larkspur::vector<Entity> &created, const larkspur::vector<Attribute> &,
                                    const larkspur::vector<Attribute> &, const ParamMap &params, int code,
                                    const char *message) {
	keep_result(script_result, created, params, code, message);
}

void Session::on_item_server_result_old(const larkspur::vector<Entity> &created, const ParamMap &params, int code,
                                        const char *message) {
	keep_result(old_script_result, created, params, code, message);
}

void Session::clear_item_server_result() { init_slot(script_result); }

void Session::clear_item_server_result_old() { init_slot(old_script_result); }

void Session::on_game_session_error(int, int, const char *message) {
	state = SESSION_ERROR;
	set_error(ERR_SESSION_GENERIC, message);
}

// An error code does not end the handling: the state in the same update is still applied. For
// example, with session_id 0, an update with id 42 and STATE_CREATED stores 42, logs it, asks for
// STATE_STARTING and sets SESSION_ACTIVE.
void Session::on_game_session_updated(int id, int game_session_state, int error_code, const char *message) {
	if (error_code != 0)
		set_error(ERR_SESSION_GENERIC, message);
	if (session_id == 0)
		session_id = id;
	// Keeps the index into UPDATE_TEXTS in range; an id or error taken above remains.
	if (game_session_state < larkspur::STATE_CREATED || game_session_state > larkspur::STATE_DELETED)
		return;
	// Built before the switch, since STATE_DELETED runs reset, which zeroes the session_id shown
	// in the line.
	plugin_foundation::DynamicString line(plugin_state().allocator, UPDATE_TEXTS[game_session_state]);
	line.append_uint(uint32_t(session_id));
	plugin_state().log_info(LOG_SYSTEM_PLUGIN, line.c_str());
	switch (game_session_state) {
	// Created and starting are each answered by requesting the next state, so the updates
	// themselves carry the session forward to running.
	case larkspur::STATE_CREATED:
		if (game_manager)
			game_manager->set_state(larkspur::STATE_STARTING);
		state = SESSION_ACTIVE;
		break;
	case larkspur::STATE_STARTING:
		if (game_manager)
			game_manager->set_state(larkspur::STATE_RUNNING);
		state = SESSION_ACTIVE;
		break;
	case larkspur::STATE_RUNNING:
		state = SESSION_ACTIVE;
		break;
	case larkspur::STATE_EOR:
		state = SESSION_END_OF_ROUND;
		break;
	case larkspur::STATE_DELETED:
		reset();
		break;
	}
}

// Neither outcome touches session_id, which join has already set.
void Session::on_game_session_joined(int, int, int code, int, const char *message) {
	if (code == 0) {
		state = SESSION_ACTIVE;
		return;
	}
	state = SESSION_ERROR;
	set_error(ERR_SESSION_JOIN, message);
}

// When leaving fails, the id is kept and later script calls still use it.
void Session::on_game_session_left(int, int code, const char *message) {
	if (code == 0) {
		reset();
		return;
	}
	state = SESSION_ERROR;
	set_error(ERR_SESSION_LEAVE, message);
}

} // namespace larkspur_plugin
