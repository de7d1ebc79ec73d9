// The entity operations the Lua modules BackendItem and BackendStats call:
// lookups by 32-bit id, local creation with its size limits, and attribute
// and loadout changes with their warnings. Changes stay local until the next
// commit.
#include <string.h>

#include "larkspur_plugin/backend.h"

namespace larkspur {

using namespace larkspur_plugin;

namespace {

// Only the low 32 bits of the entity's id take part in the comparison, since that is all a script
// can pass.
bool matches(const Entity &entity, uint32_t id) { return uint32_t(entity.EntityId) == id; }

size_t text_length(const char *text) { return text ? strlen(text) : 0; }

// Lets null script texts reach string fields, comparisons and data manager calls as empty texts.
const char *text_or_empty(const char *text) { return text ? text : ""; }

void warn(plugin_foundation::DynamicString &line) { plugin_state().log_warning(LOG_SYSTEM_PLUGIN, line.c_str()); }

} // namespace

const larkspur::vector<Entity> &Backend::get_entities() {
	// The function returns a reference, so the empty list used without a data manager has to
	// outlive the call. Being static, it also lets callers loop without a null check.
	static const larkspur::vector<Entity> none;
	DataManager *data = data_manager();
	return data ? data->entities() : none;
}

// Copies the first matching entity field by field, with its id cut to 32 bits. When none matches,
// out keeps its old content and a warning is logged, so callers have to look at the result first.
ResultCode Backend::get_entity(uint32_t entity_id, Entity &out) {
	for (const Entity &entity : get_entities()) {
		if (!matches(entity, entity_id))
			continue;
		out.EntityId = uint32_t(entity.EntityId);
		out.Type = entity.Type;
		out.Name = entity.Name;
		out.Data = entity.Data;
		out.attribute_list = entity.attribute_list;
		out.Oid = entity.Oid;
		return RES_OK;
	}
	plugin_foundation::DynamicString line(plugin_state().allocator, "failed getting entity: ");
	line.append_uint(entity_id);
	warn(line);
	return RES_NO_SUCH_ENTITY;
}

// Answers 0 when the value was copied, 1 when the entity exists but lacks the key, and 2 when no
// entity has the id. out is written only for 0.
int Backend::get_traits(const char *key, uint32_t entity_id, char (&out)[TRAITS_BYTES]) {
	const larkspur::vector<Entity> &entities = get_entities();
	bool entity_found = false;
	for (const Entity &entity : entities) {
		if (!matches(entity, entity_id))
			continue;
		// The loop goes on after a match without the key, so another entity with the same 32-bit
		// id could still supply the value.
		entity_found = true;
		for (const EntityAttribute &attribute : entity.attribute_list) {
			if (attribute.Key != text_or_empty(key))
				continue;
			// One byte is kept for the terminator: a value of exactly TRAITS_BYTES characters
			// loses its last one, and one character fewer fits whole. The cut is silent, as the
			// answer is 0 either way.
			size_t n = attribute.Value.size() < TRAITS_BYTES - 1 ? attribute.Value.size() : TRAITS_BYTES - 1;
			memcpy(out, attribute.Value.data(), n);
			out[n] = '\0';
			return 0;
		}
	}
	return entity_found ? 1 : 2;
}

void Backend::award_item(const char *item_key) {
	DataManager *data = data_manager();
	if (!data)
		return;
	Entity entity;
	entity.Name = text_or_empty(item_key);
	entity.Type = "item";
	// The result is dropped, so a refused item leaves no trace here; create_entity is the variant
	// that reports it.
	data->add_entity(entity, 0);
}

ResultCode Backend::create_entity(const char *entity_name, const char *type, const char *data_text) {
	size_t name_length = text_length(entity_name), type_length = text_length(type),
	       data_length = text_length(data_text);
	// A field of exactly MAX_ENTITY_FIELD bytes passes, and one oversized field rejects the whole
	// entity. The check precedes the data manager lookup, so an oversized field answers
	// RES_PARSE_ERROR even without a manager.
	if (name_length > MAX_ENTITY_FIELD || type_length > MAX_ENTITY_FIELD || data_length > MAX_ENTITY_FIELD) {
		plugin_foundation::DynamicString line(plugin_state().allocator, "Can't create entity, field too large, name: ");
		line.append_uint(uint32_t(name_length)).append("type, ").append_uint(uint32_t(type_length));
		line.append("data, ").append_uint(uint32_t(data_length));
		warn(line);
		return RES_PARSE_ERROR;
	}
	DataManager *data = data_manager();
	if (!data)
		return RES_UNKNOWN_ERR;
	Entity entity;
	entity.Name = text_or_empty(entity_name);
	entity.Type = text_or_empty(type);
	entity.Data = text_or_empty(data_text);
	return data->add_entity(entity, 0);
}

ResultCode Backend::update_entity(const Entity &entity) {
	DataManager *data = data_manager();
	return data ? data->update_entity(entity) : RES_NO_SUCH_ENTITY;
}

ResultCode Backend::destroy_entity(uint32_t entity_id) {
	DataManager *data = data_manager();
	// Without a data manager there is nothing to destroy, which counts as success, whereas
	// update_entity answers RES_NO_SUCH_ENTITY in that case.
	return data ? data->destroy_entity(int32_t(entity_id)) : RES_OK;
}

ResultCode Backend::set_entity_attribute(const char *key, const char *value, uint32_t entity_id) {
	DataManager *data = data_manager();
	ResultCode result = data ? data->set_entity_attribute(text_or_empty(key), text_or_empty(value), int32_t(entity_id))
	                         : RES_INVALID_ENTITY_ID;
	// Only these two results are logged here; success and other failures go back to the caller
	// without a line.
	if (result != RES_INVALID_ENTITY_ID && result != RES_NO_CHANGE)
		return result;
	plugin_foundation::DynamicString line(plugin_state().allocator,
	                                      result == RES_NO_CHANGE ? "No change trying to set entity attribute field "
	                                                              : "Trying to set entity attribute field ");
	line.append(key).append(" to ").append(value).append(" for entity ").append_uint(entity_id).append("\n");
	if (result == RES_INVALID_ENTITY_ID)
		line.append("But entity does not exist.");
	warn(line);
	return result;
}

void Backend::set_loadout_item(const char *item, uint32_t entity_id, const char *slot) {
	DataManager *data = data_manager();
	// A loadout slot is stored as an ordinary attribute: the slot is the key and the item is the
	// value.
	ResultCode result = data ? data->set_entity_attribute(text_or_empty(slot), text_or_empty(item), int32_t(entity_id))
	                         : RES_INVALID_ENTITY_ID;
	if (result == RES_OK)
		return;
	// Equipping the same item again is only worth a warning and leaves the stored error alone.
	// Other failures, a missing data manager included, replace it below.
	if (result == RES_NO_CHANGE) {
		plugin_foundation::DynamicString line(plugin_state().allocator,
		                                      "Backend::set_loadout_item(): Trying to equip allready equipped item ");
		line.append(item).append(" in ").append(slot);
		warn(line);
		return;
	}
	plugin_foundation::DynamicString details(plugin_state().allocator, "Backend::set_loadout_item() error: ");
	details.append_int(result);
	set_error(error, ERR_UNKNOWN, details.c_str());
}

} // namespace larkspur
