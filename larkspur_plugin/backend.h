// larkspur::Backend: the backend plug-in's one object between the game's Lua
// scripts and the client library. It owns the connection hub and gives the
// library what it needs of its host: an allocator over an engine allocator of
// its own (BackendAllocator), a log sink into the engine log (LogSink) and a
// listener that records the hub's state and connection errors
// (ConnectionStateListener). It logs the player in with a Steam session
// ticket, answers the hub's login steps, keeps the errors scripts read once,
// and offers the data operations the Lua modules call: entities, loadout,
// attributes, profile attributes, commits with their recorded outcome and a
// hashed profile id.
//
// Everything runs on the engine's Lua thread; the Steam ticket response
// arrives through the Steam dispatch, which must run on that thread too.
// The object itself and its own texts take memory from the plug-in allocator,
// everything the library makes from BackendAllocator. Operations that copy
// the library's records (and update, whose replies do) pass on the
// std::bad_alloc its containers throw when BackendAllocator runs dry; the Lua
// bindings catch it.
#pragma once

#include <stdint.h>

#include "larkspur/data_manager.h"
#include "larkspur/hub.h"
#include "larkspur/larkspur.h"
#include "larkspur/model.h"
#include "larkspur_plugin/error_info.h"
#include "larkspur_plugin/plugin_state.h"
#include "platform/engine/plugin_api.h"
#include "platform/plugin_foundation/btree_map.h"
#include "platform/plugin_foundation/dynamic_string.h"
#include "platform/steam/steam_api.h"

namespace larkspur {

/// Published to Lua as CONNECTION_*; Backend::state never gives
/// CONNECTION_UNINITIALIZED.
enum ConnectionState {
	CONNECTION_UNINITIALIZED = 0,
	CONNECTION_INITIALIZED = 1,
	CONNECTION_CONNECTING = 2,
	CONNECTION_CONNECTED = 3,
	CONNECTION_WAITING_AUTH_TICKET = 4,
	CONNECTION_AUTHENTICATING = 5,
	CONNECTION_AUTHENTICATED = 6,
	CONNECTION_DISCONNECTING = 7,
	CONNECTION_ENTITIES_LOADED = 8,
	CONNECTION_ERROR = 9,
};

/// Published to Lua as COMMIT_*; the commit records hold the first three.
enum CommitState {
	COMMIT_WAITING = 0,
	COMMIT_SUCCESS = 1,
	COMMIT_ERROR = 2,
	COMMIT_BLOCKED = 3,
};

/// Bytes of the Steam ticket buffer.
const uint32_t STEAM_TICKET_BYTES = 2048;
/// Bytes of the text buffer get_traits fills.
const uint32_t TRAITS_BYTES = 256;
/// Bytes get_hashed_profile_id needs: 32 hexadecimal digits and a terminator.
const uint32_t HASHED_PROFILE_ID_BYTES = 33;
/// Longest Name, Type or Data create_entity accepts.
const uint32_t MAX_ENTITY_FIELD = 256;

// A data-event interface the backend object implements; the library never
// receives it and nothing calls it.
class DataListener {
  public:
	virtual void on_data_event(int first, int second, int third, const char *message) = 0;

  protected:
	~DataListener() = default;
};

// The client library's allocator: an engine allocator "Larkspur Backend" of
// its own, made by the constructor and destroyed by the destructor (the
// engine then reports whatever the library did not give back).
class BackendAllocator final : public Allocator {
  public:
	explicit BackendAllocator(engine::EngineAllocatorApi *allocator_api);
	~BackendAllocator();
	BackendAllocator(const BackendAllocator &) = delete;
	BackendAllocator &operator=(const BackendAllocator &) = delete;

	/// The engine's block, null when it has none (or no allocator was made).
	void *allocate(size_t size, size_t alignment) override;
	/// Null is ignored.
	void deallocate(void *p) override;
	/// Always 0; the library never asks.
	size_t allocated_size(void *p) override;

	engine::EngineAllocatorApi *api;
	engine::AllocatorObject *handle;
};

// The client library's logger: each line is formatted into one 8192-byte
// buffer (at most 8191 characters kept) and sent on the system "Larkspur"
// through the plug-in log helper of its level; info only while verbose.
class LogSink final : public Logger {
  public:
	void error(const char *format, ...) override __attribute__((format(printf, 2, 3)));
	void warning(const char *format, ...) override __attribute__((format(printf, 2, 3)));
	void info(const char *format, ...) override __attribute__((format(printf, 2, 3)));

	char buffer[8192];
};

// The hub's state listener: the last state reported, the connection error a
// refused connect leaves (title disabled), and the mark of a Steam ticket
// being awaited while connected.
class ConnectionStateListener final : public HubListener {
  public:
	ConnectionStateListener();

	/// Records a title refused at connect, logs the change on "Larkspur" (info)
	/// and keeps the new state; leaving STATE_CONNECTED drops the ticket mark.
	void on_state_changed(int new_state, int old_state, const char *message, int code) override;
	/// "STATE_INITIALIZED" ... "STATE_DISCONNECTING", "UNKOWN STATE" otherwise.
	static const char *state_name(int state);
	/// The recorded error; a real one is cleared by taking it.
	larkspur_plugin::ErrorInfo take_error();
	bool is_connected() const { return state == STATE_CONNECTED; }

	int32_t state;
	larkspur_plugin::ErrorInfo error;
	/// Set when a Steam ticket was obtained, cleared when the hub leaves
	/// STATE_CONNECTED, the ticket's response finds it not connected or a
	/// later ticket request is refused: while connected, set and a ticket is
	/// held, Backend::state reports CONNECTION_WAITING_AUTH_TICKET.
	bool ticket_awaited;
};

class Backend : public AuthenticationListener, public DataListener {
  public:
	/// Makes the library's allocator, registers the Steam ticket callback, sets
	/// the library up for the environment and creates the hub with its data
	/// manager. name (may be null) is kept and not used. The plug-in state must
	/// be set up.
	Backend(int32_t title_number, int environment, engine::EngineAllocatorApi *allocator_api, const char *name);
	/// Unregisters Steam and frees the rest; a backend not shut down is shut
	/// down first, so the library never outlives its allocator.
	~Backend();
	Backend(const Backend &) = delete;
	Backend &operator=(const Backend &) = delete;

	/// Cancels a held Steam ticket, asks the hub to disconnect and destroys it
	/// at once (with the library; requests in flight are dropped). No operation
	/// that reaches the hub may follow.
	void shutdown();

	// ------------------------------------------------------------ connection and login

	/// The hub's connect with the title number; its result (RES_INVALID_STATE
	/// outside STATE_INITIALIZED).
	ResultCode connect();
	/// The hub's disconnect; its result (RES_INVALID_STATE below STATE_CONNECTED).
	ResultCode disconnect();
	/// The hub's update (every reply and callback runs here), inside the
	/// profiler scope "larkspur::Backend::update" in the dev configuration.
	ResultCode update();
	/// The hub state last reported, as a ConnectionState.
	ConnectionState state() const;
	/// Asks Steam for a session ticket; the login goes on when Steam answers.
	/// 0 when a ticket was handed out; 1 (after a warning) without Steam or
	/// without a ticket (the handle is then 0 and no ticket is awaited).
	int request_steam_ticket();
	/// Steam's ticket response: ignored for another handle; a failure records
	/// ERR_AUTH; success hands the ticket to the hub's login.
	void on_auth_session_ticket_response(GetAuthSessionTicketResponse_t *response);
	/// "steam id" and the Steam id as 16 lower-case hexadecimal digits into
	/// out (replacing its contents); false, with ERR_AUTH "Steam not
	/// initialized" recorded and out untouched, without Steam, and with ERR_AUTH
	/// "No memory for the Steam id" and out empty when the text cannot be made.
	bool steam_id_string(plugin_foundation::DynamicString &out);
	/// One recorded error, handed out once: the connection error first, then
	/// the object's own, then {ERR_OK, ""}.
	larkspur_plugin::ErrorInfo get_error();
	/// True once after the login asked for a profile to be created.
	bool new_profile_created();
	/// The hub, owned by this object until shutdown (null after it, or when
	/// it could not be created).
	Hub *hub() { return m_hub; }

	// AuthenticationListener
	void on_list_profiles(const larkspur::vector<Profile> &profiles) override;
	void on_user_info_needed() override;
	void on_authenticated() override;
	void on_authentication_failed(int code, const char *message) override;
	// DataListener
	void on_data_event(int first, int second, int third, const char *message) override;

	// ------------------------------------------------------------ commits and loads

	/// Commits the pending changes. RES_OK: transaction_id holds the sent
	/// transaction, recorded COMMIT_WAITING. RES_NO_PENDING_DATA: the id as
	/// passed in is recorded COMMIT_SUCCESS. Otherwise ERR_COMMIT is recorded.
	ResultCode commit(uint32_t *transaction_id);
	/// A commit reply: COMMIT_SUCCESS or COMMIT_ERROR for the id.
	void on_commit(uint32_t transaction_id, int32_t code, const char *message);
	/// The recorded state of the id (COMMIT_WAITING when unknown); a finished
	/// one is reported once and then forgotten.
	CommitState query_commit(uint32_t transaction_id);
	/// Starts a load of the entities; its transaction id.
	uint32_t load_entities();
	/// A load reply: success marks the entities loaded, failure records
	/// ERR_LOAD_ENTITIES with the library's message.
	void on_entities_loaded(uint32_t transaction_id, const larkspur::vector<Entity> *entities, int32_t code,
	                        const char *message);

	// ------------------------------------------------------------ entities and attributes

	/// The data manager's entity list, valid until it next changes; empty
	/// without a data manager.
	const larkspur::vector<Entity> &get_entities();
	/// Copies the first entity with the id into out (EntityId, Type, Name,
	/// Data, attribute list, Oid). RES_NO_SUCH_ENTITY, after a warning, when
	/// none has it.
	ResultCode get_entity(uint32_t entity_id, Entity &out);
	/// The value of the attribute key of an entity with the id into out (at
	/// most 255 characters, terminated): 0 found, 1 entity found without the
	/// key, 2 no such entity (out untouched on 1 and 2).
	int get_traits(const char *key, uint32_t entity_id, char (&out)[TRAITS_BYTES]);
	/// Adds a local "item" entity with the key as Name, queued for the next commit.
	void award_item(const char *item_key);
	/// Adds a local entity; RES_PARSE_ERROR, after a warning and with nothing
	/// added, when a text is longer than 256 characters.
	ResultCode create_entity(const char *name, const char *type, const char *data);
	/// The data manager's update_entity (RES_NO_SUCH_ENTITY when no stored entity has the id).
	ResultCode update_entity(const Entity &entity);
	/// The data manager's destroy_entity (RES_OK).
	ResultCode destroy_entity(uint32_t entity_id);
	/// Sets an entity attribute; RES_INVALID_ENTITY_ID and RES_NO_CHANGE come
	/// back after a warning.
	ResultCode set_entity_attribute(const char *key, const char *value, uint32_t entity_id);
	/// Equips item in slot of the loadout entity; an item already there is
	/// warned about, any other failure records ERR_UNKNOWN.
	void set_loadout_item(const char *item, uint32_t entity_id, const char *slot);

	// ------------------------------------------------------------ profile

	/// The current profile's value, owned by the data manager until it
	/// changes; null when absent.
	const char *read_profile_attribute_as_string(const char *key);
	/// The value's leading decimal integer (0 when it has none, clamped to 32
	/// bits); -1 when absent.
	int32_t read_profile_attribute_as_number(const char *key);
	void write_profile_attribute_as_string(const char *key, const char *value);
	/// Writes the value as "%f" text (5 gives 5.000000); any double fits.
	void write_profile_attribute_as_number(const char *key, double value);
	/// The MD5 of "<ProfileId>:<Name>" of the current profile as 32 lower-case
	/// hexadecimal digits and a terminator into out (out_bytes at least 33).
	/// 0 on success; 1, with out untouched, when hashing fails or out is too small.
	int get_hashed_profile_id(char *out, size_t out_bytes);

  private:
	DataManager *data_manager();
	/// steam_id_string's text, recording nothing: null when made, else the
	/// details steam_id_string records (out as it leaves it).
	const char *make_steam_id_text(plugin_foundation::DynamicString &out);

  public:
	// Fields in the order of the object's record; the Lua modules read none
	// of them directly.
	BackendAllocator allocator;
	int32_t title_number;
	ConnectionStateListener connection_listener;
	LogSink log_sink;
	bool entities_loaded;
	larkspur_plugin::ErrorInfo error;
	bool profile_created;
	int32_t profile_creation_budget;
	plugin_foundation::BTreeMap<uint32_t, int32_t, 20> commits;
	SteamCallback<Backend, GetAuthSessionTicketResponse_t> ticket_callback;
	uint32_t ticket_length;
	uint8_t ticket[STEAM_TICKET_BYTES];
	HAuthTicket ticket_handle;
	bool shut_down;
	plugin_foundation::DynamicString name;

  private:
	Hub *m_hub; // created by the constructor, destroyed by shutdown
};

} // namespace larkspur
