// The data manager's traffic with the data service (loading the entity list,
// committing the pending transaction) and its intake of item-script results.
// Requests go out through the library's transport; their replies come back
// inside the hub's update, each to the wrapper its request left in the table.
#include "larkspur/rest_transport.h"
#include "larkspur/src/data_manager_impl.h"
#include "larkspur/src/log.h"

#include <new>

namespace larkspur {
namespace impl {
namespace {

const char *const LOAD_PATH = "/data/entities";
const char *const COMMIT_PATH = "/data/transaction/commit";

int32_t transaction_of(uint64_t request_id) { return static_cast<int32_t>(static_cast<uint32_t>(request_id)); }
int32_t transaction_of(int64_t request_id) { return transaction_of(static_cast<uint64_t>(request_id)); }

larkspur::string data_url(const char *path) {
	larkspur::string url(get_data_url());
	url += path;
	return url;
}

template <class T> T *make_wrapper(void *context, typename T::Callback callback) {
	void *memory = allocate(sizeof(T));
	return memory ? new (memory) T(context, callback) : nullptr;
}

// Registers the wrapper under the id, releasing one the id held before. A
// wrapper that cannot be made is logged: its reply then finds no entry.
void register_wrapper(DataManager::RequestTable &requests, int64_t request_id, DataManager::Wrapper *wrapper,
                      const char *what) {
	if (!wrapper) {
		LK_LOG_ERROR("Out of memory registering the callback of %s %lld", what, static_cast<long long>(request_id));
		return;
	}
	try {
		DataManager::Wrapper *&slot = requests[request_id];
		destroy_object(slot);
		slot = wrapper;
	} catch (const std::bad_alloc &) {
		destroy_object(wrapper);
		LK_LOG_ERROR("Out of memory registering the callback of %s %lld", what, static_cast<long long>(request_id));
	}
}

// Takes the request's wrapper out of the table; null when it has none.
DataManager::Wrapper *take_wrapper(DataManager::RequestTable &requests, uint64_t request_id) {
	auto found = requests.find(static_cast<int64_t>(request_id));
	if (found == requests.end())
		return nullptr;
	DataManager::Wrapper *wrapper = found->second;
	requests.erase(found);
	return wrapper;
}

// Releases the wrapper when the reply handler leaves, also by an exception.
struct WrapperRelease {
	DataManager::Wrapper *wrapper;
	~WrapperRelease() { destroy_object(wrapper); }
};

// Parses the reply into message. A body that cannot be read reaches the
// caller as RES_PARSE_ERROR (the request has already left the table, so
// nothing else would ever answer it); the exception then goes on to the hub's
// guard.
void parse_for(message::Base &reply, const larkspur::string &body, uint64_t request_id, DataManager::Wrapper *wrapper) {
	try {
		reply.parse_message(body.c_str());
	} catch (const LarkspurCustomException &e) {
		if (wrapper)
			wrapper->on_error(request_id, RES_PARSE_ERROR, e.what());
		throw;
	}
}

} // namespace

// ---------------------------------------------------------------------------
// Wrappers

void DataManager::CommitWrapper::on_reply(uint64_t request_id, const message::Base &reply) {
	if (callback)
		callback(context, transaction_of(request_id), reply.code, reply.text.c_str());
}

void DataManager::CommitWrapper::on_error(uint64_t request_id, int32_t code, const char *text) {
	if (callback)
		callback(context, transaction_of(request_id), code, text ? text : "");
}

void DataManager::LoadEntitiesWrapper::on_reply(uint64_t request_id, const message::Base &reply) {
	// The reply is the handler's own, apart from the store: its list already is
	// the caller's copy.
	if (callback)
		callback(context, transaction_of(request_id),
		         &static_cast<const message::GetEntitiesResponse &>(reply).Entities, reply.code, reply.text.c_str());
}

void DataManager::LoadEntitiesWrapper::on_error(uint64_t request_id, int32_t code, const char *text) {
	if (!callback)
		return;
	const larkspur::vector<Entity> none;
	callback(context, transaction_of(request_id), &none, code, text ? text : "");
}

// ---------------------------------------------------------------------------
// Load

int32_t DataManager::load_entities(void *context, LoadEntitiesCallback callback) {
	IRestTransport *transport = get_transport();
	if (!transport)
		return -1;
	int64_t request_id = transport->get(data_url(LOAD_PATH).c_str(), this, load_reply_function);
	// A refused request is registered under -1 too, where no reply looks.
	register_wrapper(requests, request_id, make_wrapper<LoadEntitiesWrapper>(context, callback), "load entities");
	return transaction_of(request_id);
}

void DataManager::load_reply_function(void *context, uint64_t request_id, larkspur::string &body, bool success,
                                      int http_status, const char *error) {
	static_cast<DataManager *>(context)->on_load_reply(request_id, body, success, http_status, error);
}

void DataManager::on_load_reply(uint64_t request_id, larkspur::string &body, bool success, int, const char *) {
	entity_list.clear();
	Wrapper *wrapper = take_wrapper(requests, request_id);
	if (!wrapper) {
		LK_LOG_WARNING("No callback registered for load entities");
		return;
	}
	WrapperRelease release{wrapper};
	if (!success) {
		wrapper->on_error(request_id, RES_COMM_ERROR, "Error communicating with backend");
		return;
	}
	message::GetEntitiesResponse reply;
	parse_for(reply, body, request_id, wrapper);
	entity_list = reply.Entities;
	wrapper->on_reply(request_id, reply);
}

// ---------------------------------------------------------------------------
// Commit

ResultCode DataManager::commit(void *context, CommitCallback callback, int32_t *transaction_id) {
	if (!has_pending_data())
		return RES_NO_PENDING_DATA;
	IRestTransport *transport = get_transport();
	if (!transport)
		return RES_COMM_ERROR;
	larkspur::string body;
	try {
		pending.serialize_message(body);
	} catch (const LarkspurCustomException &e) {
		LK_LOG_ERROR("Error serializing message: %s", e.what());
		return RES_COMM_ERROR;
	}
	int64_t request_id =
	    transport->post(data_url(COMMIT_PATH).c_str(), body.c_str(), "application/json", this, commit_reply_function);
	if (request_id < 0)
		return RES_COMM_ERROR;
	register_wrapper(requests, request_id, make_wrapper<CommitWrapper>(context, callback), "data commit");
	if (transaction_id)
		*transaction_id = transaction_of(request_id);
	// From here the changes live only in the request.
	pending.Created.clear();
	pending.Updated.clear();
	pending.Deleted.clear();
	pending.EntityAttrs.clear();
	pending.ProfileAttrsSet.clear();
	pending.ProfileAttrsRemoved.clear();
	return RES_OK;
}

void DataManager::commit_reply_function(void *context, uint64_t request_id, larkspur::string &body, bool success,
                                        int http_status, const char *error) {
	static_cast<DataManager *>(context)->on_commit_reply(request_id, body, success, http_status, error);
}

void DataManager::on_commit_reply(uint64_t request_id, larkspur::string &body, bool success, int http_status,
                                  const char *error) {
	Wrapper *wrapper = take_wrapper(requests, request_id);
	if (!wrapper)
		LK_LOG_WARNING("No callback registered for data commit");
	WrapperRelease release{wrapper};
	if (!success) {
		LK_LOG_ERROR("Error performing data commit (%d): %s", http_status, error ? error : "");
		if (wrapper)
			wrapper->on_error(request_id, RES_COMM_ERROR, error);
		return;
	}
	message::CommitResponse reply;
	parse_for(reply, body, request_id, wrapper);
	// Local keys restart at 10 in every data manager, so a loaded entity may
	// carry the Oid of a new one: only entities still without a server id
	// take one.
	for (const Entity &created : reply.Entities) {
		if (created.Oid == 0)
			continue;
		for (Entity &stored : entity_list)
			if (stored.Oid == created.Oid && static_cast<uint32_t>(stored.EntityId) == 0)
				stored.EntityId = static_cast<uint32_t>(created.EntityId);
	}
	if (wrapper)
		wrapper->on_reply(request_id, reply);
}

// ---------------------------------------------------------------------------
// Item-script results

ResultCode DataManager::sync_with_response(const message::ScriptResponse &response) {
	for (const Entity &created : response.EntitiesCreated)
		entity_list.push_back(created);
	for (int32_t deleted : response.EntitiesDeleted)
		remove_entity(deleted);
	for (const Attribute &update : response.EntityAttrUpdated) {
		auto stored = find_entity(update.Oid);
		if (stored == entity_list.end())
			continue;
		for (EntityAttribute &attribute : stored->attribute_list) {
			if (attribute.Key == update.Key) {
				attribute.Value = update.Value;
				break;
			}
		}
	}
	for (const Attribute &created : response.ProfileAttrCreated)
		current_profile.attributes[created.Key] = created.Value;
	for (const Attribute &updated : response.ProfileAttrUpdated)
		current_profile.attributes[updated.Key] = updated.Value;
	for (const Attribute &deleted : response.ProfileAttrDeleted)
		current_profile.attributes.erase(deleted.Key);
	return RES_OK;
}

} // namespace impl
} // namespace larkspur
