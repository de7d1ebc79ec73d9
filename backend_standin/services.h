// What the three services' handlers share inside the stand-in: the JSON
// reply writers and body readers (json_helpers.cpp), the connection and
// store helpers (protocol.cpp) and each service's entry (auth_service.cpp,
// data_service.cpp, item_service.cpp). Every handler runs with the store's
// mutex held; protocol.cpp takes it and dispatches by service.
#pragma once

#include "backend_standin/protocol.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace backend_standin {
namespace detail {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Result codes the stand-in answers with; the client's own numbers.
enum : int {
	CODE_OK = 0,
	CODE_UNKNOWN = 1,
	CODE_INVALID_STATE = 2,
	CODE_INVALID_USER = 4,
	CODE_INVALID_TRANSACTION = 7,
	CODE_NO_SUCH_ENTITY = 11,
	CODE_PARSE_ERROR = 16,
	CODE_TITLE_DISABLED = 17,
};

constexpr const char *kConnectionHeader = "x-lk-connection-token";
constexpr const char *kAuthHeader = "x-lk-auth-token";

// ---------------------------------------------------------------------------
// JSON replies and bodies (json_helpers.cpp)

void put(JsonWriter &w, const std::string &s);
void put_result(JsonWriter &w, int code, const std::string &message);
// A reply {"Result":{..},"Data":{..}}: open_data_reply writes up to the
// opening of "Data", the caller its members, close_data_reply the rest and
// hands back the 200 reply.
void open_data_reply(JsonWriter &w, int code, const std::string &message);
WireReply close_data_reply(JsonWriter &w, rapidjson::StringBuffer &sb);
void put_profile(JsonWriter &w, const StoredProfile &p);
// oid < 0 leaves "Oid" out: loaded entities have no local key.
void put_entity(JsonWriter &w, const StoredEntity &e, int64_t oid);
void put_attribute(JsonWriter &w, int32_t oid, const std::string &key, const std::string &value);
WireReply reply(int status, rapidjson::StringBuffer &sb);
WireReply refuse(int status, int code, const std::string &message);
WireReply refuse_with_data(int code, const std::string &message);
WireReply ok_envelope();
// Parses a JSON body into `doc`; on failure fills `error` with the 400 reply.
bool parse_body(const WireRequest &req, rapidjson::Document &doc, WireReply *error);
const rapidjson::Value *member(const rapidjson::Value &v, const char *name);
std::string text_of(const rapidjson::Value &v);
// A pair {"Key","Value"}: Key a string, Value a string or absent (the empty
// value); false, leaving the outputs unspecified, otherwise.
bool read_key_value(const rapidjson::Value &v, std::string *key, std::string *value);

// ---------------------------------------------------------------------------
// Paths, connections and the store (protocol.cpp)

bool starts_with(const std::string &s, const char *prefix, std::string *rest);
// Decimal int32 with an optional minus sign, the whole text.
bool parse_int32(const std::string &s, int32_t *out);
bool parse_uint32(const std::string &s, uint32_t *out);
const std::string *header(const WireRequest &req, const char *name);
// The connection a request acts on, marked as used now; null with `refusal`
// filled when the request names none.
Connection *use_connection(Store &store, const WireRequest &req, WireReply *refusal);
// Whether the request carries the auth token of the connection's login.
bool holds_auth_token(const Connection &c, const WireRequest &req);
User *user_of(Store &store, const Connection &c);
StoredEntity make_entity(Store &store, const char *type, const char *name, const char *data);
StoredEntity *find_entity(StoredProfile &p, uint32_t id);
// Checks both tokens and the selected profile, the gate of the data and item
// services; null with `refusal` filled when the request may not go on.
StoredProfile *player_profile(Store &store, const WireRequest &req, WireReply *refusal);

// ---------------------------------------------------------------------------
// The services

WireReply handle_auth(Store &store, const WireRequest &req);
WireReply handle_data(Store &store, const WireRequest &req);
WireReply handle_item(Store &store, const WireRequest &req);
// A login path: its prefix, the player key of the credential after it and
// the refusal when that is empty.
struct LoginPath {
	const char *prefix;
	std::string (*account)(const std::string &credential);
	const char *refusal;
};
// The login path `path` starts with, `credential` set to the rest; null
// when it is none of the three.
const LoginPath *login_path(const std::string &path, std::string *credential);

} // namespace detail
} // namespace backend_standin
