// The data manager: the client's local copy of the player's profile and
// entities, and the keeper of the changes not yet committed. The hub creates,
// owns and destroys it; the plug-in's backend object calls it for the scripts;
// the game manager folds item-script results into it. Every operation runs on
// the thread that drives the library; only load and commit send anything, and
// their callbacks run inside the hub's update.
//
// Entities are named by a 32-bit id: an entity matches when the low 32 bits of
// its EntityId equal it, the first match in list order counting. Results are
// ResultCode values. A handle whose implementation could not be allocated
// answers RES_UNKNOWN_ERR (or an empty value) to every operation.
#pragma once

#include "larkspur/larkspur.h"
#include "larkspur/model.h"

namespace larkspur {

namespace message {
struct ScriptResponse;
}
namespace impl {
class DataManager;
}

/// A commit's outcome: the transaction id commit wrote, the server's result
/// code (RES_COMM_ERROR when the transfer failed, RES_PARSE_ERROR when the
/// reply could not be read) and its message, valid during the call only.
typedef void (*CommitCallback)(void *context, int32_t transaction_id, int32_t code, const char *message);
/// A load's outcome: the entities the server sent (empty on failure), valid
/// during the call only, with the code and message as for a commit.
typedef void (*LoadEntitiesCallback)(void *context, int32_t transaction_id, const larkspur::vector<Entity> *entities,
                                     int32_t code, const char *message);

class DataManager {
  public:
	/// Allocates the implementation through the library allocator (none when
	/// that fails) and makes this handle the library's current data manager.
	DataManager();
	/// Destroys and frees the implementation; requests still in flight never
	/// call back. Clears the current data manager when it is this handle.
	~DataManager();
	DataManager(const DataManager &) = delete;
	DataManager &operator=(const DataManager &) = delete;

	// Local operations: applied to the local copy at once, recorded for the
	// next commit; nothing is sent or logged. A refused operation changes
	// nothing.

	/// Gives the caller's entity the next local key as Oid, stores a copy and
	/// records it as created. RES_OK.
	ResultCode add_entity(Entity &entity, int32_t unused);
	/// Copies Type, Name, Data, attribute list and Oid into the first stored
	/// entity with its id and records it as updated. RES_NO_SUCH_ENTITY when none.
	ResultCode update_entity(const Entity &entity);
	/// Erases the first entity with the id (and its pending attribute changes)
	/// and records the id as deleted, found or not. RES_OK.
	ResultCode destroy_entity(int32_t entity_id);
	/// Sets every attribute of that key of the first entity with the id (adds
	/// one when none) and records the change. RES_NO_CHANGE when every match
	/// already holds the value; RES_INVALID_ENTITY_ID when no entity has the id.
	ResultCode set_entity_attribute(const char *key, const char *value, int32_t entity_id);
	/// Erases the first attribute of that key, locally only. RES_INVALID_ATTRIBUTE
	/// or RES_INVALID_ENTITY_ID when there is none.
	ResultCode remove_entity_attribute(const char *key, int32_t entity_id);
	/// Sets the profile attribute and records it with a fresh local key as Iid.
	/// RES_NO_CHANGE when it already holds the value.
	ResultCode write_profile_attribute(const char *key, const char *value, int32_t unused);
	/// The value, owned by the data manager until the attribute changes; null
	/// when absent.
	const char *read_profile_attribute(const char *key, int32_t unused);
	/// Erases the profile attribute and records the key. RES_INVALID_ATTRIBUTE
	/// when absent.
	ResultCode remove_profile_attribute(const char *key, int32_t unused);
	/// True when the next commit has something to send.
	bool has_pending_data() const;

	/// The current profile, owned by the data manager (null without an
	/// implementation); the hub's profile selection replaces it.
	Profile *profile();
	int32_t profile_id() const;
	/// A copy of the current profile's name.
	larkspur::string profile_name() const;
	/// The stored entities themselves, valid until the list next changes.
	const larkspur::vector<Entity> &entities() const;

	// List changes that record nothing for a commit.

	/// Appends a copy as it is (no Oid given).
	void insert_entity(const Entity &entity);
	/// Erases the first entity with the id and its pending attribute changes.
	void remove_entity(int32_t entity_id);
	/// Copies Type, Name, Data, attribute list and Oid into every stored entity
	/// with the entity's id.
	void replace_entity(const Entity &entity);

	// Traffic with the data service.

	/// GETs the entity list; its reply replaces the stored list and reaches the
	/// callback (may be null) inside the hub's update. Returns the transaction
	/// id, -1 when the request could not be started (no callback will come).
	int32_t load_entities(void *context, LoadEntitiesCallback callback, int32_t unused);
	/// Sends the pending changes as one transaction and empties them; the reply
	/// gives created entities their server ids before the callback (may be
	/// null) runs. Writes the transaction id only on RES_OK; RES_NO_PENDING_DATA
	/// sends nothing; RES_COMM_ERROR keeps every change pending.
	ResultCode commit(void *context, CommitCallback callback, int32_t *transaction_id);
	/// Folds an item script's changes into the local copy, recording nothing.
	/// RES_OK.
	ResultCode sync_with_response(const message::ScriptResponse &response);

	/// The implementation, null when it could not be allocated.
	impl::DataManager *implementation() const { return m_impl; }

  private:
	impl::DataManager *m_impl;
};

} // namespace larkspur
