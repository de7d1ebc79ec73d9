// The data manager's handle and its local operations: the entity store, the
// current profile and the pending transaction they record into. Everything
// here works on local memory only; load, commit and script results are in
// data_manager_sync.cpp.
#include "larkspur/src/data_manager_impl.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace larkspur {
namespace impl {
namespace {

// The 32 bits of an EntityId the library uses.
bool has_id(const Entity &entity, int32_t entity_id) {
	// Both sides go through uint32_t so that an id above the int32_t range still matches:
	// 3000000000 passed on as int32_t arrives as -1294967296 and casts back to 3000000000. The
	// upper bits of the stored EntityId take no part.
	return static_cast<uint32_t>(entity.EntityId) == static_cast<uint32_t>(entity_id);
}

bool same_text(const larkspur::string &text, const char *other) { return text == (other ? other : ""); }

const char *text_or_empty(const char *text) { return text ? text : ""; }

// Entity attribute changes of an entity that leaves the store go with it.
void drop_attribute_changes(larkspur::vector<Attribute> &changes, int32_t entity_id) {
	// Oid can be compared with the entity id because set_entity_attribute puts that id there;
	// changes of other entities stay pending in their order.
	changes.erase(std::remove_if(changes.begin(), changes.end(),
	                             [entity_id](const Attribute &change) { return change.Oid == entity_id; }),
	              changes.end());
}

// EntityId is not copied: the callers matched the two entities on its low 32 bits, and the stored
// one keeps its own. A field added to Entity must be added here too, or update_entity and
// replace_entity leave it stale.
void copy_contents(Entity &target, const Entity &source) {
	target.Type = source.Type;
	target.Name = source.Name;
	target.Data = source.Data;
	target.attribute_list = source.attribute_list;
	target.Oid = source.Oid;
}

// The ids depend on the kind of change: an entity attribute has the entity id in Oid and 0 in Iid,
// a profile attribute has 0 in Oid and a fresh local key in Iid. A null key or value becomes empty
// text.
Attribute make_change(int32_t oid, int32_t iid, const char *key, const char *value) {
	Attribute change;
	change.Oid = oid;
	change.Iid = iid;
	change.Id = 0;
	change.Key = text_or_empty(key);
	change.Value = text_or_empty(value);
	return change;
}

} // namespace

DataManager::~DataManager() {
	// The table holds plain pointers, so clearing it alone would leak the wrappers.
	for (auto &entry : requests)
		destroy_object(entry.second);
	requests.clear();
}

larkspur::vector<Entity>::iterator DataManager::find_entity(int32_t entity_id) {
	return std::find_if(entity_list.begin(), entity_list.end(),
	                    [entity_id](const Entity &entity) { return has_id(entity, entity_id); });
}

// Stores a copy under a new local key and records the same copy for the next commit. The key is
// also written into the caller's entity; on_commit_reply uses it to find the stored entity that
// takes the server's id.
ResultCode DataManager::add_entity(Entity &entity) {
	// The record goes in first and leaves again should the store's copy fail
	// for memory: an entity stored but never recorded would not reach the
	// server.
	entity.Oid = next_local_key;
	pending.Created.push_back(entity);
	try {
		entity_list.push_back(entity);
	} catch (...) {
		pending.Created.pop_back();
		throw;
	}
	// Moves on only once both copies are in, so a failed add uses up no key.
	// write_profile_attribute draws on the same counter: in a new manager an added entity gets 10,
	// a profile write after it 11 and the next entity 12.
	++next_local_key;
	return RES_OK;
}

ResultCode DataManager::update_entity(const Entity &entity) {
	auto stored = find_entity(static_cast<int32_t>(entity.EntityId));
	if (stored == entity_list.end())
		return RES_NO_SUCH_ENTITY;
	// The record goes in first: should it fail for memory, the store is as it was.
	pending.Updated.push_back(entity);
	copy_contents(*stored, entity);
	return RES_OK;
}

// The id is recorded whether or not the store holds it, so the next commit also carries the
// deletion of an entity that was never loaded.
ResultCode DataManager::destroy_entity(int32_t entity_id) {
	pending.Deleted.push_back(entity_id);
	remove_entity(entity_id);
	return RES_OK;
}

ResultCode DataManager::set_entity_attribute(const char *key, const char *value, int32_t entity_id) {
	auto stored = find_entity(entity_id);
	if (stored == entity_list.end())
		return RES_INVALID_ENTITY_ID;
	key = text_or_empty(key);
	value = text_or_empty(value);
	// The reader keeps a key that appears twice: the value is unchanged only
	// when every attribute of that key holds it already.
	bool matched = false;
	bool differs = false;
	// With two attributes of one key holding 1 and 2, setting 2 finds a difference in the first,
	// so one change is recorded and both end up as 2; setting 2 again returns RES_NO_CHANGE.
	for (const EntityAttribute &attribute : stored->attribute_list) {
		if (same_text(attribute.Key, key)) {
			matched = true;
			differs = differs || !same_text(attribute.Value, value);
		}
	}
	if (matched && !differs)
		return RES_NO_CHANGE;
	if (!matched) {
		// Made before the record, which leaves again should the store refuse
		// it for memory.
		EntityAttribute attribute;
		attribute.Key = key;
		attribute.Value = value;
		pending.EntityAttrs.push_back(make_change(entity_id, 0, key, value));
		try {
			stored->attribute_list.push_back(std::move(attribute));
		} catch (...) {
			pending.EntityAttrs.pop_back();
			throw;
		}
	} else {
		pending.EntityAttrs.push_back(make_change(entity_id, 0, key, value));
		for (EntityAttribute &attribute : stored->attribute_list)
			if (same_text(attribute.Key, key))
				attribute.Value = value;
	}
	return RES_OK;
}

ResultCode DataManager::remove_entity_attribute(const char *key, int32_t entity_id) {
	auto stored = find_entity(entity_id);
	if (stored == entity_list.end())
		return RES_INVALID_ENTITY_ID;
	key = text_or_empty(key);
	larkspur::vector<EntityAttribute> &list = stored->attribute_list;
	auto attribute = std::find_if(list.begin(), list.end(),
	                              [key](const EntityAttribute &candidate) { return same_text(candidate.Key, key); });
	if (attribute == list.end())
		return RES_INVALID_ATTRIBUTE;
	list.erase(attribute);
	return RES_OK;
}

ResultCode DataManager::write_profile_attribute(const char *key, const char *value) {
	larkspur::string name(text_or_empty(key));
	AttributeMap &attributes = current_profile.attributes;
	auto existing = attributes.find(name);
	// An absent key gets past this check even with an empty value, so the entry is still created
	// and recorded.
	if (existing != attributes.end() && same_text(existing->second, value))
		return RES_NO_CHANGE;
	// The value is made first and the record leaves again should the profile
	// refuse its entry for memory.
	larkspur::string text(text_or_empty(value));
	pending.ProfileAttrsSet.push_back(make_change(0, next_local_key, key, value));
	try {
		// Only operator[] can fail here, when it has to create the entry; swap allocates nothing,
		// so once the entry exists the write is complete.
		attributes[name].swap(text);
	} catch (...) {
		pending.ProfileAttrsSet.pop_back();
		throw;
	}
	++next_local_key;
	return RES_OK;
}

// Null means the key is absent, while an empty value gives an empty string. The pointer leads into
// the profile's own string, so it must not be kept past a write or removal of that attribute.
const char *DataManager::read_profile_attribute(const char *key) const {
	auto found = current_profile.attributes.find(larkspur::string(text_or_empty(key)));
	return found == current_profile.attributes.end() ? nullptr : found->second.c_str();
}

ResultCode DataManager::remove_profile_attribute(const char *key) {
	auto found = current_profile.attributes.find(larkspur::string(text_or_empty(key)));
	if (found == current_profile.attributes.end())
		return RES_INVALID_ATTRIBUTE;
	// The key is copied while the map entry still exists, because erase destroys found->first.
	// Should the copy fail for memory, the profile still has the attribute.
	pending.ProfileAttrsRemoved.push_back(found->first);
	current_profile.attributes.erase(found);
	return RES_OK;
}

// commit refuses to send when this is false and clears the same lists after sending. A new list in
// the pending transaction must be added in both places and in CommitDataRequest::serialize.
bool DataManager::has_pending_data() const {
	return !pending.Created.empty() || !pending.Updated.empty() || !pending.Deleted.empty() ||
	       !pending.EntityAttrs.empty() || !pending.ProfileAttrsSet.empty() || !pending.ProfileAttrsRemoved.empty();
}

void DataManager::insert_entity(const Entity &entity) { entity_list.push_back(entity); }

// Takes out the first entity with the id without recording a deletion, as sync_with_response needs
// for entities a script result reports as deleted. An unknown id changes nothing, pending changes
// included.
void DataManager::remove_entity(int32_t entity_id) {
	auto stored = find_entity(entity_id);
	if (stored == entity_list.end())
		return;
	drop_attribute_changes(pending.EntityAttrs, entity_id);
	entity_list.erase(stored);
}

// Unlike update_entity, this overwrites every stored entity with the id and records nothing.
void DataManager::replace_entity(const Entity &entity) {
	for (Entity &stored : entity_list)
		if (has_id(stored, static_cast<int32_t>(entity.EntityId)))
			copy_contents(stored, entity);
}

DataManager *create_data_manager() {
	void *memory = allocate(sizeof(DataManager));
	return memory ? new (memory) DataManager() : nullptr;
}

void destroy_data_manager(DataManager *data_manager) { destroy_object(data_manager); }

} // namespace impl

// ---------------------------------------------------------------------------
// The handle: forwards to the implementation; without one, every operation
// answers RES_UNKNOWN_ERR or an empty value.

namespace {
const larkspur::vector<Entity> &no_entities() {
	static const larkspur::vector<Entity> empty;
	return empty;
}
} // namespace

DataManager::DataManager() : m_impl(impl::create_data_manager()) { set_data_manager(this); }

DataManager::~DataManager() {
	impl::destroy_data_manager(m_impl);
	m_impl = nullptr;
	// A handle made later may have taken over as the current one; it must stay registered when
	// this one goes.
	if (get_data_manager() == this)
		set_data_manager(nullptr);
}

ResultCode DataManager::add_entity(Entity &entity, int32_t) {
	return m_impl ? m_impl->add_entity(entity) : RES_UNKNOWN_ERR;
}
ResultCode DataManager::update_entity(const Entity &entity) {
	return m_impl ? m_impl->update_entity(entity) : RES_UNKNOWN_ERR;
}
ResultCode DataManager::destroy_entity(int32_t entity_id) {
	return m_impl ? m_impl->destroy_entity(entity_id) : RES_UNKNOWN_ERR;
}
ResultCode DataManager::set_entity_attribute(const char *key, const char *value, int32_t entity_id) {
	return m_impl ? m_impl->set_entity_attribute(key, value, entity_id) : RES_UNKNOWN_ERR;
}
ResultCode DataManager::remove_entity_attribute(const char *key, int32_t entity_id) {
	return m_impl ? m_impl->remove_entity_attribute(key, entity_id) : RES_UNKNOWN_ERR;
}
ResultCode DataManager::write_profile_attribute(const char *key, const char *value, int32_t) {
	return m_impl ? m_impl->write_profile_attribute(key, value) : RES_UNKNOWN_ERR;
}
const char *DataManager::read_profile_attribute(const char *key, int32_t) {
	return m_impl ? m_impl->read_profile_attribute(key) : nullptr;
}
ResultCode DataManager::remove_profile_attribute(const char *key, int32_t) {
	return m_impl ? m_impl->remove_profile_attribute(key) : RES_UNKNOWN_ERR;
}
bool DataManager::has_pending_data() const { return m_impl && m_impl->has_pending_data(); }
// This is the live profile: changes made through the pointer are not recorded, so commit does not
// send them.
Profile *DataManager::profile() { return m_impl ? &m_impl->current_profile : nullptr; }
int32_t DataManager::profile_id() const { return m_impl ? m_impl->current_profile.ProfileId : 0; }
larkspur::string DataManager::profile_name() const {
	return m_impl ? m_impl->current_profile.Name : larkspur::string();
}
// The reference is to the live store, so adding or removing entities, or a load reply, can
// invalidate iterators taken from it.
const larkspur::vector<Entity> &DataManager::entities() const { return m_impl ? m_impl->entity_list : no_entities(); }
void DataManager::insert_entity(const Entity &entity) {
	if (m_impl)
		m_impl->insert_entity(entity);
}
void DataManager::remove_entity(int32_t entity_id) {
	if (m_impl)
		m_impl->remove_entity(entity_id);
}
void DataManager::replace_entity(const Entity &entity) {
	if (m_impl)
		m_impl->replace_entity(entity);
}
int32_t DataManager::load_entities(void *context, LoadEntitiesCallback callback, int32_t) {
	return m_impl ? m_impl->load_entities(context, callback) : -1;
}
// transaction_id is written only when the transport accepted the request; on a failure result it
// keeps the caller's value.
ResultCode DataManager::commit(void *context, CommitCallback callback, int32_t *transaction_id) {
	return m_impl ? m_impl->commit(context, callback, transaction_id) : RES_UNKNOWN_ERR;
}
ResultCode DataManager::sync_with_response(const message::ScriptResponse &response) {
	return m_impl ? m_impl->sync_with_response(response) : RES_UNKNOWN_ERR;
}

} // namespace larkspur
