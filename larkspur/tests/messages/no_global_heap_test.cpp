// Reading and writing every record and message takes no memory from the
// global heap: this binary replaces operator new and delete, counts the calls
// made while the messages work, and requires none. Everything must come
// through the library allocator and be back when the messages are gone.
#include "larkspur/message/data.h"
#include "larkspur/message/login.h"
#include "larkspur/tests/support/global_heap_counter.h"
#include "larkspur/tests/support/tracking_allocator.h"

#include <cstdio>

namespace {

// Runs message parsing and serialization while global heap calls are counted, then reports the
// result through the exit status. main sets up the library over a tracking allocator, notes its
// live blocks, and switches the counter on around exercise only. exercise sends sample bodies
// through read and filled messages through write, and its locals are gone when it returns, so the
// live count should then be back where it started. A library exception from a bad body is
// swallowed because failed reads are measured too.
template <class M> void read(const char *body) {
	M message;
	try {
		message.parse_message(body);
	} catch (const larkspur::LarkspurCustomException &) {
	}
}

// The output string is freed on return, before main counts the live blocks.
template <class M> void write(const M &message) {
	larkspur::string out;
	message.serialize_message(out);
}

// The second profile has a text as its id, which read_profile refuses, so the read is broken off
// with one complete profile already seen.
const char *const PROFILES = R"({"Result":{"Code":0,"Message":"m"},"Data":{"Profiles":[)"
                             R"({"ProfileId":1,"Name":"n","Data":"d","Attrs":[{"Key":"k","Value":"v"}]},)"
                             R"({"ProfileId":"bad"}]}})";
// The same pattern for entities: a complete one, then one without the required EntityId.
const char *const ENTITIES = R"({"Result":{"Code":0},"Entities":[{"EntityId":1,"Name":"n","Type":"item",)"
                             R"("Data":"d","Oid":10,"Attrs":[{"Key":"k","Value":"v"}]},{"Name":"no id"}]})";
const char *const SCRIPT = R"({"Result":{"Code":0},"Data":{"EntityAttrUpdated":[{"Key":"a","Value":"1","Oid":1}],)"
                           R"("EntitiesCreated":[{"EntityId":2}],"EntitiesDeleted":[3],)"
                           R"("ProfileAttrCreated":[{"Key":"b"}],"ProfileAttrUpdated":[{"Key":"c"}],)"
                           R"("ProfileAttrDeleted":[{"Key":"d"}],"Params":{"x":"y"}}})";

// Messages must stay local to this function; one that outlived it would count as blocks not given
// back.
void exercise() {
	using namespace larkspur::message;
	read<AuthenticateResponse>(R"({"Result":{"Code":0},"Data":{"Token":"t","UserId":5}})");
	read<UserInfoRequest>(R"({"Result":{"Code":0},"Data":{"Login":"l"}})");
	read<UserinfoResponse>(R"({"Result":{"Code":0}})");
	read<ProfileTemplateRequest>(R"({"Result":{"Code":0},"Data":{"Name":"n","Template":"t"}})");
	read<ProfileCreatedResponse>(PROFILES);
	read<GetProfilesResponse>(PROFILES);
	read<SetProfileResponse>(R"({"Result":{"Code":0},"Data":{"Profile":{"ProfileId":1,"Name":"n","Data":""}}})");
	read<GetEntitiesResponse>(ENTITIES);
	read<CommitResponse>(R"({"Result":{"Code":0},"Created":{"Entities":[{"EntityId":1,"Oid":10}]}})");
	read<ScriptRequest>(R"({"Result":{"Code":0},"Params":[{"Key":"a","Value":"1"}],"Script":"s"})");
	read<ScriptResponse>(SCRIPT);
	// An object stands where the body above has an array, and the next body is not JSON at all, so
	// malformed input is measured as well.
	read<ScriptResponse>(R"({"Result":{"Code":0},"Data":{"EntitiesDeleted":{}}})");
	read<GetEntitiesResponse>("not json");

	larkspur::Entity entity;
	// Long enough to need a block of its own, so copying the entity into the messages below has to
	// allocate.
	entity.Name = "a name longer than any small-string buffer";
	entity.attributes["key"] = "value";
	larkspur::Attribute change;
	change.Key = "key";
	change.Value = "value";

	CommitDataRequest commit;
	commit.Created.push_back(entity);
	commit.Updated.push_back(entity);
	commit.Deleted.push_back(-1);
	commit.EntityAttrs.push_back(change);
	commit.ProfileAttrsSet.push_back(change);
	commit.ProfileAttrsRemoved.push_back("key");
	write(commit);

	ScriptRequest script;
	script.Script = "s";
	script.Params["a"] = "1";
	write(script);

	UserInfoRequest user;
	user.Login = "l";
	write(user);
	ProfileTemplateRequest profile;
	profile.Template = "starting_equipment";
	write(profile);

	ProfileCreatedResponse created;
	created.Profiles.resize(2);
	created.Profiles[0].attributes["k"] = "v";
	write(created);
	GetEntitiesResponse entities;
	entities.Entities.push_back(entity);
	write(entities);
	CommitResponse committed;
	committed.Entities.push_back(entity);
	write(committed);
	AuthenticateResponse authenticated;
	write(authenticated);
}

} // namespace

int main() {
	larkspur_test::TrackingAllocator allocator;
	larkspur::initialize(7, &allocator, nullptr);
	// Taken after initialization so that blocks the library holds for itself are not blamed on the
	// messages.
	const size_t live_before = allocator.live_blocks;
	larkspur_test::watch_global_heap(true);
	exercise();
	// Switched off before any reporting, so that the output calls below cannot add to the count.
	larkspur_test::watch_global_heap(false);
	// Read before shutdown, to compare two moments at which the library is still up.
	const size_t live_after = allocator.live_blocks;
	larkspur::shutdown();

	int failures = 0;
	if (unsigned long heap_calls = larkspur_test::global_heap_calls()) {
		fprintf(stderr, "global operator new/delete called %lu times\n", heap_calls);
		++failures;
	}
	if (live_after != live_before) {
		// The difference is unsigned, so the cast makes a drop readable: 3 after 5 prints as -2.
		fprintf(stderr, "%ld library blocks not given back\n", static_cast<long>(live_after - live_before));
		++failures;
	}
	// This count and the one for bad frees are read after shutdown, so they also cover setting up
	// and closing the library.
	if (allocator.bad_alignments) {
		fprintf(stderr, "%zu requests not at alignment 4\n", allocator.bad_alignments);
		++failures;
	}
	if (allocator.bad_frees) {
		fprintf(stderr, "%zu foreign or repeated frees\n", allocator.bad_frees);
		++failures;
	}
	if (failures == 0)
		printf("messages took no global heap memory\n");
	return failures ? 1 : 0;
}
