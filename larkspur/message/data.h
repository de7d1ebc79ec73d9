// The messages of the data and item services: the entity list reply, the
// pending transaction and its commit reply, and an item-server script's
// request and reply. The data manager keeps its pending transaction as a
// CommitDataRequest; the game manager sends ScriptRequest and reads
// ScriptResponse.
//
// Readers treat a member of another JSON type as absent and skip a deleted id
// or a parameter value of another type; a list element that is not an object
// reads as one without members, so its record reader refuses it. They fail
// only with the texts listed per class and those of the record readers,
// leaving the lists filled up to the failure.
#pragma once

#include "larkspur/message/base.h"
#include "larkspur/model.h"

namespace larkspur {
namespace message {

typedef larkspur::map<larkspur::string, larkspur::string> ParamMap;

struct GetEntitiesResponse : Base {
	larkspur::vector<Entity> Entities;

	GetEntitiesResponse() : Base(TYPE_GET_ENTITIES_RESPONSE) {}
	/// "Entities" at the top level, from each entity's attribute map.
	void serialize(JsonDocument &document) const override;
	/// Reads the top-level "Entities"; an entity the reader refuses stops it.
	void deserialize(const JsonDocument &document) override;
};

// The pending transaction, sent as the commit body.
struct CommitDataRequest : Base {
	larkspur::vector<Entity> Created;
	larkspur::vector<Entity> Updated;
	larkspur::vector<int32_t> Deleted; // entity ids, written as unsigned 32 bits
	larkspur::vector<Attribute> EntityAttrs;
	larkspur::vector<Attribute> ProfileAttrsSet;
	larkspur::vector<larkspur::string> ProfileAttrsRemoved; // keys

	CommitDataRequest() : Base(TYPE_COMMIT_DATA_REQUEST) {}
	/// Always writes all six arrays, empty ones as [].
	void serialize(JsonDocument &document) const override;
	void deserialize(const JsonDocument &) override {}
};

struct CommitResponse : Base {
	larkspur::vector<Entity> Entities; // created on the server, as it returns them

	CommitResponse() : Base(TYPE_COMMIT_RESPONSE) {}
	/// "Entities" at the top level (not the form the reader takes).
	void serialize(JsonDocument &document) const override;
	/// Reads "Created"."Entities"; throws "Malformed json" when that is not an
	/// array.
	void deserialize(const JsonDocument &document) override;
};

struct ScriptRequest : Base {
	ParamMap Params;
	larkspur::string Script;

	ScriptRequest() : Base(TYPE_SCRIPT_REQUEST) {}
	/// "Params" as [{"Key","Value"}...] in key order, then "Script".
	void serialize(JsonDocument &document) const override;
	/// Takes "Params" as an object of {"Key","Value"} objects, or as the array
	/// the writer produces; reports no failure of its own.
	void deserialize(const JsonDocument &document) override;
};

struct ScriptResponse : Base {
	larkspur::vector<Entity> EntitiesCreated;
	larkspur::vector<int32_t> EntitiesDeleted;
	larkspur::vector<Attribute> Attributes; // no wire member fills it
	larkspur::vector<Attribute> EntityAttrUpdated;
	larkspur::vector<Attribute> ProfileAttrUpdated;
	larkspur::vector<Attribute> ProfileAttrCreated;
	larkspur::vector<Attribute> ProfileAttrDeleted;
	ParamMap Params;

	ScriptResponse() : Base(TYPE_SCRIPT_RESPONSE) {}
	void serialize(JsonDocument &) const override {}
	/// Throws when "Data" is missing or one of the checked lists is not an
	/// array; the lists read before the failure stay filled.
	void deserialize(const JsonDocument &document) override;
};

} // namespace message
} // namespace larkspur
