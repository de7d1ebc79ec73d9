// Fuzz entry point: arbitrary bytes as a reply body, fed to parse_message of
// every message class and to the record readers. A reply that reads must also
// write out; where writing and reading agree the text must be stable under a
// second round; and whatever a message took from the library allocator must
// be back when it is gone; the string-map reader must agree with plain
// member-by-member insertion. Any other exception, or a leak, aborts.
#include "larkspur/message/connection.h"
#include "larkspur/message/data.h"
#include "larkspur/message/login.h"
#include "larkspur/model.h"
#include "larkspur/tests/support/tracking_allocator.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

larkspur_test::TrackingAllocator g_allocator;

bool set_up() {
	// Environment 7 fills no URL; the transport is made but never used.
	larkspur::initialize(7, &g_allocator, nullptr);
	// Registered after the allocator was made, so it runs before the allocator
	// releases what is left: the transport goes down with its curl handles.
	atexit(larkspur::shutdown);
	return true;
}

void fail(const char *what) {
	fprintf(stderr, "fuzz_messages: %s\n", what);
	abort();
}

template <class M> bool parse(M &message, const char *text) {
	try {
		message.parse_message(text);
		return true;
	} catch (const larkspur::LarkspurCustomException &) {
		return false;
	}
}

template <class M> larkspur::string written(const M &message) {
	larkspur::string out;
	message.serialize_message(out);
	return out;
}

template <class M> void read_then_write(const char *text) {
	M message;
	if (parse(message, text))
		written(message);
}

// For the classes whose writer produces what their reader takes.
template <class M> void round_trip(const char *text) {
	M first;
	if (!parse(first, text))
		return;
	larkspur::string once = written(first);
	M second;
	if (!parse(second, once.c_str()))
		fail("a written message does not read back");
	if (written(second) != once)
		fail("a written message changes when read and written again");
}

// read_string_members puts the members in key order itself; it must fill the
// map exactly as member-by-member insertion would, the later of two equal
// names replacing the earlier, into an empty map and into a filled one.
void check_string_members(const larkspur::JsonValue &object) {
	if (!object.IsObject())
		return;
	for (bool prefilled : {false, true}) {
		std::map<std::string, std::string> expected;
		larkspur::AttributeMap entries;
		if (prefilled) {
			entries["a"] = "before";
			expected["a"] = "before";
		}
		for (larkspur::JsonValue::ConstMemberIterator it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
			if (it->value.IsString())
				expected[it->name.GetString()] = it->value.GetString();
		}
		larkspur::read_string_members(entries, object);
		std::map<std::string, std::string> got;
		for (const auto &entry : entries)
			got[std::string(entry.first.data(), entry.first.size())] =
			    std::string(entry.second.data(), entry.second.size());
		if (got != expected)
			fail("read_string_members differs from member-by-member insertion");
	}
}

template <class Record>
void read_record(void (*reader)(Record &, const larkspur::JsonValue &), const larkspur::JsonValue &value) {
	Record record;
	try {
		reader(record, value);
	} catch (const larkspur::LarkspurCustomException &) {
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static bool ready = set_up();
	(void)ready;
	const size_t live_before = g_allocator.live_blocks;
	{
		// parse_message takes a zero-terminated text; bytes after a NUL are
		// never seen, exactly as with a real reply.
		std::string text(reinterpret_cast<const char *>(data), size);
		const char *body = text.c_str();
		using namespace larkspur::message;

		read_then_write<HeartbeatResponse>(body);
		read_then_write<ConnectResponse>(body);
		read_then_write<AuthenticateResponse>(body);
		read_then_write<UserinfoResponse>(body);
		read_then_write<ProfileCreatedResponse>(body);
		read_then_write<GetProfilesResponse>(body);
		read_then_write<SetProfileResponse>(body);
		read_then_write<CommitResponse>(body);
		read_then_write<CommitDataRequest>(body);
		read_then_write<ScriptResponse>(body);
		round_trip<UserInfoRequest>(body);
		round_trip<ProfileTemplateRequest>(body);
		round_trip<ScriptRequest>(body);
		round_trip<GetEntitiesResponse>(body);

		larkspur::JsonScratch scratch;
		if (scratch.parse(body)) {
			read_record(larkspur::read_profile, scratch.document);
			read_record(larkspur::read_entity, scratch.document);
			read_record(larkspur::read_attribute, scratch.document);
			check_string_members(scratch.document);
			const larkspur::JsonValue *members = larkspur::json_object_member(scratch.document, "Data");
			if (members) {
				check_string_members(*members);
				if (const larkspur::JsonValue *params = larkspur::json_object_member(*members, "Params"))
					check_string_members(*params);
			}
		}
	}
	if (g_allocator.live_blocks != live_before)
		fail("blocks of the library allocator were not given back");
	if (g_allocator.bad_frees != 0)
		fail("a block was given back twice or never came from the library allocator");
	return 0;
}
