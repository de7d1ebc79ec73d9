// The library set up over a tracking allocator with a data manager and a game
// manager made the way the hub makes them (handles from the library allocator,
// placement-constructed), for the managers' tests; the recording transport is
// installed unless a test asks for the real one. Teardown destroys both
// managers, shuts the library down and fails the test on any block left.
#pragma once

#include "larkspur/data_manager.h"
#include "larkspur/game_manager.h"
#include "larkspur/src/data_manager_impl.h"
#include "larkspur/src/game_manager_impl.h"
#include "larkspur/testing.h"
#include "larkspur/tests/support/recording_transport.h"
#include "larkspur/tests/support/tracking_allocator.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace larkspur_test {

// Every line whole, with its level ('e', 'w', 'i'); the test's own heap.
class LineLogger : public LevelLogger {
  public:
	struct Line {
		char level;
		std::string text;
	};
	std::vector<Line> lines;

	int count(char level, const std::string &text) const {
		int n = 0;
		for (const Line &l : lines)
			n += l.level == level && l.text == text;
		return n;
	}
	int count(char level) const {
		int n = 0;
		for (const Line &l : lines)
			n += l.level == level;
		return n;
	}

  private:
	void add(char level, const char *format, va_list args) override {
		va_list copy;
		va_copy(copy, args);
		int size = vsnprintf(nullptr, 0, format, copy);
		va_end(copy);
		std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
		vsnprintf(&text[0], text.size() + 1, format, args);
		lines.push_back(Line{level, text});
	}
};

class ManagerTest : public ::testing::Test {
  protected:
	TrackingAllocator allocator;
	LineLogger logger;
	RecordingTransport recording;
	larkspur::DataManager *data = nullptr;
	larkspur::GameManager *game = nullptr;
	larkspur::impl::DataManager *impl = nullptr;
	bool use_recording_transport = true;

	void SetUp() override {
		larkspur::initialize(larkspur::ENV_DEV, &allocator, &logger);
		if (use_recording_transport)
			larkspur::testing::install_transport(&recording);
		renew_data_manager();
		game = new (larkspur::allocate(sizeof(larkspur::GameManager))) larkspur::GameManager(nullptr);
		ASSERT_NE(nullptr, impl);
		ASSERT_NE(nullptr, game->implementation());
	}
	/// Destroys the data manager (when there is one) and makes a new, empty
	/// one, the current one, as the hub makes it.
	void renew_data_manager() {
		larkspur::destroy_object(data);
		data = new (larkspur::allocate(sizeof(larkspur::DataManager))) larkspur::DataManager();
		impl = data->implementation();
	}
	void TearDown() override {
		larkspur::destroy_object(game);
		larkspur::destroy_object(data);
		larkspur::shutdown();
		EXPECT_TRUE(allocator.clean()) << allocator.live_blocks << " blocks (" << allocator.live_bytes
		                               << " bytes) left, " << allocator.bad_frees << " bad frees";
	}

	static larkspur::Entity entity(uint64_t id, const char *name = "e",
	                               std::vector<std::pair<const char *, const char *>> attrs = {}) {
		larkspur::Entity e;
		e.EntityId = id;
		e.Type = "item";
		e.Name = name;
		for (const auto &a : attrs) {
			larkspur::EntityAttribute attribute;
			attribute.Key = a.first;
			attribute.Value = a.second;
			e.attribute_list.push_back(attribute);
		}
		return e;
	}
	/// The value of the first attribute with the key, "<none>" when absent.
	static std::string attr(const larkspur::Entity &e, const char *key) {
		for (const auto &a : e.attribute_list)
			if (a.Key == key)
				return a.Value.c_str();
		return "<none>";
	}
	const larkspur::Entity *stored(int32_t id) const {
		for (const auto &e : data->entities())
			if (static_cast<uint32_t>(e.EntityId) == static_cast<uint32_t>(id))
				return &e;
		return nullptr;
	}
};

} // namespace larkspur_test
