// The item service: the server-side item scripts "open_chest" and
// "fail_with_code", run on the selected profile, answering with the change
// lists of a script reply.
#include "backend_standin/services.h"

#include <algorithm>
#include <cstdlib>

namespace backend_standin {
namespace detail {

namespace {

// Script parameters as the client writes them: an array of {"Key","Value"};
// the object form the message's own reader takes is accepted too.
bool read_script_params(const rapidjson::Document &doc, std::map<std::string, std::string> *params) {
	const rapidjson::Value *v = member(doc, "Params");
	if (!v)
		return true;
	if (!v->IsArray() && !v->IsObject())
		return false;
	std::string key, value;
	auto take = [&](const rapidjson::Value &entry) {
		if (!read_key_value(entry, &key, &value))
			return false;
		(*params)[key] = value;
		return true;
	};
	if (v->IsArray()) {
		for (const auto &entry : v->GetArray())
			if (!take(entry))
				return false;
	} else {
		for (const auto &m : v->GetObject())
			if (!take(m.value))
				return false;
	}
	return true;
}

std::string param(const std::map<std::string, std::string> &params, const char *key, const char *fallback) {
	auto it = params.find(key);
	return it == params.end() ? std::string(fallback) : it->second;
}

// open_chest: consumes the entity "chest" (an id, optional), creates "count"
// (1 to 8, default 1) items named "reward", bumps the "value" attribute of
// the entity "counter" (optional), counts "chests_opened" in the profile and
// removes the profile attribute "chest_key" when present.
WireReply script_open_chest(Store &store, StoredProfile &p, const std::map<std::string, std::string> &params) {
	uint32_t chest = 0;
	uint32_t counter = 0;
	int32_t count = 1;
	if (params.count("chest") && !parse_uint32(params.at("chest"), &chest))
		return refuse_with_data(CODE_INVALID_TRANSACTION, "chest is not an entity id");
	if (params.count("counter") && !parse_uint32(params.at("counter"), &counter))
		return refuse_with_data(CODE_INVALID_TRANSACTION, "counter is not an entity id");
	if (params.count("count") && (!parse_int32(params.at("count"), &count) || count < 1 || count > 8))
		return refuse_with_data(CODE_INVALID_TRANSACTION, "count must be 1 to 8");
	if (chest != 0 && !find_entity(p, chest))
		return refuse_with_data(CODE_NO_SUCH_ENTITY, "No such entity: " + std::to_string(chest));
	if (counter != 0 && (counter == chest || !find_entity(p, counter)))
		return refuse_with_data(CODE_NO_SUCH_ENTITY, "No such entity: " + std::to_string(counter));
	if (p.entities.size() - (chest ? 1 : 0) + static_cast<size_t>(count) > store.limits.entities_per_profile)
		return refuse_with_data(CODE_INVALID_TRANSACTION, "Entity limit of the profile reached");
	std::string reward = param(params, "reward", "chest_reward");
	if (reward.size() > store.limits.text)
		return refuse_with_data(CODE_INVALID_TRANSACTION, "reward too long");

	if (chest != 0)
		p.entities.erase(
		    std::find_if(p.entities.begin(), p.entities.end(), [&](const StoredEntity &s) { return s.id == chest; }));
	std::vector<StoredEntity> made;
	for (int32_t i = 0; i < count; ++i) {
		StoredEntity e = make_entity(store, "item", reward.c_str(), "");
		e.attrs["source"] = "open_chest";
		made.push_back(e);
		p.entities.push_back(e);
	}
	std::string counter_value;
	if (counter != 0) {
		StoredEntity *c = find_entity(p, counter);
		counter_value = std::to_string(std::atoll(c->attrs["value"].c_str()) + 1);
		c->attrs["value"] = counter_value;
	}
	const bool first_chest = p.attrs.count("chests_opened") == 0;
	std::string opened = std::to_string(first_chest ? 1 : std::atoll(p.attrs["chests_opened"].c_str()) + 1);
	p.attrs["chests_opened"] = opened;
	std::string old_key;
	const bool had_key = p.attrs.count("chest_key") != 0;
	if (had_key) {
		old_key = p.attrs["chest_key"];
		p.attrs.erase("chest_key");
	}

	rapidjson::StringBuffer sb;
	JsonWriter w(sb);
	open_data_reply(w, CODE_OK, "");
	w.Key("EntityAttrUpdated");
	w.StartArray();
	if (counter != 0)
		put_attribute(w, static_cast<int32_t>(counter), "value", counter_value);
	w.EndArray();
	w.Key("EntitiesCreated");
	w.StartArray();
	for (const auto &e : made)
		put_entity(w, e, -1);
	w.EndArray();
	w.Key("EntitiesDeleted");
	w.StartArray();
	if (chest != 0)
		w.Uint(chest);
	w.EndArray();
	w.Key("ProfileAttrCreated");
	w.StartArray();
	if (first_chest)
		put_attribute(w, 0, "chests_opened", opened);
	w.EndArray();
	w.Key("ProfileAttrUpdated");
	w.StartArray();
	if (!first_chest)
		put_attribute(w, 0, "chests_opened", opened);
	w.EndArray();
	w.Key("ProfileAttrDeleted");
	w.StartArray();
	if (had_key)
		put_attribute(w, 0, "chest_key", old_key);
	w.EndArray();
	w.Key("Params");
	w.StartObject();
	w.Key("script");
	w.String("open_chest");
	w.Key("created");
	put(w, std::to_string(count));
	w.EndObject();
	return close_data_reply(w, sb);
}

// fail_with_code: answers Result Code "code" (default 1; 0 counts as 1) with
// the Message "message" and changes nothing.
WireReply script_fail(const std::map<std::string, std::string> &params) {
	int32_t code = 1;
	if (!parse_int32(param(params, "code", "1"), &code) || code == 0)
		code = 1;
	return refuse_with_data(code, param(params, "message", "Script failed"));
}

} // namespace

WireReply handle_item(Store &store, const WireRequest &req) {
	std::string rest;
	if (!starts_with(req.path, "/run/", &rest))
		return refuse(404, CODE_UNKNOWN, "Unknown path");
	// cpp-httplib hands over the decoded path, so an escaped "/" in a script
	// name is back by now: the session id follows the last slash, and the
	// script name is everything before it.
	size_t slash = rest.rfind('/');
	int32_t session = 0;
	if (slash == std::string::npos || slash == 0 || !parse_int32(rest.substr(slash + 1), &session))
		return refuse(404, CODE_UNKNOWN, "Unknown path");
	if (req.method != "POST")
		return refuse(405, CODE_UNKNOWN, "Method not allowed");
	WireReply refusal;
	StoredProfile *p = player_profile(store, req, &refusal);
	if (!p)
		return refusal;
	rapidjson::Document doc;
	WireReply error;
	if (!parse_body(req, doc, &error))
		return error;
	std::map<std::string, std::string> params;
	if (!read_script_params(doc, &params))
		return refuse(400, CODE_PARSE_ERROR, "Malformed script parameters");
	std::string script = rest.substr(0, slash);
	if (script == "open_chest")
		return script_open_chest(store, *p, params);
	if (script == "fail_with_code")
		return script_fail(params);
	return refuse_with_data(CODE_UNKNOWN, "Unknown script: " + script);
}

} // namespace detail
} // namespace backend_standin
