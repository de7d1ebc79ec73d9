// Loads and commits through the recording transport: what goes out, where and
// with which body; how each reply reaches the store and its own callback; the
// failures (refused starts, failed transfers, unreadable bodies); and the
// intake of item-script results.
#include "larkspur/tests/messages/support.h"
#include "larkspur/tests/support/manager_fixture.h"

#include <rapidjson/document.h>

#include <string>
#include <vector>

using larkspur::Entity;

namespace {

// One record per callback call, kept so a test can check both how often a callback ran and what it
// was given. The message is copied into a std::string, and a null message is stored as "(null)" so
// it can be told from an empty one.
struct Outcome {
	int32_t transaction;
	int32_t code;
	std::string message;
	std::vector<std::string> names;  // loads: the entities handed over
	std::vector<uint64_t> store_ids; // commits: the store's ids when the callback ran
};

class DataManagerTrafficTest : public larkspur_test::ManagerTest {
  protected:
	std::vector<Outcome> commits;
	std::vector<Outcome> loads;

	// The callbacks are static because the data manager takes a plain function and a context
	// pointer. The fixture passes itself as the context, and the cast below relies on that.
	static void on_commit(void *context, int32_t transaction, int32_t code, const char *message) {
		auto *self = static_cast<DataManagerTrafficTest *>(context);
		Outcome o{transaction, code, message ? message : "(null)", {}, {}};
		// The ids are copied during the call. Reading the store after the reply would not show
		// whether the ids were written before or after the callback ran.
		for (const Entity &e : self->data->entities())
			o.store_ids.push_back(e.EntityId);
		self->commits.push_back(o);
	}
	static void on_load(void *context, int32_t transaction, const larkspur::vector<Entity> *entities, int32_t code,
	                    const char *message) {
		auto *self = static_cast<DataManagerTrafficTest *>(context);
		Outcome o{transaction, code, message ? message : "(null)", {}, {}};
		// The list is dereferenced whatever the code, so a failed load has to hand over an empty
		// list, not a null pointer.
		for (const Entity &e : *entities)
			o.names.push_back(e.Name.c_str());
		self->loads.push_back(o);
	}

	int32_t commit() {
		// -7 is a marker no request id here uses. Tests that expect no transaction start from the
		// same value and check that it is still there.
		int32_t transaction = -7;
		// EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
		// returns a value.
		EXPECT_EQ(larkspur::RES_OK, data->commit(this, on_commit, &transaction));
		return transaction;
	}
	std::string data_url(const char *path) const { return std::string(larkspur::get_data_url()) + path; }

	// The entities argument is pasted in as raw JSON, with several objects joined by commas. The
	// message is not escaped, so it must hold no quotes or backslashes.
	static std::string commit_reply(const std::string &entities, int code = 0, const char *message = "") {
		return "{\"Result\":{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + message +
		       "\"},\"Created\":{\"Entities\":[" + entities + "]}}";
	}
	static std::string load_reply(const std::string &entities, int code = 0) {
		return "{\"Result\":{\"Code\":" + std::to_string(code) + ",\"Message\":\"m\"},\"Entities\":[" + entities + "]}";
	}
	// An oid of 0 leaves the field out altogether, which gives a reply entity that cannot be
	// matched to a local one.
	static std::string entity_json(uint64_t id, const char *name, int oid = 0) {
		std::string s = "{\"EntityId\":" + std::to_string(id) + ",\"Name\":\"" + name + "\",\"Type\":\"item\"";
		if (oid)
			s += ",\"Oid\":" + std::to_string(oid);
		return s + "}";
	}
	// The entity goes in with id 0, as one the server has not numbered yet. The data manager gives
	// it an Oid from its own counter, starting at 10 in these tests, and a commit reply uses that
	// key to find it again.
	void add(const char *name) {
		Entity e = entity(0, name);
		data->add_entity(e, 0);
	}
};

// ---------------------------------------------------------------------------
// Commit

TEST_F(DataManagerTrafficTest, CommitWithNothingPendingSendsNothing) {
	int32_t transaction = -7;
	EXPECT_EQ(larkspur::RES_NO_PENDING_DATA, data->commit(this, on_commit, &transaction));
	EXPECT_EQ(-7, transaction);
	EXPECT_TRUE(recording.requests.empty());
}

TEST_F(DataManagerTrafficTest, CommitPostsThePendingTransactionAndEmptiesIt) {
	add("sword");
	data->set_entity_attribute("sharp", "yes", 0);
	data->write_profile_attribute("level", "2", 0);
	larkspur::string expected;
	// The expected body is taken before the commit, because the commit empties the pending
	// transaction and nothing would be left to serialise.
	impl->pending.serialize_message(expected);

	int32_t transaction = commit();
	ASSERT_EQ(1u, recording.requests.size());
	const auto &request = recording.last();
	EXPECT_EQ(100, transaction) << "the low 32 bits of the request id";
	EXPECT_EQ("POST", request.method);
	EXPECT_EQ(data_url("/data/transaction/commit"), request.url);
	EXPECT_EQ("application/json", request.content_type);
	EXPECT_EQ(expected.c_str(), request.body);
	EXPECT_EQ(impl, request.context);
	// The comparison above has the same serialiser on both sides, so it would pass even if the
	// layout were wrong. Parsing the body checks the actual field names and nesting.
	rapidjson::Document body;
	body.Parse(request.body.c_str());
	ASSERT_TRUE(body.IsObject()) << request.body;
	EXPECT_EQ(10, body["Entities"]["Create"][0]["Oid"].GetInt());
	EXPECT_STREQ("sword", body["Entities"]["Create"][0]["Name"].GetString());
	EXPECT_STREQ("sharp", body["Entities"]["EntityAttrs"][0]["Key"].GetString());
	EXPECT_STREQ("level", body["ProfileAttrs"]["Set"][0]["Key"].GetString());

	EXPECT_FALSE(data->has_pending_data()) << "emptied when the transport takes it, before any reply";
	EXPECT_EQ(1u, data->entities().size()) << "the store keeps the changes";
	EXPECT_EQ(1u, impl->requests.size());
	// The sword took 10 and one more key was used before this add, so the next is 12. A counter
	// restarted by the commit would give 10 again and could mix up replies still on their way.
	add("next");
	EXPECT_EQ(12, data->entities()[1].Oid) << "the key counter goes on";
}

TEST_F(DataManagerTrafficTest, ARefusedCommitKeepsEverythingPending) {
	add("sword");
	// The transport turns the start down, so there will be no reply to report the failure. The
	// return code is the sole answer, and the pending changes stay for another commit.
	recording.fail_next_start();
	int32_t transaction = -7;
	EXPECT_EQ(larkspur::RES_COMM_ERROR, data->commit(this, on_commit, &transaction));
	EXPECT_EQ(-7, transaction);
	EXPECT_TRUE(data->has_pending_data());
	EXPECT_EQ(1u, impl->pending.Created.size());
	EXPECT_TRUE(impl->requests.empty()) << "no wrapper for a request that never started";
}

TEST_F(DataManagerTrafficTest, TheReplyGivesServerIdsBeforeTheCallbackRuns) {
	// A loaded entity from an earlier session that happens to carry Oid 10.
	Entity loaded = entity(77, "loaded");
	// This clashes on purpose with the key the sword is about to get. Matching replies by Oid
	// alone would give this entity 5001 and lose its id 77.
	loaded.Oid = 10;
	data->insert_entity(loaded);
	add("sword");  // Oid 10
	add("shield"); // Oid 11
	int32_t transaction = commit();
	// The reply holds three entities: Oid 10 goes to the sword, Oid 11 to the shield, and the one
	// without an Oid matches nothing. Id 6000 must therefore not show up in the store, nor be
	// added as a new entity.
	ASSERT_TRUE(recording.reply(recording.last().id,
	                            commit_reply(entity_json(5001, "sword", 10) + "," + entity_json(5002, "shield", 11) +
	                                             "," + entity_json(6000, "no oid"),
	                                         0, "fine")));
	ASSERT_EQ(1u, commits.size());
	EXPECT_EQ(transaction, commits[0].transaction);
	EXPECT_EQ(0, commits[0].code);
	EXPECT_EQ("fine", commits[0].message);
	EXPECT_EQ((std::vector<uint64_t>{77, 5001, 5002}), commits[0].store_ids)
	    << "server ids are in the store when the callback runs; the loaded entity keeps its own";
	EXPECT_TRUE(impl->requests.empty());

	// Destroying by the new id shows that the id works for lookups, and that the shield's entry is
	// left alone.
	EXPECT_EQ(larkspur::RES_OK, data->destroy_entity(5001));
	EXPECT_EQ(nullptr, stored(5001));
	EXPECT_NE(nullptr, stored(5002));
}

TEST_F(DataManagerTrafficTest, AFailedTransferReportsCode10AndTheTransportsText) {
	add("sword");
	int32_t transaction = commit();
	// The false marks a transfer that failed, with status 0 and the transport's own text. That
	// status is the number in brackets in the log line, and the text reaches the callback
	// unchanged.
	ASSERT_TRUE(recording.reply(recording.last().id, "", false, 0, "Couldn't connect to server"));
	ASSERT_EQ(1u, commits.size());
	EXPECT_EQ(transaction, commits[0].transaction);
	EXPECT_EQ(larkspur::RES_COMM_ERROR, commits[0].code);
	EXPECT_EQ("Couldn't connect to server", commits[0].message);
	EXPECT_EQ(1, logger.count('e', "Error performing data commit (0): Couldn't connect to server"));
	EXPECT_FALSE(data->has_pending_data()) << "a failed commit is not put back";
	EXPECT_TRUE(impl->requests.empty());
}

TEST_F(DataManagerTrafficTest, AReplyWithAnErrorStatusIsReadLikeAnyOther) {
	add("sword");
	commit();
	// The transfer itself succeeds with HTTP status 500. The callback gets 11 from the body's
	// Result, so neither the status nor a transport error decides the code.
	ASSERT_TRUE(recording.reply(recording.last().id, commit_reply(entity_json(5001, "sword", 10), 11, "No such entity"),
	                            true, 500));
	ASSERT_EQ(1u, commits.size());
	EXPECT_EQ(11, commits[0].code);
	EXPECT_EQ("No such entity", commits[0].message);
	EXPECT_EQ(5001u, data->entities()[0].EntityId) << "ids are given whatever the code";
}

TEST_F(DataManagerTrafficTest, AReplyNobodyWaitsForIsLoggedAndStillGivesIds) {
	add("sword");
	int32_t transaction = -7;
	ASSERT_EQ(larkspur::RES_OK, data->commit(this, nullptr, &transaction)) << "a null callback is allowed";
	// The wrapper is gone as if it could never be made.
	larkspur::destroy_object(impl->requests.begin()->second);
	impl->requests.clear();
	ASSERT_TRUE(recording.reply(recording.last().id, commit_reply(entity_json(5001, "sword", 10))));
	EXPECT_EQ(1, logger.count('w', "No callback registered for data commit"));
	EXPECT_EQ(5001u, data->entities()[0].EntityId);
	EXPECT_TRUE(commits.empty());
}

// Refuses every allocation once the request has started, so the commit's
// wrapper cannot be made after the transport took the request.
class StarvingTransport : public larkspur_test::RecordingTransport {
  public:
	// Must be set before the first post, which uses it without a check.
	larkspur_test::TrackingAllocator *allocator = nullptr;
	int64_t post(const char *url, const char *body, const char *content_type, void *context,
	             larkspur::RestCallback callback) override {
		// The base class records the request first, so it has an id and can be answered later.
		// Refusing allocations before this call could disturb the start itself instead of the step
		// after it.
		int64_t id = RecordingTransport::post(url, body, content_type, context, callback);
		// Sets the limit to the number of allocations already made, so the next one is refused.
		allocator->refuse_after = allocator->allocations;
		return id;
	}
};

TEST_F(DataManagerTrafficTest, AWrapperThatCannotBeMadeIsLoggedAndTheReplyFindsNone) {
	StarvingTransport starving;
	starving.allocator = &allocator;
	// This transport numbers its own requests, again from 100, so the reply below must go through
	// it and not through the fixture's recording transport.
	larkspur::testing::install_transport(&starving);
	add("sword");
	int32_t transaction = -7;
	// The commit still succeeds, because the request is already out. Reporting an error here would
	// invite the caller to send the same changes twice.
	EXPECT_EQ(larkspur::RES_OK, data->commit(this, on_commit, &transaction));
	// Lifts the limit by setting it to the largest size_t. This has to happen before the reply,
	// since reading it needs memory again.
	allocator.refuse_after = static_cast<size_t>(-1);
	EXPECT_EQ(100, transaction);
	EXPECT_FALSE(data->has_pending_data());
	EXPECT_EQ(1, logger.count('e', "Out of memory registering the callback of data commit 100"));
	ASSERT_TRUE(starving.reply(100, commit_reply(entity_json(5001, "sword", 10))));
	EXPECT_EQ(1, logger.count('w', "No callback registered for data commit"));
	// Giving out ids does not depend on the wrapper: the reply is matched to the store by Oid, and
	// the wrapper is needed just to reach the callback.
	EXPECT_EQ(5001u, data->entities()[0].EntityId);
	EXPECT_TRUE(commits.empty());
	// The starving transport is a local, so the fixture's one is put back before it goes out of
	// scope and leaves a dangling pointer installed.
	larkspur::testing::install_transport(&recording);
}

// ---------------------------------------------------------------------------
// Load

TEST_F(DataManagerTrafficTest, ALoadReplacesTheListAndLeavesPendingChanges) {
	// Five local entities against three loaded ones make the outcomes distinct: 3 in the store
	// means replaced, 8 would mean appended, and 5 pending creations show that the load did not
	// touch them.
	for (const char *name : {"a", "b", "c", "d", "e"})
		add(name);
	// Unlike a commit, a load returns its transaction directly, so a refused start has to be told
	// by -1.
	int32_t transaction = data->load_entities(this, on_load, 0);
	ASSERT_EQ(1u, recording.requests.size());
	EXPECT_EQ(100, transaction);
	EXPECT_EQ("GET", recording.last().method);
	EXPECT_EQ(data_url("/data/entities"), recording.last().url);
	ASSERT_TRUE(recording.reply(
	    recording.last().id, load_reply(entity_json(1, "x") + "," + entity_json(2, "y") + "," + entity_json(3, "z"))));
	ASSERT_EQ(1u, loads.size());
	EXPECT_EQ(transaction, loads[0].transaction);
	EXPECT_EQ(0, loads[0].code);
	EXPECT_EQ("m", loads[0].message);
	EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), loads[0].names);
	ASSERT_EQ(3u, data->entities().size());
	EXPECT_STREQ("z", data->entities()[2].Name.c_str());
	EXPECT_EQ(5u, impl->pending.Created.size()) << "pending changes survive a load";
	EXPECT_TRUE(impl->requests.empty());
}

TEST_F(DataManagerTrafficTest, AFailedLoadEmptiesTheListAndSaysSo) {
	add("a");
	data->load_entities(this, on_load, 0);
	// The caller gets a fixed text here and not the transport's "Timeout was reached", which
	// differs from a failed commit.
	ASSERT_TRUE(recording.reply(recording.last().id, "", false, 0, "Timeout was reached"));
	ASSERT_EQ(1u, loads.size());
	EXPECT_EQ(larkspur::RES_COMM_ERROR, loads[0].code);
	EXPECT_EQ("Error communicating with backend", loads[0].message);
	EXPECT_TRUE(loads[0].names.empty());
	EXPECT_TRUE(data->entities().empty());
}

TEST_F(DataManagerTrafficTest, ALoadNobodyWaitsForStillEmptiesTheList) {
	add("a");
	// The request is started on the transport directly, with the data manager's own reply function
	// and context, so no wrapper is registered for it. The body is valid, yet "x" does not reach
	// the store: without a wrapper the list is emptied and stays so.
	ASSERT_TRUE(recording.reply(recording.get("x", impl, larkspur::impl::DataManager::load_reply_function),
	                            load_reply(entity_json(1, "x"))));
	EXPECT_EQ(1, logger.count('w', "No callback registered for load entities"));
	EXPECT_TRUE(data->entities().empty());
}

TEST_F(DataManagerTrafficTest, ARefusedLoadAnswersMinusOneAndNeverCallsBack) {
	recording.fail_next_start();
	EXPECT_EQ(-1, data->load_entities(this, on_load, 0));
	recording.fail_next_start();
	EXPECT_EQ(-1, data->load_entities(this, on_load, 0)) << "a second refusal replaces the first wrapper";
	EXPECT_EQ(1u, impl->requests.size());
	EXPECT_TRUE(loads.empty());
}

TEST_F(DataManagerTrafficTest, ALoadAndACommitOutstandingAtOnceEachReachTheirOwnCallback) {
	add("a");
	int32_t load = data->load_entities(this, on_load, 0);
	int32_t committed = commit();
	ASSERT_EQ(2u, recording.requests.size());
	// Index 0 is the load and 1 the commit, in order of starting, and the replies are queued the
	// other way round. Pairing replies with wrappers by age would swap the two callbacks; pairing
	// by request id does not. Nothing is delivered until update runs.
	ASSERT_TRUE(recording.queue_reply(recording.requests[1].id, commit_reply(entity_json(5001, "a", 10))));
	ASSERT_TRUE(recording.queue_reply(recording.requests[0].id, load_reply(entity_json(5001, "a"))));
	recording.update();
	ASSERT_EQ(1u, commits.size());
	ASSERT_EQ(1u, loads.size());
	EXPECT_EQ(committed, commits[0].transaction);
	EXPECT_EQ(load, loads[0].transaction);
	// The commit's reply comes first, so its callback sees the local entity just given 5001,
	// before the load replaces the list.
	EXPECT_EQ((std::vector<uint64_t>{5001}), commits[0].store_ids);
	EXPECT_EQ((std::vector<std::string>{"a"}), loads[0].names);
	EXPECT_TRUE(impl->requests.empty());
}

TEST_F(DataManagerTrafficTest, AnUnreadableReplyReachesTheCallerAsAParseError) {
	// The text is expected twice: as the message given to the callback and as the text of the
	// exception that leaves the reply function.
	struct Case {
		const char *what;
		bool load;
		const char *body;
		const char *text;
	};
	const Case cases[] = {
	    {"commit, not JSON", false, "<html>502</html>", "invalid json, missing result data"},
	    {"commit, Created.Entities not an array", false, "{\"Result\":{\"Code\":0},\"Created\":{\"Entities\":{}}}",
	     "Malformed json"},
	    {"load, not JSON", true, "not json", "invalid json, missing result data"},
	    {"load, entity without id", true, "{\"Result\":{\"Code\":0},\"Entities\":[{\"Name\":\"x\"}]}",
	     "invalid entity json, missing EntityId"},
	};
	for (const Case &c : cases) {
		// Cleared in each round so that a count of one proves a single call for this case.
		commits.clear();
		loads.clear();
		// Gives a commit something to send, as it would otherwise stop with RES_NO_PENDING_DATA,
		// and gives a load something to empty.
		add("a");
		if (c.load)
			data->load_entities(this, on_load, 0);
		else
			commit();
		EXPECT_EQ(c.text, lk_test::failure_of([&] { recording.reply(recording.last().id, c.body); }))
		    << c.what << ": the exception goes on to the hub's guard";
		const std::vector<Outcome> &outcomes = c.load ? loads : commits;
		ASSERT_EQ(1u, outcomes.size()) << c.what;
		// Two of the bodies carry a Result code of 0, but the parse error takes its place, so a
		// half-read reply is not reported as a success.
		EXPECT_EQ(larkspur::RES_PARSE_ERROR, outcomes[0].code) << c.what;
		EXPECT_EQ(c.text, outcomes[0].message) << c.what;
		// The wrapper is released even though an exception passes through; otherwise each
		// unreadable reply would leave one behind.
		EXPECT_TRUE(impl->requests.empty()) << c.what;
		if (c.load) {
			EXPECT_TRUE(data->entities().empty()) << c.what;
		}
	}
	// The fixture's teardown shows nothing was leaked on the way.
}

TEST_F(DataManagerTrafficTest, DestroyingTheDataManagerReleasesWaitingRequestsWithoutCalls) {
	add("a");
	commit();
	data->load_entities(this, on_load, 0);
	EXPECT_EQ(2u, impl->requests.size());
	larkspur::destroy_object(data);
	// Both pointers are cleared because the objects behind them are gone, and the fixture's
	// teardown still runs after this test.
	data = nullptr;
	impl = nullptr;
	EXPECT_TRUE(commits.empty());
	EXPECT_TRUE(loads.empty());
	// Teardown shows that no block is left.
}

// ---------------------------------------------------------------------------
// Item-script results

TEST_F(DataManagerTrafficTest, SyncFoldsAScriptResultIntoTheStoreAndRecordsNothing) {
	// insert_entity records no pending change, so anything pending at the end would come from the
	// sync. The second "hp" is there to show which of two equal keys is updated.
	data->insert_entity(entity(5, "five", {{"hp", "10"}, {"hp", "11"}}));
	data->insert_entity(entity(7, "seven", {{"value", "1"}}));
	data->insert_entity(entity(9, "nine"));
	data->profile()->attributes[larkspur::string("level")] = "1";
	data->profile()->attributes[larkspur::string("chest_key")] = "k";

	larkspur::message::ScriptResponse response;
	// In the attribute rows the Oid field holds an entity's id, so 5 means the entity inserted as
	// 5. Several rows match nothing on purpose: entities 12345 and 999, the key "absent" and the
	// profile key "never". They are skipped, and the sync still returns RES_OK.
	response.parse_message(R"({"Result":{"Code":0,"Message":""},"Data":{
		"EntitiesCreated":[{"EntityId":20,"Name":"reward","Oid":3},{"EntityId":21,"Name":"reward"}],
		"EntitiesDeleted":[9,12345],
		"EntityAttrUpdated":[{"Oid":5,"Key":"hp","Value":"9","Iid":0,"Id":0},
		                     {"Oid":7,"Key":"absent","Value":"x","Iid":0,"Id":0},
		                     {"Oid":999,"Key":"hp","Value":"x","Iid":0,"Id":0}],
		"ProfileAttrCreated":[{"Oid":0,"Key":"level","Value":"5","Iid":0,"Id":0}],
		"ProfileAttrUpdated":[{"Oid":0,"Key":"gold","Value":"3","Iid":0,"Id":0}],
		"ProfileAttrDeleted":[{"Oid":0,"Key":"chest_key","Value":"k","Iid":0,"Id":0},
		                      {"Oid":0,"Key":"never","Value":"","Iid":0,"Id":0}]}})");
	// A local change to the entity the script deletes. Left pending, it would be sent with the
	// next commit for an entity that no longer exists.
	data->set_entity_attribute("x", "y", 9);

	EXPECT_EQ(larkspur::RES_OK, data->sync_with_response(response));
	// Three entities, less number 9, plus two created make four. The survivors keep their order
	// and the new ones follow.
	ASSERT_EQ(4u, data->entities().size());
	EXPECT_STREQ("five", data->entities()[0].Name.c_str());
	EXPECT_STREQ("seven", data->entities()[1].Name.c_str());
	EXPECT_EQ(20u, data->entities()[2].EntityId) << "created entities are appended as they came";
	// The Oid stays 3 as received; no key from the local counter replaces it.
	EXPECT_EQ(3, data->entities()[2].Oid);
	EXPECT_EQ(21u, data->entities()[3].EntityId);
	EXPECT_EQ(nullptr, stored(9));
	EXPECT_TRUE(impl->pending.EntityAttrs.empty()) << "a deleted entity's pending changes go with it";
	EXPECT_EQ("9", attr(*stored(5), "hp"));
	EXPECT_STREQ("11", stored(5)->attribute_list[1].Value.c_str()) << "only the first attribute of the key";
	ASSERT_EQ(1u, stored(7)->attribute_list.size()) << "a key the entity lacks is not added";
	EXPECT_STREQ("5", data->read_profile_attribute("level", 0)) << "created overwrites";
	EXPECT_STREQ("3", data->read_profile_attribute("gold", 0)) << "updated inserts";
	EXPECT_EQ(nullptr, data->read_profile_attribute("chest_key", 0));
	// The script's changes came from the server, so recording them would send them back with the
	// next commit.
	EXPECT_FALSE(data->has_pending_data());
	EXPECT_TRUE(recording.requests.empty());
}

} // namespace
