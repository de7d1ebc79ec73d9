// The game manager's implementation: the game-session state and the callbacks
// of the latest item-script call of each variant. Visible to the hub and to
// tests; everyone else goes through larkspur::GameManager.
//
// The hub creates one as the handle's constructor does it: allocate
// sizeof(GameManager) through larkspur::allocate and placement-new the handle
// with the listener; it destroys it with larkspur::destroy_object on the
// handle. Every block comes from the library allocator.
#pragma once

#include "larkspur/game_manager.h"
#include "larkspur/rest_listener.h"

namespace larkspur {
namespace impl {

class GameManager : public RestListener {
  public:
	int session_id = 0;
	int64_t next_poll_time = 0;
	int poll_interval = 10;
	void *old_script_context = nullptr;
	ItemServerCallbackOld old_script_callback = nullptr;
	void *script_context = nullptr;
	ItemServerCallback script_callback = nullptr;

	explicit GameManager(GameManagerListener *) {}
	GameManager(const GameManager &) = delete;
	GameManager &operator=(const GameManager &) = delete;

	void on_response(uint64_t, larkspur::string &, bool, int, const char *) override {}

	void update();
	ResultCode start(const char *session_name);
	ResultCode set_state(int state);
	ResultCode stop();
	ResultCode join(int session_id);
	ResultCode leave();
	void set_heartbeat_interval(int seconds);
	ResultCode item_server_script_old(int session_id, const char *script, const message::ParamMap *params,
	                                  void *context, ItemServerCallbackOld callback);
	ResultCode item_server_script(int session_id, const char *script, const message::ParamMap *params, void *context,
	                              ItemServerCallback callback);

	/// The RestCallbacks of the two variants; context is the implementation.
	static void script_reply_function(void *context, uint64_t request_id, larkspur::string &body, bool success,
	                                  int http_status, const char *error);
	static void old_script_reply_function(void *context, uint64_t request_id, larkspur::string &body, bool success,
	                                      int http_status, const char *error);
	/// Handle a reply; a body that cannot be read reaches the callback as
	/// RES_PARSE_ERROR, and the exception then passes out to the hub's guard.
	void on_script_reply(larkspur::string &body, bool success, int http_status);
	void on_old_script_reply(larkspur::string &body, bool success, int http_status);
};

/// The implementation made through the library allocator, null when it has
/// none to give.
GameManager *create_game_manager(GameManagerListener *listener);
/// Destroys and frees an implementation; null does nothing.
void destroy_game_manager(GameManager *game_manager);

/// The item service path segment of a script name: every byte outside
/// A-Z a-z 0-9 - . _ ~ as %XX, and the dots of "." and ".." too, so a name
/// cannot change which path is asked.
larkspur::string encode_path_segment(const char *text);

} // namespace impl
} // namespace larkspur
