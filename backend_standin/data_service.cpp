// The data service: loading the selected profile's entities and committing a
// transaction of entity and profile-attribute changes. A commit is applied
// to a copy of the profile, so a refused one changes nothing.
#include "backend_standin/services.h"

#include <algorithm>

namespace backend_standin {
namespace detail {

namespace {

// Answers load and commit requests: handle_data picks the profile and hands it to on_load or
// on_commit. A commit runs in a fixed order (creates, deletes, updates, entity attributes, profile
// attributes set, then removed), so later steps see what earlier ones did. The small readers turn
// one JSON member into a checked value. On failure they fill the shared CommitError and return
// false, which travels up to on_commit and becomes the refusal. Wrong JSON shapes give HTTP 400,
// while broken limits and unknown entities give HTTP 200 with an error code in the body.
struct CommitError {
	int status = 200;
	int code = CODE_OK;
	std::string message;
};

// Returns false so that a caller can record the error and leave in one statement. The status
// becomes the HTTP status; the code and message go into the JSON body.
bool fail(CommitError *e, int status, int code, std::string message) {
	e->status = status;
	e->code = code;
	e->message = std::move(message);
	return false;
}

bool check_text(const Limits &limits, const rapidjson::Value &obj, const char *name, std::string *out, CommitError *e) {
	const rapidjson::Value *v = member(obj, name);
	if (!v)
		return true;
	if (!v->IsString())
		return fail(e, 400, CODE_PARSE_ERROR, std::string("Malformed entity: ") + name + " is not a string");
	if (v->GetStringLength() > limits.text)
		return fail(e, 200, CODE_INVALID_TRANSACTION, std::string("Entity ") + name + " too long");
	*out = text_of(*v);
	return true;
}

// Reads an id as 32 raw bits: 4294967295 and -1 both give 0xFFFFFFFF. Fractions, strings and
// numbers outside both ranges are refused, with *out left untouched.
bool id_value(const rapidjson::Value &v, uint32_t *out) {
	if (v.IsUint()) {
		*out = v.GetUint();
		return true;
	}
	if (v.IsInt()) { // the client's signed ids, such as -1, mean the same 32 bits
		*out = static_cast<uint32_t>(v.GetInt());
		return true;
	}
	return false;
}

// An absent id reads as 0. Where the id refers to an entity, resolve_id then takes that 0 as one
// created in the same commit.
bool read_id(const rapidjson::Value &obj, const char *name, uint32_t *out, CommitError *e) {
	const rapidjson::Value *v = member(obj, name);
	if (!v) {
		*out = 0;
		return true;
	}
	if (id_value(*v, out))
		return true;
	return fail(e, 400, CODE_PARSE_ERROR, std::string("Malformed JSON: ") + name + " is not a 32-bit integer");
}

// Merges the Attrs array into *attrs: an existing key gets the new value, and of duplicate keys in
// one array the last wins. Entries written before a failure stay in the map, so the caller has to
// drop the profile copy when this returns false.
bool read_attrs(const Limits &limits, const rapidjson::Value &obj, std::map<std::string, std::string> *attrs,
                CommitError *e) {
	const rapidjson::Value *v = member(obj, "Attrs");
	if (!v)
		return true;
	if (!v->IsArray())
		return fail(e, 400, CODE_PARSE_ERROR, "Malformed entity: Attrs is not an array");
	for (const auto &a : v->GetArray()) {
		const rapidjson::Value *k = member(a, "Key");
		const rapidjson::Value *val = member(a, "Value");
		// member gives null for an element that is not an object, so this test covers that case
		// too. Value must be present here, while read_change takes a missing one as empty.
		if (!k || !k->IsString() || !val || !val->IsString())
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed entity attribute");
		if (k->GetStringLength() > limits.text || val->GetStringLength() > limits.text)
			return fail(e, 200, CODE_INVALID_TRANSACTION, "Entity attribute too long");
		(*attrs)[text_of(*k)] = text_of(*val);
	}
	// Counted after the merge, so overwriting a key costs nothing and duplicates count once.
	if (attrs->size() > limits.attrs_per_object)
		return fail(e, 200, CODE_INVALID_TRANSACTION, "Too many attributes");
	return true;
}

// An attribute change {"Key","Value"}: Key a non-empty string, Value a
// string or absent (the empty value).
bool read_change(const rapidjson::Value &obj, std::string *key, std::string *value) {
	return read_key_value(obj, key, value) && !key->empty();
}

// Returns the named array, or a shared empty one when the parent or the member is absent. Null
// means only that the member has another type, with *e already filled, so callers can loop over
// the result without testing for absence.
const rapidjson::Value *array_member(const rapidjson::Value *parent, const char *name, const char *where,
                                     CommitError *e) {
	static const rapidjson::Value empty(rapidjson::kArrayType);
	const rapidjson::Value *v = parent ? member(*parent, name) : nullptr;
	if (!v)
		return &empty;
	if (!v->IsArray()) {
		fail(e, 400, CODE_PARSE_ERROR, std::string("Malformed commit: ") + where + "." + name + " is not an array");
		return nullptr;
	}
	return v;
}

// Entities created by this commit, in order, with their local keys; id 0 in
// the same commit names the first of them still alive, as it does on the
// client until the reply assigns the server ids.
struct Created {
	uint32_t id;
	// Signed again, so an Oid of -1, read as 0xFFFFFFFF, turns back into -1; put_entity then
	// leaves Oid out of the reply.
	int32_t oid;
};

// Example: the creates gave ids 7 and 8, and a Delete element 0 removed 7; the next 0 then means
// 8. With none left alive the result is 0. Other ids pass through unchecked, so callers still have
// to look them up.
uint32_t resolve_id(const StoredProfile &p, const std::vector<Created> &created, uint32_t id) {
	if (id != 0)
		return id;
	for (const auto &c : created)
		for (const auto &e : p.entities)
			if (e.id == c.id)
				return c.id;
	return 0;
}

// Applies the whole transaction to `p` (a copy); false leaves the caller to
// drop the copy, so a refused commit changes nothing.
bool apply_commit(Store &store, StoredProfile &p, const rapidjson::Document &doc, std::vector<Created> *created,
                  std::vector<uint32_t> *ignored_deletes, CommitError *e) {
	const Limits &limits = store.limits;
	const rapidjson::Value *entities = member(doc, "Entities");
	const rapidjson::Value *profile_attrs = member(doc, "ProfileAttrs");
	if (entities && !entities->IsObject())
		return fail(e, 400, CODE_PARSE_ERROR, "Malformed commit: Entities is not an object");
	if (profile_attrs && !profile_attrs->IsObject())
		return fail(e, 400, CODE_PARSE_ERROR, "Malformed commit: ProfileAttrs is not an object");
	// The chain stops at the first member of the wrong type: later pointers become null without
	// another call, so *e keeps the first error and the single test of remove covers all six
	// arrays.
	const rapidjson::Value *create = array_member(entities, "Create", "Entities", e);
	const rapidjson::Value *del = create ? array_member(entities, "Delete", "Entities", e) : nullptr;
	const rapidjson::Value *update = del ? array_member(entities, "Update", "Entities", e) : nullptr;
	const rapidjson::Value *entity_attrs = update ? array_member(entities, "EntityAttrs", "Entities", e) : nullptr;
	const rapidjson::Value *set = entity_attrs ? array_member(profile_attrs, "Set", "ProfileAttrs", e) : nullptr;
	const rapidjson::Value *remove = set ? array_member(profile_attrs, "Delete", "ProfileAttrs", e) : nullptr;
	if (!remove)
		return false;

	for (const auto &obj : create->GetArray()) {
		if (!obj.IsObject())
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed commit: Create element is not an object");
		// The deletes have not run yet, so they make no room for creates of the same commit. With
		// a limit of 100 and 99 held, the first create passes and the second refuses the whole
		// commit.
		if (p.entities.size() >= limits.entities_per_profile)
			return fail(e, 200, CODE_INVALID_TRANSACTION, "Entity limit of the profile reached");
		StoredEntity ent = make_entity(store, "", "", "");
		uint32_t oid = 0;
		if (!check_text(limits, obj, "Type", &ent.type, e) || !check_text(limits, obj, "Name", &ent.name, e) ||
		    !check_text(limits, obj, "Data", &ent.data, e) || !read_id(obj, "Oid", &oid, e) ||
		    !read_attrs(limits, obj, &ent.attrs, e))
			return false;
		// Kept in order of creation, which resolve_id relies on to find the first one still alive.
		created->push_back(Created{ent.id, static_cast<int32_t>(oid)});
		p.entities.push_back(std::move(ent));
	}
	// Runs after the creates, so an element 0 can name an entity made just above. Each element is
	// resolved against what earlier deletions left: after two creates, the elements 0, 0 remove
	// both.
	for (const auto &v : del->GetArray()) {
		uint32_t id = 0;
		if (!id_value(v, &id))
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed commit: Delete element is not an integer");
		uint32_t target = resolve_id(p, *created, id);
		if (target == 0)
			continue; // a local entity destroyed before it was ever committed
		auto it =
		    std::find_if(p.entities.begin(), p.entities.end(), [&](const StoredEntity &s) { return s.id == target; });
		// The client queues a deletion for any id it is given, so an id this
		// profile does not hold is already gone: skipping it keeps the rest
		// of the transaction, and other players' entities are never found.
		if (it == p.entities.end()) {
			// Keeps at most 16 ids for the note in the reply, which bounds its length; further
			// unknown ids are skipped without mention.
			if (ignored_deletes->size() < 16)
				ignored_deletes->push_back(target);
			continue;
		}
		p.entities.erase(it);
	}
	for (const auto &obj : update->GetArray()) {
		if (!obj.IsObject())
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed commit: Update element is not an object");
		uint32_t id = 0;
		if (!read_id(obj, "EntityId", &id, e))
			return false;
		// An id deleted above is no longer found, so updating it refuses the commit, whereas
		// deleting it twice is only noted. The loop adds and removes no entities, so the pointer
		// stays valid while the fields are filled.
		StoredEntity *target = find_entity(p, resolve_id(p, *created, id));
		if (!target)
			return fail(e, 200, CODE_NO_SUCH_ENTITY, "No such entity: " + std::to_string(id));
		// The client sends the attribute map, which may be empty while the
		// entity has attributes: given keys are set, none are dropped.
		if (!check_text(limits, obj, "Type", &target->type, e) || !check_text(limits, obj, "Name", &target->name, e) ||
		    !check_text(limits, obj, "Data", &target->data, e) || !read_attrs(limits, obj, &target->attrs, e))
			return false;
	}
	std::string key, value;
	for (const auto &obj : entity_attrs->GetArray()) {
		uint32_t oid = 0;
		if (!read_change(obj, &key, &value))
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed entity attribute change");
		// Here Oid goes through resolve_id, unlike in a Create element where it is just the local
		// key: it is the id of a held entity, or 0 for the first live one of this commit.
		if (!read_id(obj, "Oid", &oid, e))
			return false;
		StoredEntity *target = find_entity(p, resolve_id(p, *created, oid));
		if (!target)
			return fail(e, 200, CODE_NO_SUCH_ENTITY, "No such entity: " + std::to_string(oid));
		if (key.size() > limits.text || value.size() > limits.text)
			return fail(e, 200, CODE_INVALID_TRANSACTION, "Entity attribute too long");
		target->attrs[key] = value;
		// Testing after the insert is enough because a refusal drops the copy. Rewriting an
		// existing key at the limit still passes, as the size does not grow.
		if (target->attrs.size() > limits.attrs_per_object)
			return fail(e, 200, CODE_INVALID_TRANSACTION, "Too many attributes");
	}
	for (const auto &obj : set->GetArray()) {
		if (!read_change(obj, &key, &value))
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed profile attribute");
		if (key.size() > limits.text || value.size() > limits.text)
			return fail(e, 200, CODE_INVALID_TRANSACTION, "Profile attribute too long");
		p.attrs[key] = value;
		if (p.attrs.size() > limits.attrs_per_object)
			return fail(e, 200, CODE_INVALID_TRANSACTION, "Too many profile attributes");
	}
	// Removal comes last, so a key both set and removed in one commit ends up absent. The set loop
	// has applied its limit by then, so removals make no room for it. Erasing an unknown key does
	// nothing.
	for (const auto &obj : remove->GetArray()) {
		const rapidjson::Value *k = member(obj, "Key");
		if (!k || !k->IsString())
			return fail(e, 400, CODE_PARSE_ERROR, "Malformed profile attribute removal");
		p.attrs.erase(text_of(*k));
	}
	return true;
}

WireReply on_commit(Store &store, const WireRequest &req, StoredProfile &profile) {
	rapidjson::Document doc;
	WireReply error;
	if (!parse_body(req, doc, &error))
		return error;
	StoredProfile copy = profile;
	std::vector<Created> created;
	std::vector<uint32_t> ignored;
	CommitError e;
	if (!apply_commit(store, copy, doc, &created, &ignored, &e))
		return refuse(e.status, e.code, e.message);
	// The only write to the stored profile; nothing after it refuses the commit. The copy is moved
	// from here, so the reply has to be built from profile.
	profile = std::move(copy);
	std::string note;
	// Gives for example "Deleted ids not held, ignored: 5, 9"; the result code stays CODE_OK.
	for (uint32_t id : ignored)
		note += (note.empty() ? "Deleted ids not held, ignored: " : ", ") + std::to_string(id);

	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	put_result(w, CODE_OK, note);
	w.Key("Created");
	w.StartObject();
	w.Key("Entities");
	w.StartArray();
	// An entity created and deleted in the same commit is not found any more and is left out of
	// the reply.
	for (const auto &c : created)
		if (const StoredEntity *ent = find_entity(profile, c.id))
			put_entity(w, *ent, c.oid);
	w.EndArray();
	w.EndObject();
	w.EndObject();
	return reply(200, sb);
}

WireReply on_load(StoredProfile &profile) {
	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	w.StartObject();
	put_result(w, CODE_OK, "");
	w.Key("Entities");
	w.StartArray();
	// The -1 makes put_entity omit Oid, since no local key is known for a loaded entity.
	for (const auto &e : profile.entities)
		put_entity(w, e, -1);
	w.EndArray();
	w.EndObject();
	return reply(200, sb);
}

} // namespace

// Path and method are tested before the profile is looked up, so an unknown path gives 404 and a
// wrong method 405 whatever the session.
WireReply handle_data(Store &store, const WireRequest &req) {
	const bool load = req.path == "/data/entities";
	const bool commit = req.path == "/data/transaction/commit";
	if (!load && !commit)
		return refuse(404, CODE_UNKNOWN, "Unknown path");
	if ((load && req.method != "GET") || (commit && req.method != "POST"))
		return refuse(405, CODE_UNKNOWN, "Method not allowed");
	WireReply refusal;
	StoredProfile *p = player_profile(store, req, &refusal);
	if (!p)
		return refusal;
	return load ? on_load(*p) : on_commit(store, req, *p);
}

} // namespace detail
} // namespace backend_standin
