// A real DNS server for tests: Debian's dnsmasq, started as the test's own
// process on a free loopback port with the records a test gives, answering
// only from them (no upstream, no hosts file; names under its zone that it
// does not hold answer NXDOMAIN), and stopped by its pid. It keeps the test's
// own user and group, so it also starts in a user namespace or a rootless
// container.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifndef LK_DNSMASQ_EXE
#define LK_DNSMASQ_EXE "/usr/sbin/dnsmasq"
#endif

namespace larkspur_test {

class DnsmasqServer {
  public:
	struct Srv {
		const char *target;
		unsigned port;
		unsigned priority;
		unsigned weight;
	};

	DnsmasqServer() = default;
	DnsmasqServer(const DnsmasqServer &) = delete;
	DnsmasqServer &operator=(const DnsmasqServer &) = delete;
	~DnsmasqServer() { stop(); }

	/// The --srv-host options that make dnsmasq answer its first query of
	/// `name` with these records in this order: it answers a name's records
	/// in the reverse order of their options, then moves the first to the end
	/// after each query.
	static std::vector<std::string> srv_in_answer_order(const std::string &name, const std::vector<Srv> &records) {
		std::vector<std::string> options;
		for (auto it = records.rbegin(); it != records.rend(); ++it)
			options.push_back("--srv-host=" + name + "," + it->target + "," + std::to_string(it->port) + "," +
			                  std::to_string(it->priority) + "," + std::to_string(it->weight));
		return options;
	}

	/// Serves `zone` from `options` (dnsmasq record options) on a free port of
	/// 127.0.0.1; false with `error` set when no instance came up.
	bool start(const std::string &zone, const std::vector<std::string> &options, std::string *error) {
		stop();
		for (int attempt = 0; attempt < 20; ++attempt) {
			int candidate = free_port();
			if (candidate <= 0)
				continue;
			std::vector<std::string> args = {LK_DNSMASQ_EXE,
			                                 "--keep-in-foreground",
			                                 "--conf-file=/dev/null",
			                                 "--no-resolv",
			                                 "--no-hosts",
			                                 "--bind-interfaces",
			                                 "--listen-address=127.0.0.1",
			                                 "--port=" + std::to_string(candidate),
			                                 "--local=/" + zone + "/"};
			args.push_back(user_option());
			args.push_back("--group=");
			args.insert(args.end(), options.begin(), options.end());
			if (spawn(args) && wait_ready(static_cast<uint16_t>(candidate))) {
				port = static_cast<uint16_t>(candidate);
				return true;
			}
			stop(); // the port was taken meanwhile, or the start failed: try another
		}
		*error = "dnsmasq did not start (" LK_DNSMASQ_EXE ")";
		return false;
	}

	void stop() {
		if (pid > 0) {
			kill(pid, SIGTERM);
			int status = 0;
			waitpid(pid, &status, 0);
		}
		pid = -1;
		port = 0;
	}

	uint16_t port = 0;
	pid_t pid = -1;

  private:
	// Started as root, dnsmasq switches to the user "nobody" and the group
	// "dip", which a user namespace that maps only the test's user refuses
	// ("dnsmasq did not start"). Named as the test's own user it stays that
	// user. The group is left empty, which makes dnsmasq change no group: any
	// group change starts by dropping the supplementary groups, and a user
	// namespace refuses that even for one's own group. A user without a name
	// gets an empty option too, and dnsmasq looks no user up.
	static std::string user_option() {
		passwd entry;
		passwd *found = nullptr;
		char buffer[4096];
		if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
			return "--user=";
		return std::string("--user=") + found->pw_name;
	}

	// A port free for both UDP and TCP on loopback right now.
	static int free_port() {
		int udp = socket(AF_INET, SOCK_DGRAM, 0);
		int tcp = socket(AF_INET, SOCK_STREAM, 0);
		int found = -1;
		sockaddr_in a = loopback(0);
		socklen_t len = sizeof a;
		if (udp >= 0 && tcp >= 0 && bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
		    getsockname(udp, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
		    bind(tcp, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
			found = ntohs(a.sin_port);
		if (udp >= 0)
			close(udp);
		if (tcp >= 0)
			close(tcp);
		return found;
	}

	static sockaddr_in loopback(uint16_t p) {
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		a.sin_port = htons(p);
		return a;
	}

	bool spawn(const std::vector<std::string> &args) {
		std::vector<char *> argv;
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
		pid_t child = -1;
		int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
		posix_spawn_file_actions_destroy(&actions);
		if (rc != 0)
			return false;
		pid = child;
		return true;
	}

	// Ready once it accepts TCP on the port; false when it exits first or
	// takes longer than 10 s.
	bool wait_ready(uint16_t p) {
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (std::chrono::steady_clock::now() < deadline) {
			int status = 0;
			if (waitpid(pid, &status, WNOHANG) == pid) {
				pid = -1;
				return false;
			}
			int s = socket(AF_INET, SOCK_STREAM, 0);
			sockaddr_in a = loopback(p);
			bool up = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
			if (s >= 0)
				close(s);
			if (up)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return false;
	}
};

} // namespace larkspur_test
