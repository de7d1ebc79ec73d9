// The DNS stand-in's statuses against a server of the test's own on a
// loopback port: each reply is written byte by byte, so the answers a real
// server never sends (an SRV record cut short, a reply cut off inside a
// record) can be shown to fail cleanly rather than be read past their end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dns/dns.h"

namespace {

typedef std::vector<unsigned char> Bytes;

void put16(Bytes &b, unsigned v) {
	b.push_back(static_cast<unsigned char>(v >> 8));
	b.push_back(static_cast<unsigned char>(v));
}

// A name in wire form: "a.b" gives 1 a 1 b 0.
Bytes wire_name(const std::string &name) {
	Bytes b;
	size_t start = 0;
	while (start < name.size()) {
		size_t dot = name.find('.', start);
		if (dot == std::string::npos)
			dot = name.size();
		b.push_back(static_cast<unsigned char>(dot - start));
		b.insert(b.end(), name.begin() + long(start), name.begin() + long(dot));
		start = dot + 1;
	}
	b.push_back(0);
	return b;
}

// SRV data: priority, weight, port, then the target.
Bytes srv_data(unsigned priority, unsigned weight, unsigned port, const std::string &target) {
	Bytes b;
	put16(b, priority);
	put16(b, weight);
	put16(b, port);
	Bytes name = wire_name(target);
	b.insert(b.end(), name.begin(), name.end());
	return b;
}

struct Answer {
	unsigned type;
	Bytes data;
};

// What the server answers every query with.
struct Reply {
	unsigned rcode;
	std::vector<Answer> answers;
	size_t cut = 0; // bytes taken off the end of the reply
};

// A UDP server on 127.0.0.1 (a port of the kernel's choosing) that answers
// each query with the reply set, echoing its id and question.
class Server {
  public:
	Server() {
		fd = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof a;
		if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
		    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
			return;
		port = ntohs(a.sin_port);
		thread = std::thread([this] { serve(); });
	}
	~Server() {
		stop = true;
		if (thread.joinable())
			thread.join();
		if (fd >= 0)
			close(fd);
	}
	void set(const Reply &r) {
		std::lock_guard<std::mutex> lock(mutex);
		reply = r;
	}
	uint16_t port = 0;

  private:
	void serve() {
		while (!stop) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			unsigned char query[512];
			sockaddr_in from;
			socklen_t from_length = sizeof from;
			ssize_t n = recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
			if (n < 12)
				continue;
			Bytes out = answer(query, size_t(n));
			sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), from_length);
		}
	}
	Bytes answer(const unsigned char *query, size_t length) {
		std::lock_guard<std::mutex> lock(mutex);
		size_t question_end = 12;
		while (question_end < length && query[question_end] != 0)
			question_end += 1 + query[question_end];
		question_end += 1 + 4; // the root label, type and class
		Bytes b(query, query + 2);
		put16(b, 0x8180 | (query[2] & 0x01) << 8 | reply.rcode); // a response, recursion desired and available
		put16(b, 1);
		put16(b, unsigned(reply.answers.size()));
		put16(b, 0);
		put16(b, 0);
		b.insert(b.end(), query + 12, query + (question_end < length ? question_end : length));
		for (const Answer &a : reply.answers) {
			put16(b, 0xc00c); // the question's name
			put16(b, a.type);
			put16(b, 1);
			put16(b, 0);
			put16(b, 60);
			put16(b, unsigned(a.data.size()));
			b.insert(b.end(), a.data.begin(), a.data.end());
		}
		b.resize(b.size() - (reply.cut < b.size() ? reply.cut : 0));
		return b;
	}
	int fd = -1;
	std::atomic<bool> stop{false};
	std::mutex mutex;
	Reply reply = {0, {}};
	std::thread thread;
};

const char *const NAME = "_backend._tcp.example.test";

struct Dns : ::testing::Test {
	Server server;
	void SetUp() override {
		ASSERT_NE(server.port, 0) << "no loopback UDP port";
		ASSERT_TRUE(dns::set_server_for_tests("127.0.0.1", server.port));
	}
	void TearDown() override { dns::set_server_for_tests(nullptr, 0); }
};

TEST_F(Dns, SrvAnswersComeBackInAnswerOrderWithTheirFields) {
	server.set({0,
	            {{dns::TYPE_SRV, srv_data(10, 5, 8443, "a.example.test")},
	             {dns::TYPE_CNAME, wire_name("c.example.test")},
	             {dns::TYPE_SRV, srv_data(20, 0, 443, "b.example.test")}}});
	dns::Record *records = nullptr;
	ASSERT_EQ(dns::query(NAME, dns::TYPE_SRV, dns::QUERY_BYPASS_CACHE, &records), dns::STATUS_OK);
	ASSERT_NE(records, nullptr);
	const dns::Record *r = records;
	EXPECT_STREQ(r->name, NAME);
	EXPECT_EQ(r->type, dns::TYPE_SRV);
	EXPECT_STREQ(r->target, "a.example.test");
	EXPECT_EQ(r->priority, 10);
	EXPECT_EQ(r->weight, 5);
	EXPECT_EQ(r->port, 8443);
	ASSERT_NE(r = r->next, nullptr);
	EXPECT_EQ(r->type, dns::TYPE_CNAME);
	EXPECT_STREQ(r->target, "") << "only SRV records have a target";
	ASSERT_NE(r = r->next, nullptr);
	EXPECT_STREQ(r->target, "b.example.test");
	EXPECT_EQ(r->port, 443);
	EXPECT_EQ(r->next, nullptr);
	dns::free_records(records);
}

TEST_F(Dns, EachFailingAnswerHasItsStatusAndNoList) {
	// Each bad record is followed by a good one, so reading past its data
	// lands in the message rather than beyond it.
	const Answer good = {dns::TYPE_SRV, srv_data(1, 1, 1, "a.example.test")};
	Bytes no_target = srv_data(1, 1, 1, "");
	no_target.pop_back(); // six bytes: the target's root label is gone too
	Bytes running_on = srv_data(1, 1, 1, "");
	running_on.back() = 1; // a label of one byte whose byte is the next record's
	const struct {
		const char *what;
		Reply reply;
		int status;
	} cases[] = {
	    {"no such name", {3, {}}, dns::STATUS_NAME_NOT_FOUND},
	    {"no record of the type", {0, {}}, dns::STATUS_NO_DATA},
	    {"the server failed", {2, {}}, dns::STATUS_TRY_AGAIN},
	    {"refused: the resolver tries again elsewhere", {5, {}}, dns::STATUS_TRY_AGAIN},
	    {"the query called malformed", {1, {}}, dns::STATUS_NO_RECOVERY},
	    {"an SRV record without its target", {0, {{dns::TYPE_SRV, no_target}, good}}, dns::STATUS_NO_RECOVERY},
	    {"an SRV target running into the next record",
	     {0, {{dns::TYPE_SRV, running_on}, good}},
	     dns::STATUS_NO_RECOVERY},
	    {"a reply cut off inside the SRV target",
	     {0, {{dns::TYPE_SRV, srv_data(1, 1, 1, "a.example.test")}}, 4},
	     dns::STATUS_NO_RECOVERY},
	};
	for (const auto &c : cases) {
		server.set(c.reply);
		dns::Record dummy = {};
		dns::Record *records = &dummy;
		EXPECT_EQ(dns::query(NAME, dns::TYPE_SRV, dns::QUERY_STANDARD, &records), c.status) << c.what;
		EXPECT_EQ(records, nullptr) << c.what;
	}
}

TEST(DnsArguments, MissingArgumentsAndBadServersAreRefused) {
	dns::Record dummy = {};
	dns::Record *records = &dummy;
	EXPECT_EQ(dns::query(nullptr, dns::TYPE_SRV, 0, &records), dns::STATUS_INTERNAL);
	EXPECT_EQ(records, nullptr);
	EXPECT_EQ(dns::query(NAME, dns::TYPE_SRV, 0, nullptr), dns::STATUS_INTERNAL);
	EXPECT_FALSE(dns::set_server_for_tests("localhost", 53));
	EXPECT_FALSE(dns::set_server_for_tests("::1", 53));
	dns::free_records(nullptr);
}

} // namespace
