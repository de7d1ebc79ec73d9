// The data manager's local operations: the entity store, the current profile
// and the pending transaction they record into. Nothing here sends anything;
// the recording transport is installed only to show that.
#include "larkspur/tests/support/manager_fixture.h"

#include <cstdint>
#include <functional>
#include <new>
#include <string>

using larkspur::Entity;
using larkspur::ResultCode;

namespace {

// Calls the data manager's operations through data and then looks behind them through impl, where
// the entity store, the profile, the pending transaction and the local key counter live. A change
// made by the program alters the store or profile at once and, for the operations meant for the
// server, also appends to the pending transaction that a commit would send. Insert, remove and
// replace touch the store alone. seed() gives a known start without leaving anything pending, and
// snapshot() turns the state into one string, so a test can show that a refused or failed call
// left it as it was.
class DataManagerLocalTest : public larkspur_test::ManagerTest {
  protected:
	const larkspur::message::CommitDataRequest &pending() const { return impl->pending; }

	// Everything an operation may change, as text: store, profile, pending
	// transaction, key counter.
	std::string snapshot() const {
		std::string s;
		// Entities are written in store order, each as id/Oid:type,name,data[key=value;], so a
		// reordering counts as a change just as an edited value does.
		for (const Entity &e : impl->entity_list) {
			s += std::to_string(e.EntityId) + "/" + std::to_string(e.Oid) + ":" + e.Type.c_str() + "," +
			     e.Name.c_str() + "," + e.Data.c_str() + "[";
			for (const auto &a : e.attribute_list)
				s += std::string(a.Key.c_str()) + "=" + a.Value.c_str() + ";";
			s += "]";
		}
		s += "|profile:";
		for (const auto &a : impl->current_profile.attributes)
			s += std::string(a.first.c_str()) + "=" + a.second.c_str() + ";";
		larkspur::string json;
		// Serializing the transaction covers what it would send without listing its members here.
		// It needs memory, so the allocator must not be refusing blocks when a snapshot is taken.
		impl->pending.serialize_message(json);
		s += "|pending:";
		s += json.c_str();
		// Shows a refused call that drew a local key even though it stored nothing.
		s += "|key:" + std::to_string(impl->next_local_key);
		return s;
	}

	// Two stored entities: id 5 with attributes hp=10 and slot=a, id 7 bare;
	// profile attribute level=1. Nothing pending.
	void seed() {
		// insert_entity and the direct write to the profile record nothing and draw no key.
		// add_entity and write_profile_attribute would fill the pending transaction and move the
		// counter before the test begins.
		data->insert_entity(entity(5, "five", {{"hp", "10"}, {"slot", "a"}}));
		data->insert_entity(entity(7, "seven"));
		data->profile()->attributes[larkspur::string("level")] = "1";
	}
};

TEST_F(DataManagerLocalTest, AFreshDataManagerIsEmpty) {
	EXPECT_FALSE(data->has_pending_data());
	EXPECT_EQ(0, data->profile_id());
	EXPECT_TRUE(data->profile_name().empty());
	EXPECT_TRUE(data->entities().empty());
	ASSERT_NE(nullptr, data->profile());
	EXPECT_TRUE(data->profile()->attributes.empty());
	// The first local key handed out is therefore 10, the number the expected keys in the tests
	// below count from.
	EXPECT_EQ(10, impl->next_local_key);
	EXPECT_EQ(19, impl->pending.type_id);
	EXPECT_EQ(data, larkspur::get_data_manager()) << "a new data manager is the current one";
}

TEST_F(DataManagerLocalTest, EntitiesAndProfileAttributesDrawLocalKeysFromOneCounter) {
	Entity a = entity(0, "a"), b = entity(0, "b"), c = entity(0, "c"), d = entity(0, "d");
	ASSERT_EQ(larkspur::RES_OK, data->add_entity(a, 0));
	ASSERT_EQ(larkspur::RES_OK, data->add_entity(b, 0));
	ASSERT_EQ(larkspur::RES_OK, data->add_entity(c, 0));
	// Placed between two entities to show the shared counter: a, b and c take 10 to 12, this
	// attribute takes 13, and d gets 14.
	ASSERT_EQ(larkspur::RES_OK, data->write_profile_attribute("level", "2", 0));
	ASSERT_EQ(larkspur::RES_OK, data->add_entity(d, 0));

	EXPECT_EQ(10, a.Oid) << "the caller's entity gets its key";
	EXPECT_EQ(11, b.Oid);
	EXPECT_EQ(12, c.Oid);
	EXPECT_EQ(14, d.Oid);
	ASSERT_EQ(4u, data->entities().size());
	ASSERT_EQ(4u, pending().Created.size());
	const int32_t oids[] = {10, 11, 12, 14};
	for (size_t i = 0; i < 4; ++i) {
		EXPECT_EQ(oids[i], data->entities()[i].Oid) << i;
		EXPECT_EQ(oids[i], pending().Created[i].Oid) << i;
	}
	ASSERT_EQ(1u, pending().ProfileAttrsSet.size());
	const larkspur::Attribute &set = pending().ProfileAttrsSet[0];
	// A profile attribute carries its local key in Iid and leaves Oid at 0, while a created entity
	// carries its key in Oid.
	EXPECT_EQ(0, set.Oid);
	EXPECT_EQ(13, set.Iid);
	EXPECT_EQ(0, set.Id);
	EXPECT_STREQ("level", set.Key.c_str());
	EXPECT_STREQ("2", set.Value.c_str());
}

TEST_F(DataManagerLocalTest, EveryOperationAnswersItsResultAndARefusalChangesNothing) {
	struct Case {
		const char *what;
		std::function<int(larkspur::DataManager &)> call;
		int expected;
	};
	// Destroying an unknown id is expected to answer RES_OK and to change the snapshot: the store
	// stays the same, but the id is added to Deleted. Attribute removal on an entity is the
	// reverse case, changing the store and recording nothing.
	const Case cases[] = {
	    {"update of an unknown id", [](larkspur::DataManager &d) { return d.update_entity(entity(99)); },
	     larkspur::RES_NO_SUCH_ENTITY},
	    {"update", [](larkspur::DataManager &d) { return d.update_entity(entity(5, "renamed")); }, larkspur::RES_OK},
	    {"destroy of an unknown id", [](larkspur::DataManager &d) { return d.destroy_entity(99); }, larkspur::RES_OK},
	    {"destroy", [](larkspur::DataManager &d) { return d.destroy_entity(7); }, larkspur::RES_OK},
	    {"set on an unknown id", [](larkspur::DataManager &d) { return d.set_entity_attribute("hp", "1", 99); },
	     larkspur::RES_INVALID_ENTITY_ID},
	    {"set to the value held", [](larkspur::DataManager &d) { return d.set_entity_attribute("hp", "10", 5); },
	     larkspur::RES_NO_CHANGE},
	    {"set to a new value", [](larkspur::DataManager &d) { return d.set_entity_attribute("hp", "9", 5); },
	     larkspur::RES_OK},
	    {"set of a new key", [](larkspur::DataManager &d) { return d.set_entity_attribute("new", "x", 7); },
	     larkspur::RES_OK},
	    {"attribute removal on an unknown id",
	     [](larkspur::DataManager &d) { return d.remove_entity_attribute("hp", 99); }, larkspur::RES_INVALID_ENTITY_ID},
	    {"removal of a key not held", [](larkspur::DataManager &d) { return d.remove_entity_attribute("mp", 5); },
	     larkspur::RES_INVALID_ATTRIBUTE},
	    {"removal from an empty list", [](larkspur::DataManager &d) { return d.remove_entity_attribute("hp", 7); },
	     larkspur::RES_INVALID_ATTRIBUTE},
	    {"attribute removal", [](larkspur::DataManager &d) { return d.remove_entity_attribute("hp", 5); },
	     larkspur::RES_OK},
	    {"profile write of the value held",
	     [](larkspur::DataManager &d) { return d.write_profile_attribute("level", "1", 0); }, larkspur::RES_NO_CHANGE},
	    {"profile write", [](larkspur::DataManager &d) { return d.write_profile_attribute("level", "2", 0); },
	     larkspur::RES_OK},
	    {"profile removal of a key not held",
	     [](larkspur::DataManager &d) { return d.remove_profile_attribute("gold", 0); },
	     larkspur::RES_INVALID_ATTRIBUTE},
	    {"profile removal", [](larkspur::DataManager &d) { return d.remove_profile_attribute("level", 0); },
	     larkspur::RES_OK},
	};
	for (const Case &c : cases) {
		renew_data_manager(); // a fresh store per case
		seed();
		std::string before = snapshot();
		EXPECT_EQ(c.expected, c.call(*data)) << c.what;
		// RES_NO_CHANGE counts as a refusal here, so writing the value already held must not
		// append to the transaction or draw a key.
		bool refused = c.expected != larkspur::RES_OK;
		if (refused) {
			EXPECT_EQ(before, snapshot()) << c.what;
		} else {
			EXPECT_NE(before, snapshot()) << c.what;
		}
	}
	EXPECT_TRUE(recording.requests.empty()) << "local operations send nothing";
	EXPECT_TRUE(logger.lines.empty()) << "and log nothing";
}

TEST_F(DataManagerLocalTest, WhatEachOperationRecords) {
	seed();
	EXPECT_EQ(larkspur::RES_OK, data->update_entity(entity(5, "renamed")));
	// The update before this one carried no attributes and so emptied the stored list. This one
	// puts hp and slot back, which lets the next calls change one and remove the other.
	EXPECT_EQ(larkspur::RES_OK, data->update_entity(entity(5, "twice", {{"hp", "10"}, {"slot", "a"}})));
	EXPECT_EQ(larkspur::RES_OK, data->set_entity_attribute("hp", "9", 5));
	EXPECT_EQ(larkspur::RES_OK, data->set_entity_attribute("new", "x", 7));
	EXPECT_EQ(larkspur::RES_OK, data->remove_entity_attribute("slot", 5));
	EXPECT_EQ(larkspur::RES_OK, data->write_profile_attribute("gold", "3", 0));
	EXPECT_EQ(larkspur::RES_OK, data->remove_profile_attribute("gold", 0));
	EXPECT_EQ(larkspur::RES_OK, data->destroy_entity(99));

	ASSERT_EQ(2u, pending().Updated.size()) << "every call appends, nothing is merged";
	EXPECT_STREQ("renamed", pending().Updated[0].Name.c_str());
	EXPECT_STREQ("twice", pending().Updated[1].Name.c_str());
	// The entries are hp on entity 5 and new on entity 7. Removing slot adds none, because entity
	// attribute removals are not recorded.
	ASSERT_EQ(2u, pending().EntityAttrs.size());
	EXPECT_EQ(5, pending().EntityAttrs[0].Oid);
	// Entity attribute changes draw no local key, unlike profile attributes; they are tied to
	// their entity by its id in Oid.
	EXPECT_EQ(0, pending().EntityAttrs[0].Iid);
	EXPECT_STREQ("hp", pending().EntityAttrs[0].Key.c_str());
	EXPECT_STREQ("9", pending().EntityAttrs[0].Value.c_str());
	EXPECT_EQ(7, pending().EntityAttrs[1].Oid);
	EXPECT_EQ("x", attr(*stored(7), "new")) << "a new key is appended to the entity";
	EXPECT_EQ("<none>", attr(*stored(5), "slot")) << "removed locally";
	EXPECT_EQ("twice", std::string(stored(5)->Name.c_str()));
	EXPECT_EQ("9", attr(*stored(5), "hp")) << "the update copied the attribute list, the set changed it after";
	ASSERT_EQ(1u, pending().ProfileAttrsSet.size()) << "a later removal leaves the set entry";
	ASSERT_EQ(1u, pending().ProfileAttrsRemoved.size());
	EXPECT_STREQ("gold", pending().ProfileAttrsRemoved[0].c_str());
	EXPECT_EQ(nullptr, data->read_profile_attribute("gold", 0));
	ASSERT_EQ(1u, pending().Deleted.size()) << "an unknown id is still sent";
	EXPECT_EQ(99, pending().Deleted[0]);
}

TEST_F(DataManagerLocalTest, UpdateKeepsTheStoredIdAndAttributeMap) {
	Entity added = entity(0, "new");
	data->add_entity(added, 0);
	// An entity holds this map apart from attribute_list. The entry is planted in the stored copy
	// only, so it survives just when the update leaves the map alone.
	impl->entity_list[0].attributes[larkspur::string("kept")] = "yes";
	// Id 0 matches the entity added above, which has no server id yet.
	Entity changed = entity(0, "changed", {{"a", "1"}});
	changed.Oid = 77;
	changed.Data = "d";
	ASSERT_EQ(larkspur::RES_OK, data->update_entity(changed));
	const Entity &e = data->entities()[0];
	EXPECT_STREQ("changed", e.Name.c_str());
	EXPECT_STREQ("d", e.Data.c_str());
	EXPECT_EQ(77, e.Oid) << "Oid is copied too";
	EXPECT_EQ("1", attr(e, "a"));
	EXPECT_EQ(1u, e.attributes.size()) << "the attribute map stays";
	// The update is not folded into the creation still waiting: the transaction holds one entry of
	// each kind for the same entity.
	EXPECT_EQ(1u, pending().Created.size());
	EXPECT_EQ(1u, pending().Updated.size());
}

TEST_F(DataManagerLocalTest, IdsMatchByTheirLow32BitsFirstEntityFirst) {
	// The first entity carries id 5 in its low 32 bits; the second is plain 5.
	data->insert_entity(entity(0x100000005ull, "high", {{"k", "a"}}));
	data->insert_entity(entity(5, "plain", {{"k", "a"}}));
	data->insert_entity(entity(0xFFFFFFFFull, "minus one"));

	// The id argument has 32 bits and is compared with the low half of the stored id: 0x100000005
	// cut to 32 bits is 5, so "high" matches ahead of "plain".
	EXPECT_EQ(larkspur::RES_OK, data->set_entity_attribute("k", "b", 5));
	EXPECT_EQ("b", attr(data->entities()[0], "k"));
	EXPECT_EQ("a", attr(data->entities()[1], "k")) << "only the first match changes";
	EXPECT_EQ(larkspur::RES_OK, data->remove_entity_attribute("k", 5));
	EXPECT_EQ("<none>", attr(data->entities()[0], "k"));
	EXPECT_EQ("a", attr(data->entities()[1], "k"));
	EXPECT_EQ(larkspur::RES_OK, data->update_entity(entity(5, "updated")));
	EXPECT_STREQ("updated", data->entities()[0].Name.c_str());
	// The stored id keeps its upper half, although the update came with a plain 5.
	EXPECT_EQ(0x100000005ull, data->entities()[0].EntityId);
	EXPECT_STREQ("plain", data->entities()[1].Name.c_str());
	// As a 32-bit number -1 has all its bits set, the same pattern as 0xFFFFFFFF.
	EXPECT_EQ(larkspur::RES_OK, data->set_entity_attribute("x", "1", -1)) << "-1 names 0xFFFFFFFF";
	EXPECT_EQ("1", attr(data->entities()[2], "x"));

	// Takes out one match, "high". That leaves "plain" as the first entity whose low bits are 5,
	// and the remove_entity call below finds it.
	data->destroy_entity(5);
	ASSERT_EQ(2u, data->entities().size());
	EXPECT_STREQ("plain", data->entities()[0].Name.c_str());
	data->remove_entity(5);
	ASSERT_EQ(1u, data->entities().size());
	EXPECT_STREQ("minus one", data->entities()[0].Name.c_str());
}

TEST_F(DataManagerLocalTest, IdZeroNamesTheFirstEntityCreatedLocally) {
	Entity first = entity(0, "first"), second = entity(0, "second");
	data->add_entity(first, 0);
	data->add_entity(second, 0);
	// Both entities still have id 0, since add_entity puts the local key in Oid and lookups go by
	// id. The second cannot be reached this way while the first is stored.
	EXPECT_EQ(larkspur::RES_OK, data->set_entity_attribute("k", "v", 0));
	EXPECT_EQ("v", attr(data->entities()[0], "k"));
	EXPECT_EQ("<none>", attr(data->entities()[1], "k"));
}

TEST_F(DataManagerLocalTest, DestroyDropsThePendingChangesOfThatEntityOnly) {
	seed();
	data->set_entity_attribute("hp", "1", 5);
	data->set_entity_attribute("new", "x", 7);
	// Gives entity 5 a second entry on the far side of entity 7's, so dropping its changes has to
	// go through the whole list and not stop at the first match.
	data->set_entity_attribute("hp", "2", 5);
	ASSERT_EQ(larkspur::RES_OK, data->destroy_entity(5));
	ASSERT_EQ(1u, pending().EntityAttrs.size());
	EXPECT_EQ(7, pending().EntityAttrs[0].Oid);
	EXPECT_EQ(nullptr, stored(5));
	EXPECT_STREQ("seven", data->entities()[0].Name.c_str()) << "the others keep their order";

	// An entity added and destroyed before a commit is still sent as created,
	// and its id 0 as deleted: the server ignores id 0 when nothing it created
	// is left.
	Entity added = entity(0, "short lived");
	data->add_entity(added, 0);
	data->set_entity_attribute("k", "v", 0);
	data->destroy_entity(0);
	EXPECT_EQ(1u, pending().Created.size());
	// The two entries are 5 from the first half of the test and 0 from the entity just destroyed.
	ASSERT_EQ(2u, pending().Deleted.size());
	EXPECT_EQ(0, pending().Deleted[1]);
	// The change to k went with its entity; the entry left is the one for entity 7.
	EXPECT_EQ(1u, pending().EntityAttrs.size());
}

TEST_F(DataManagerLocalTest, SetWithADuplicatedKeyIsNoChangeOnlyWhenEveryMatchHoldsTheValue) {
	struct Case {
		const char *what;
		const char *first, *second, *value;
		int expected;
		const char *after_first, *after_second;
	};
	const Case cases[] = {
	    {"both hold it", "a", "a", "a", larkspur::RES_NO_CHANGE, "a", "a"},
	    {"only the first holds it", "a", "b", "a", larkspur::RES_OK, "a", "a"},
	    {"only the second holds it", "b", "a", "a", larkspur::RES_OK, "a", "a"},
	    {"neither holds it", "b", "c", "a", larkspur::RES_OK, "a", "a"},
	};
	for (const Case &c : cases) {
		// Removing an id that is not stored does nothing, so the first round may start with this
		// as well.
		data->remove_entity(5);
		// remove_entity leaves recorded changes in place, unlike destroy_entity. Without this line
		// the count checked at the end of the round would include entries from earlier cases.
		impl->pending.EntityAttrs.clear();
		// An unrelated key sits between the duplicates, so the call has to look past both the
		// first match and a key that differs.
		data->insert_entity(entity(5, "dup", {{"k", c.first}, {"other", "o"}, {"k", c.second}}));
		EXPECT_EQ(c.expected, data->set_entity_attribute("k", c.value, 5)) << c.what;
		const Entity &e = *stored(5);
		ASSERT_EQ(3u, e.attribute_list.size()) << c.what << ": no attribute is added";
		EXPECT_STREQ(c.after_first, e.attribute_list[0].Value.c_str()) << c.what;
		EXPECT_STREQ("o", e.attribute_list[1].Value.c_str()) << c.what;
		EXPECT_STREQ(c.after_second, e.attribute_list[2].Value.c_str()) << c.what;
		// One call records one entry even when it changes two attributes: with b and c stored and
		// a written, both become a and EntityAttrs grows by one.
		EXPECT_EQ(c.expected == larkspur::RES_OK ? 1u : 0u, pending().EntityAttrs.size()) << c.what;
	}
}

TEST_F(DataManagerLocalTest, ReplaceTouchesEveryMatchAndRecordsNothing) {
	data->insert_entity(entity(5, "one"));
	data->insert_entity(entity(6, "other"));
	data->insert_entity(entity(0x200000005ull, "two"));
	Entity replacement = entity(5, "replaced", {{"k", "v"}});
	replacement.Oid = 33;
	// Ids 5 and 0x200000005 agree in their low 32 bits, so both entities are replaced.
	// update_entity, by contrast, stops at the first match.
	data->replace_entity(replacement);
	EXPECT_STREQ("replaced", data->entities()[0].Name.c_str());
	EXPECT_STREQ("other", data->entities()[1].Name.c_str());
	EXPECT_STREQ("replaced", data->entities()[2].Name.c_str());
	EXPECT_EQ(0x200000005ull, data->entities()[2].EntityId) << "the id stays";
	EXPECT_EQ(33, data->entities()[2].Oid);
	EXPECT_EQ("v", attr(data->entities()[2], "k"));
	// An id that is not stored is passed over, here and in the last removal below. Of the three
	// entities only number 6 goes, which leaves two.
	data->replace_entity(entity(99, "nobody"));
	data->remove_entity(6);
	data->remove_entity(99);
	EXPECT_EQ(2u, data->entities().size());
	EXPECT_FALSE(data->has_pending_data()) << "insert, remove and replace record nothing";
}

TEST_F(DataManagerLocalTest, ProfileAttributeTextsBelongToTheDataManager) {
	ASSERT_EQ(larkspur::RES_OK, data->write_profile_attribute("level", "2", 0));
	const char *value = data->read_profile_attribute("level", 0);
	ASSERT_NE(nullptr, value);
	EXPECT_STREQ("2", value);
	// A write that changes nothing must not use up a key. The first write took 10, so the next one
	// that counts takes 11, as the last Iid shows.
	EXPECT_EQ(larkspur::RES_NO_CHANGE, data->write_profile_attribute("level", "2", 0));
	EXPECT_EQ(larkspur::RES_OK, data->write_profile_attribute("level", "3", 0));
	// The value is asked for again because the pointer obtained earlier refers to text the data
	// manager owns, which the write in between may have replaced.
	EXPECT_STREQ("3", data->read_profile_attribute("level", 0));
	EXPECT_EQ(2u, pending().ProfileAttrsSet.size());
	EXPECT_EQ(11, pending().ProfileAttrsSet[1].Iid);
	EXPECT_EQ(nullptr, data->read_profile_attribute("absent", 0));
}

TEST_F(DataManagerLocalTest, RemovingAnEntityAttributeIsLocalOnly) {
	seed();
	EXPECT_EQ(larkspur::RES_OK, data->remove_entity_attribute("hp", 5));
	// Nothing is left for a commit to send, so the attribute is gone on this side only. Removing a
	// profile attribute does record its key.
	EXPECT_FALSE(data->has_pending_data());
	EXPECT_EQ("a", attr(*stored(5), "slot"));
}

TEST_F(DataManagerLocalTest, AHandleWithoutImplementationRefusesEverything) {
	// With the limit at the number of allocations already made, the next block is refused. The
	// constructor does not throw; it leaves a handle whose implementation() is null.
	allocator.refuse_after = allocator.allocations; // the implementation's block
	larkspur::DataManager empty;
	// The largest size_t lifts the limit again, so that the entity and the response built below
	// get their memory.
	allocator.refuse_after = static_cast<size_t>(-1);
	ASSERT_EQ(nullptr, empty.implementation());
	EXPECT_EQ(&empty, larkspur::get_data_manager()) << "it is made current all the same";

	Entity e = entity(1);
	// An arbitrary mark: commit has to leave the caller's transaction number untouched when it
	// refuses.
	int32_t transaction = 42;
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.add_entity(e, 0));
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.update_entity(e));
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.destroy_entity(1));
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.set_entity_attribute("k", "v", 1));
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.remove_entity_attribute("k", 1));
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.write_profile_attribute("k", "v", 0));
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.remove_profile_attribute("k", 0));
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.commit(nullptr, nullptr, &transaction));
	EXPECT_EQ(42, transaction);
	EXPECT_EQ(-1, empty.load_entities(nullptr, nullptr, 0));
	larkspur::message::ScriptResponse response;
	EXPECT_EQ(larkspur::RES_UNKNOWN_ERR, empty.sync_with_response(response));
	EXPECT_EQ(nullptr, empty.read_profile_attribute("k", 0));
	EXPECT_EQ(nullptr, empty.profile());
	EXPECT_EQ(0, empty.profile_id());
	EXPECT_TRUE(empty.profile_name().empty());
	EXPECT_TRUE(empty.entities().empty());
	EXPECT_FALSE(empty.has_pending_data());
	// These three return nothing, so the check is that they come back without using the missing
	// implementation.
	empty.insert_entity(e);
	empty.remove_entity(1);
	empty.replace_entity(e);
	EXPECT_TRUE(recording.requests.empty());
}

TEST_F(DataManagerLocalTest, DestroyingTheCurrentDataManagerClearsTheReference) {
	{
		larkspur::DataManager other;
		EXPECT_EQ(&other, larkspur::get_data_manager());
	}
	// The reference becomes null and does not go back to the fixture's data manager, which still
	// exists but stopped being current when other was constructed.
	EXPECT_EQ(nullptr, larkspur::get_data_manager());
}

// A local change that runs out of memory part-way leaves the store, the
// profile, the pending transaction and the key counter as they were, so the
// store never holds a change the next commit would not send.
TEST_F(DataManagerLocalTest, AChangeThatRunsOutOfMemoryChangesNothing) {
	struct Case {
		const char *name;
		std::function<void(larkspur::DataManager &)> run;
	} cases[] = {
	    {"add",
	     [](larkspur::DataManager &d) {
		     // The entity is built inside the run, so the smallest grants may run out before
		     // add_entity is even entered; the state must be unchanged then too.
		     Entity e = entity(0, "new", {{"k", "v"}});
		     d.add_entity(e, 0);
	     }},
	    {"update",
	     [](larkspur::DataManager &d) {
		     d.update_entity(entity(5, "changed", {{"k", "v"}}));
	     }},
	    {"set entity attribute",
	     [](larkspur::DataManager &d) {
		     // Entity 7 starts without attributes, so this call has to append one. The texts are
		     // too long to fit inside a string object, so each copy asks for a block that can be
		     // refused.
		     d.set_entity_attribute("new_key_long_enough_to_allocate", "value_long_enough_to_allocate_too", 7);
	     }},
	    {"write profile attribute",
	     [](larkspur::DataManager &d) {
		     d.write_profile_attribute("new_key_long_enough_to_allocate", "value_long_enough_to_allocate_too", 0);
	     }},
	    {"remove profile attribute", [](larkspur::DataManager &d) { d.remove_profile_attribute("level", 0); }},
	};
	for (const Case &c : cases) {
		size_t refused = 0;
		bool done = false;
		// Each round grants one block more than the last, until the change goes through. The bound
		// of 40 keeps a change that fails every time from looping forever.
		for (size_t grant = 0; !done && grant < 40; ++grant) {
			SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(grant) + " blocks granted");
			// Each round starts from the same state. Without the reset, the entities seeded in the
			// round before would still be stored when seed() inserts them again.
			impl->entity_list.clear();
			impl->current_profile.attributes.clear();
			impl->pending = larkspur::message::CommitDataRequest();
			impl->next_local_key = 10;
			seed();
			const std::string before = snapshot();
			// Set only after seeding and the first snapshot, which allocate as well and would
			// otherwise use up the grant meant for the change.
			allocator.refuse_after = allocator.allocations + grant;
			try {
				c.run(*data);
				done = true;
			} catch (const std::bad_alloc &) {
				++refused;
			}
			// Lifted before the comparison, because taking the second snapshot needs memory of its
			// own.
			allocator.refuse_after = SIZE_MAX;
			// Only a refused round must match the earlier snapshot; the round that goes through
			// has made its change.
			if (!done) {
				EXPECT_EQ(before, snapshot());
			}
		}
		EXPECT_GT(refused, 0u) << c.name << ": no block was ever refused";
		EXPECT_TRUE(done) << c.name << ": never went through";
	}
}

} // namespace
