// Commits and loads: the data manager's traffic, with the outcome of each
// commit recorded by transaction id until a script has seen it once.
#include "larkspur_plugin/backend.h"

namespace larkspur {

using namespace larkspur_plugin;
namespace btree = plugin_foundation::btree_map;

namespace {

// The context is the Backend that commit passed as this, so the Backend has to outlive the commits
// it has started.
void commit_callback(void *context, int32_t transaction_id, int32_t code, const char *message) {
	static_cast<Backend *>(context)->on_commit(uint32_t(transaction_id), code, message);
}

void load_callback(void *context, int32_t transaction_id, const larkspur::vector<Entity> *entities, int32_t code,
                   const char *message) {
	static_cast<Backend *>(context)->on_entities_loaded(uint32_t(transaction_id), entities, code, message);
}

void log_info_with_id(const char *prefix, uint32_t id) {
	plugin_foundation::DynamicString line(plugin_state().allocator, prefix);
	line.append_uint(id);
	plugin_state().log_info(LOG_SYSTEM_PLUGIN, line.c_str());
}

// Every access by id is insert-or-find; a record that cannot be made (no
// memory) is simply not kept.
void record(plugin_foundation::BTreeMap<uint32_t, int32_t, 20> &commits, uint32_t id, CommitState state) {
	// An existing entry is overwritten and a new one briefly holds COMMIT_WAITING, so after this
	// call the id has the given state whatever it had before.
	if (int32_t *entry = btree::insert_or_find(commits, id, int32_t(COMMIT_WAITING)))
		*entry = state;
}

} // namespace

ResultCode Backend::commit(uint32_t *transaction_id) {
	DataManager *data = data_manager();
	// The id goes in with the caller's value and comes back through the pointer. It is copied to
	// the caller only on RES_OK, so the other outcomes leave *transaction_id as it was.
	int32_t id = int32_t(*transaction_id);
	ResultCode result = data ? data->commit(this, commit_callback, &id) : RES_COMM_ERROR;
	if (result == RES_OK) {
		*transaction_id = uint32_t(id);
		log_info_with_id("Commit transation id: ", *transaction_id);
		// record overwrites, so an outcome that on_commit had stored before this line would go
		// back to waiting.
		record(commits, *transaction_id, COMMIT_WAITING);
	} else if (result == RES_NO_PENDING_DATA) {
		plugin_state().log_info(LOG_SYSTEM_PLUGIN, "Commit without changes");
		// Nothing was sent, so the success is recorded here under the id the caller passed in.
		// Backend.commit passes 0, and a later query for 0 then answers COMMIT_SUCCESS once.
		record(commits, *transaction_id, COMMIT_SUCCESS);
	} else {
		plugin_foundation::DynamicString details(plugin_state().allocator, "Commit failed with: ");
		details.append_int(result);
		set_error(error, ERR_COMMIT, details.c_str());
	}
	return result;
}

void Backend::on_commit(uint32_t transaction_id, int32_t code, const char *message) {
	plugin_foundation::DynamicString line(plugin_state().allocator,
	                                      code == 0 ? "commit callback: " : "error commiting data: ");
	line.append(message);
	if (code == 0) {
		plugin_state().log_info(LOG_SYSTEM_PLUGIN, line.c_str());
		record(commits, transaction_id, COMMIT_SUCCESS);
	} else {
		plugin_state().log_error(LOG_SYSTEM_PLUGIN, line.c_str());
		record(commits, transaction_id, COMMIT_ERROR);
	}
}

CommitState Backend::query_commit(uint32_t transaction_id) {
	// An unknown id is inserted as waiting and answered so. The same happens to a settled id asked
	// for a second time, because its entry was erased by the first answer.
	int32_t *entry = btree::insert_or_find(commits, transaction_id, int32_t(COMMIT_WAITING));
	if (!entry)
		return COMMIT_WAITING;
	// The state is copied out first because entry points into the map that erase changes.
	CommitState state = CommitState(*entry);
	if (state != COMMIT_WAITING)
		btree::erase(commits, transaction_id);
	return state;
}

uint32_t Backend::load_entities() {
	DataManager *data = data_manager();
	// Without a data manager the -1 becomes 4294967295, which is logged and returned like an id.
	uint32_t id = uint32_t(data ? data->load_entities(this, load_callback, 0) : -1);
	log_info_with_id("loading entities transaction id: ", id);
	return id;
}

void Backend::on_entities_loaded(uint32_t, const larkspur::vector<Entity> *entities, int32_t code,
                                 const char *message) {
	// A failed load leaves entities_loaded as it was, so a flag set by an earlier load stays set.
	if (code != 0) {
		set_error(error, ERR_LOAD_ENTITIES, message);
		return;
	}
	entities_loaded = true;
	plugin_foundation::DynamicString line(plugin_state().allocator, "load entities callback: ");
	line.append(message)
	    .append("\n")
	    .append("Entities loaded: ")
	    .append_uint(entities ? uint32_t(entities->size()) : 0);
	plugin_state().log_info(LOG_SYSTEM_PLUGIN, line.c_str());
}

} // namespace larkspur
