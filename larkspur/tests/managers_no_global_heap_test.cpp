// The data and game managers never call the global operator new or delete:
// this binary replaces them, counts every call on the main thread while the
// managers are made, used (local operations, load, commit, both script
// variants, an unreadable reply) and destroyed, and requires none. Every block
// must come through the tracking allocator at alignment 4 and be back at the
// end. Replies are handed to the managers' reply functions by a transport
// that keeps its requests in fixed slots.
#include "larkspur/data_manager.h"
#include "larkspur/game_manager.h"
#include "larkspur/rest_transport.h"
#include "larkspur/testing.h"
#include "larkspur/tests/support/global_heap_counter.h"
#include "larkspur/tests/support/tracking_allocator.h"

#include <cstdio>
#include <new>

namespace {

// What reply() needs to answer a request: the caller's context and its callback. The URL and the
// body are not kept.
struct Slot {
	void *context;
	larkspur::RestCallback callback;
};

// Nothing is sent: get(), post() and post_message() store the callback and return an id at once,
// and main() plays the server through reply(). Ids count up from 100 and id n uses slot (n - 100)
// % 16, so id 103 is slot 3 and id 116 would overwrite slot 0. At most 16 requests can therefore
// be open at once.
class SlotTransport : public larkspur::IRestTransport {
  public:
	Slot slots[16];
	int64_t next = 100;

	bool init() override { return true; }
	void shutdown() override {}
	bool update() override { return true; }
	void set_header(const char *, const char *) override {}
	void remove_header(const char *) override {}
	int64_t get(const char *, void *context, larkspur::RestCallback callback) override {
		return keep(context, callback);
	}
	int64_t post(const char *, const char *, const char *, void *context, larkspur::RestCallback callback) override {
		return keep(context, callback);
	}
	int64_t post_message(const char *, const larkspur::message::Base &, const char *, void *context,
	                     larkspur::RestCallback callback) override {
		return keep(context, callback);
	}
	int64_t reserved_request(const char *, const char *, void *, larkspur::RestCallback) override { return 0; }
	int active_requests() override { return 0; }

	/// Hands the reply to request id; false when the reply handler threw.
	bool reply(int64_t id, const char *text, int status = 200) {
		Slot &s = slots[(id - 100) % 16];
		// The body is a library string, so its block comes from the tracking allocator and not
		// from the global heap being watched.
		larkspur::string body(text);
		try {
			s.callback(s.context, static_cast<uint64_t>(id), body, true, status, nullptr);
		} catch (const larkspur::LarkspurCustomException &) {
			return false;
		}
		return true;
	}

  private:
	int64_t keep(void *context, larkspur::RestCallback callback) {
		slots[(next - 100) % 16] = Slot{context, callback};
		return next++;
	}
};

int failures = 0;
// Also called while the heap is being watched, so it takes a C string and prints with fprintf
// instead of building a std::string.
void check(bool ok, const char *what) {
	if (!ok) {
		fprintf(stderr, "FAILED: %s\n", what);
		++failures;
	}
}

int callbacks = 0;
void on_commit(void *, int32_t, int32_t, const char *) { ++callbacks; }
void on_load(void *, int32_t, const larkspur::vector<larkspur::Entity> *, int32_t, const char *) { ++callbacks; }
void on_script(void *, const larkspur::vector<larkspur::Entity> &, const larkspur::vector<larkspur::Attribute> &,
               const larkspur::vector<larkspur::Attribute> &, const larkspur::message::ParamMap &, int, const char *) {
	++callbacks;
}
void on_old_script(void *, const larkspur::vector<larkspur::Entity> &, const larkspur::message::ParamMap &, int,
                   const char *) {
	++callbacks;
}

// Answers both script variants. It deletes 5001, the id that the first commit's reply gave, names
// 7, the id of the locally inserted entity, and has a profile key long enough to need a block.
const char *const SCRIPT_REPLY =
    "{\"Result\":{\"Code\":0,\"Message\":\"\"},\"Data\":{\"EntitiesCreated\":[{\"EntityId\":30,\"Name\":\"reward\"}],"
    "\"EntitiesDeleted\":[5001],\"EntityAttrUpdated\":[{\"Oid\":7,\"Key\":\"hp\",\"Value\":\"1\"}],"
    "\"ProfileAttrCreated\":[{\"Key\":\"chests_opened_in_this_profile\",\"Value\":\"1\"}],"
    "\"Params\":{\"script\":\"open_chest\"}}}";

} // namespace

int main() {
	larkspur_test::TrackingAllocator allocator;
	larkspur_test::RecordingLogger logger;
	SlotTransport transport;

	// The watch starts before initialize() and ends after shutdown(), so set-up and tear-down are
	// counted as well. The three objects above are built outside it.
	larkspur_test::watch_global_heap(true);
	larkspur::initialize(larkspur::ENV_DEV, &allocator, &logger);
	larkspur::testing::install_transport(&transport);
	// Placement new into a block from allocate(), because a plain new would be a global heap call;
	// destroy_object() below is its counterpart.
	larkspur::DataManager *data = new (larkspur::allocate(sizeof(larkspur::DataManager))) larkspur::DataManager();
	larkspur::GameManager *game =
	    new (larkspur::allocate(sizeof(larkspur::GameManager))) larkspur::GameManager(nullptr);
	{
		// The scope ends before the managers and the library go, so the blocks of entity, name and
		// params are returned while the allocator is still set.
		larkspur::Entity entity;
		entity.Name = "a name longer than the short string buffer";
		data->add_entity(entity, 0);
		data->set_entity_attribute("a key longer than the short string buffer", "and a value as long as that", 0);
		data->write_profile_attribute("a profile key longer than the buffer", "v", 0);
		data->remove_profile_attribute("a profile key longer than the buffer", 0);
		entity.EntityId = 7;
		data->insert_entity(entity);
		data->update_entity(entity);
		data->set_entity_attribute("hp", "10", 7);
		data->destroy_entity(12345);
		larkspur::string name = data->profile_name();

		int32_t transaction = 0;
		check(data->commit(nullptr, on_commit, &transaction) == larkspur::RES_OK, "commit started");
		// The load is started while the commit is open, and the second commit before either is
		// answered, so three requests are outstanding at once.
		int32_t load = data->load_entities(nullptr, on_load, 0);
		data->add_entity(entity, 0);
		int32_t second = 0;
		data->commit(nullptr, on_commit, &second);
		transport.reply(transaction, "{\"Result\":{\"Code\":0,\"Message\":\"\"},\"Created\":{\"Entities\":[{"
		                             "\"EntityId\":5001,\"Name\":\"a name longer than the short string buffer\","
		                             "\"Oid\":10}]}}");
		transport.reply(load, "{\"Result\":{\"Code\":0,\"Message\":\"\"},\"Entities\":[{\"EntityId\":5001,\"Name\":"
		                      "\"a name longer than the short string buffer\"},{\"EntityId\":7,\"Attrs\":[{\"Key\":"
		                      "\"hp\",\"Value\":\"10\"}]}]}");
		check(!transport.reply(second, "not json"), "an unreadable reply throws to the hub's guard");

		larkspur::message::ParamMap params;
		params[larkspur::string("a parameter key longer than the buffer")] = "value";
		game->item_server_script(0, "open chest/now", &params, nullptr, on_script);
		// The script calls do not return the request id, so it is taken from the transport's
		// counter: next was raised after the last request.
		transport.reply(transport.next - 1, SCRIPT_REPLY);
		game->item_server_script_old(0, "open_chest", &params, nullptr, on_old_script);
		transport.reply(transport.next - 1, SCRIPT_REPLY);
		game->item_server_script_old(0, "open_chest", nullptr, nullptr, on_old_script);
		transport.reply(transport.next - 1, "", 500);
		game->update();
		game->start("s");
	}
	data->commit(nullptr, on_commit, nullptr); // nothing pending
	data->load_entities(nullptr, on_load, 0);  // outstanding when the data manager goes
	larkspur::destroy_object(game);
	larkspur::destroy_object(data);
	larkspur::shutdown();
	larkspur_test::watch_global_heap(false);

	// Two commits, one load and three scripts make 6. The unreadable reply and the status 500
	// count too; the empty commit and the last load add nothing.
	check(callbacks == 6, "every reply reached its callback");
	const unsigned long heap_calls = larkspur_test::global_heap_calls();
	check(heap_calls == 0, "no global operator new or delete from the managers");
	// Without this the zero checks around it would also pass if the managers had allocated
	// nothing.
	check(allocator.allocations > 0, "the managers used the tracking allocator");
	check(allocator.bad_alignments == 0, "every block asked for alignment 4");
	check(allocator.bad_frees == 0, "no foreign or repeated free");
	check(allocator.live_blocks == 0, "every block returned");
	fprintf(stderr, "%lu global heap calls, %zu allocations, %zu live blocks, %d callbacks\n", heap_calls,
	        allocator.allocations, allocator.live_blocks, callbacks);
	return failures ? 1 : 0;
}
