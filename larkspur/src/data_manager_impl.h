// The data manager's implementation: the store, the pending transaction and
// the table of load and commit requests awaiting their replies. Visible to the
// hub and to tests; everyone else goes through larkspur::DataManager.
//
// The hub creates one as the handle's constructor does it: allocate
// sizeof(DataManager) through larkspur::allocate and placement-new the handle
// (which makes the implementation and the current data manager); it destroys it
// with larkspur::destroy_object on the handle. Every block comes from the
// library allocator.
#pragma once

#include "larkspur/data_manager.h"
#include "larkspur/message/data.h"
#include "larkspur/rest_listener.h"

namespace larkspur {
namespace impl {

class DataManager : public RestListener {
  public:
	// One load or commit awaiting its reply, owned by the request table. Made
	// and released through the library allocator.
	struct Wrapper {
		void *context;
		Wrapper(void *context_) : context(context_) {}
		/// The request was answered with this parsed reply.
		virtual void on_reply(uint64_t request_id, const message::Base &reply) = 0;
		/// The request failed with this code and text.
		virtual void on_error(uint64_t request_id, int32_t code, const char *text) = 0;
		/// Not virtual: the wrappers hold nothing to release.
		~Wrapper() = default;
	};
	struct CommitWrapper final : Wrapper {
		typedef CommitCallback Callback;
		CommitCallback callback;
		CommitWrapper(void *context_, CommitCallback callback_) : Wrapper(context_), callback(callback_) {}
		void on_reply(uint64_t request_id, const message::Base &reply) override;
		void on_error(uint64_t request_id, int32_t code, const char *text) override;
	};
	struct LoadEntitiesWrapper final : Wrapper {
		typedef LoadEntitiesCallback Callback;
		LoadEntitiesCallback callback;
		LoadEntitiesWrapper(void *context_, LoadEntitiesCallback callback_) : Wrapper(context_), callback(callback_) {}
		void on_reply(uint64_t request_id, const message::Base &reply) override;
		void on_error(uint64_t request_id, int32_t code, const char *text) override;
	};
	typedef larkspur::map<int64_t, Wrapper *> RequestTable;

	Profile current_profile;
	larkspur::vector<Entity> entity_list;
	int32_t next_local_key = 10;
	message::CommitDataRequest pending;
	RequestTable requests;

	DataManager() = default;
	/// Releases the wrappers still waiting, without calling them.
	~DataManager();
	DataManager(const DataManager &) = delete;
	DataManager &operator=(const DataManager &) = delete;

	void on_response(uint64_t, larkspur::string &, bool, int, const char *) override {}

	ResultCode add_entity(Entity &entity);
	ResultCode update_entity(const Entity &entity);
	ResultCode destroy_entity(int32_t entity_id);
	ResultCode set_entity_attribute(const char *key, const char *value, int32_t entity_id);
	ResultCode remove_entity_attribute(const char *key, int32_t entity_id);
	ResultCode write_profile_attribute(const char *key, const char *value);
	const char *read_profile_attribute(const char *key) const;
	ResultCode remove_profile_attribute(const char *key);
	bool has_pending_data() const;
	void insert_entity(const Entity &entity);
	void remove_entity(int32_t entity_id);
	void replace_entity(const Entity &entity);

	int32_t load_entities(void *context, LoadEntitiesCallback callback);
	ResultCode commit(void *context, CommitCallback callback, int32_t *transaction_id);
	ResultCode sync_with_response(const message::ScriptResponse &response);

	/// The RestCallback of loads and commits; context is the implementation.
	static void load_reply_function(void *context, uint64_t request_id, larkspur::string &body, bool success,
	                                int http_status, const char *error);
	static void commit_reply_function(void *context, uint64_t request_id, larkspur::string &body, bool success,
	                                  int http_status, const char *error);
	/// Handle a reply; a body that cannot be read reaches the caller as
	/// RES_PARSE_ERROR, and the exception then passes out to the hub's guard.
	void on_load_reply(uint64_t request_id, larkspur::string &body, bool success, int http_status, const char *error);
	void on_commit_reply(uint64_t request_id, larkspur::string &body, bool success, int http_status, const char *error);

	/// The first stored entity whose low 32 id bits equal the id, or end.
	larkspur::vector<Entity>::iterator find_entity(int32_t entity_id);
};

/// The implementation made through the library allocator, null when it has
/// none to give.
DataManager *create_data_manager();
/// Destroys and frees an implementation; null does nothing.
void destroy_data_manager(DataManager *data_manager);

} // namespace impl
} // namespace larkspur
