// backend_standin: the local stand-in for the backend service. Three HTTPS
// listeners on 127.0.0.1 (auth, data, item, each answering only its own
// paths), an optional fourth HTTPS listener with a key the client does not
// pin (serving the auth paths), and a plain-HTTP control port for tests
// (control.h documents it). Run with --help for the options.
#include "backend_standin/control.h"
#include "backend_standin/protocol.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace backend_standin;

namespace {

// Starts, runs and stops the server process around the request handlers. main parses the options,
// stops an earlier instance, forks for --daemon, blocks the stop signals, binds the ports, writes
// the pid and ready files, starts one thread per listener and then sleeps in sigwait. Requests
// arrive on worker threads in serve or handle_control, which work on one Shared object. The order
// matters: the fork comes before any thread, the signal mask before the servers, and the files
// after the port numbers are final. A stop signal sets g_stopping, after which the listeners are
// stopped and joined.
constexpr const char *kHost = "127.0.0.1";

// usage repeats these defaults by hand, so a change here needs one there.
struct Options {
	int auth_port = 18441;
	int data_port = 18442;
	int item_port = 18443;
	int control_port = 18440;
	int unpinned_port = 18444;
	std::string key, cert, unpinned_key, unpinned_cert;
	std::string pid_file, ready_file, log_file;
	bool daemon = false;
	bool stop = false;
	bool exit_with_parent = false;
	size_t log_capacity = 2000;
	size_t max_body = 1024 * 1024;
};

void usage() {
	std::fprintf(stderr, "usage: backend_standin --key FILE --cert FILE [options]\n"
	                     "       backend_standin --stop --pid-file FILE\n"
	                     "  --auth-port N      (18441)   --data-port N (18442)   --item-port N (18443)\n"
	                     "  --control-port N   (18440, plain HTTP)\n"
	                     "  --unpinned-port N  (18444)   served only with --unpinned-key and --unpinned-cert\n"
	                     "  port 0 takes any free port; --ready-file tells which\n"
	                     "  --pid-file FILE    write the pid; a stale stand-in named there is stopped first\n"
	                     "  --ready-file FILE  write {\"auth\":port,...} once every listener is up\n"
	                     "  --daemon           detach once listening (stdio to --log-file or /dev/null)\n"
	                     "  --log-file FILE    --log-capacity N (2000 requests)   --max-body BYTES (1048576)\n"
	                     "  --exit-with-parent stop when the starting process goes away (test binaries)\n");
}

// Takes a decimal number with nothing after it: "80x" fails because end stops at the x. The empty
// string needs its own test, since strtol leaves end at its terminating zero. A number too large
// for long comes back as LONG_MAX and fails the range test. 0 passes, as bind_listener takes it
// for any free port.
bool parse_port(const char *s, int *out) {
	char *end = nullptr;
	long v = std::strtol(s, &end, 10);
	if (*s == '\0' || *end != '\0' || v < 0 || v > 65535)
		return false;
	*out = static_cast<int>(v);
	return true;
}

// Unlike a port, 0 is refused. The largest accepted value is 1ull << 32, that is 4294967296.
bool parse_size(const char *s, size_t *out) {
	char *end = nullptr;
	unsigned long long v = std::strtoull(s, &end, 10);
	if (*s == '\0' || *end != '\0' || v == 0 || v > (1ull << 32))
		return false;
	*out = static_cast<size_t>(v);
	return true;
}

bool parse_options(int argc, char **argv, Options *o) {
	for (int i = 1; i < argc; ++i) {
		std::string a = argv[i];
		// Null when the option is the last argument, so an option that needs a value fails instead
		// of reading past the end.
		const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
		// The ++i steps over the value just used. It stands last, so a bad value leaves i alone,
		// and it is never 0 here, so it also counts as true in the && chain.
		auto port = [&](int *p) { return v && parse_port(v, p) && ++i; };
		auto text = [&](std::string *s) {
			if (!v)
				return false;
			*s = v;
			++i;
			return true;
		};
		bool ok = true;
		if (a == "--auth-port")
			ok = port(&o->auth_port);
		else if (a == "--data-port")
			ok = port(&o->data_port);
		else if (a == "--item-port")
			ok = port(&o->item_port);
		else if (a == "--control-port")
			ok = port(&o->control_port);
		else if (a == "--unpinned-port")
			ok = port(&o->unpinned_port);
		else if (a == "--key")
			ok = text(&o->key);
		else if (a == "--cert")
			ok = text(&o->cert);
		else if (a == "--unpinned-key")
			ok = text(&o->unpinned_key);
		else if (a == "--unpinned-cert")
			ok = text(&o->unpinned_cert);
		else if (a == "--pid-file")
			ok = text(&o->pid_file);
		else if (a == "--ready-file")
			ok = text(&o->ready_file);
		else if (a == "--log-file")
			ok = text(&o->log_file);
		else if (a == "--log-capacity")
			ok = v && parse_size(v, &o->log_capacity) && ++i;
		else if (a == "--max-body")
			ok = v && parse_size(v, &o->max_body) && ++i;
		else if (a == "--daemon")
			o->daemon = true;
		else if (a == "--stop")
			o->stop = true;
		else if (a == "--exit-with-parent")
			o->exit_with_parent = true;
		else
			ok = false;
		if (!ok) {
			std::fprintf(stderr, "backend_standin: bad option %s\n", a.c_str());
			return false;
		}
	}
	// Stopping serves nothing and needs no key or certificate; main tests for the pid file itself.
	if (o->stop)
		return true;
	if (o->key.empty() || o->cert.empty()) {
		std::fprintf(stderr, "backend_standin: --key and --cert are required\n");
		return false;
	}
	return true;
}

// ---------------------------------------------------------------------------
// Pid file: finding and stopping an earlier stand-in

pid_t read_pid(const std::string &file) {
	// Gives 0 for a missing or non-numeric file and for any pid up to 1. kill takes 0 and negative
	// numbers as process groups, and 1 is init, so none of them may reach it.
	std::ifstream in(file);
	long pid = 0;
	if (!(in >> pid) || pid <= 1)
		return 0;
	return static_cast<pid_t>(pid);
}

// Only a live process running this program counts, so a stale pid file whose
// number was reused by another program never gets that program killed.
bool is_standin(pid_t pid) {
	if (pid <= 1 || kill(pid, 0) != 0)
		return false;
	char link[64];
	std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
	char target[4096];
	// readlink adds no terminating zero, so one byte is kept free for it.
	ssize_t n = readlink(link, target, sizeof target - 1);
	if (n <= 0)
		return false;
	target[n] = '\0';
	std::string exe = target;
	// Linux adds this suffix to the link when the executable was deleted or replaced while
	// running, as after a rebuild. Without cutting it off, the old process would not be
	// recognised.
	const std::string deleted = " (deleted)";
	if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
		exe.resize(exe.size() - deleted.size());
	size_t slash = exe.rfind('/');
	return exe.substr(slash == std::string::npos ? 0 : slash + 1) == "backend_standin";
}

// A process that exited but was not reaped yet has no executable left, so it
// counts as gone: it holds no port any more.
bool wait_gone(pid_t pid, int ms) {
	// Polls in steps of 20 ms for about ms milliseconds; waitpid would work only for a child of
	// this process.
	for (int waited = 0; is_standin(pid); waited += 20) {
		if (waited >= ms)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return true;
}

// Stops the stand-in named in the pid file; true when none is left running.
// The pid file stays when the process outlives SIGKILL.
bool stop_from_pid_file(const std::string &file, bool quiet) {
	pid_t pid = read_pid(file);
	if (pid == 0 || !is_standin(pid)) {
		if (!quiet)
			std::fprintf(stderr, "backend_standin: no running stand-in in %s\n", file.c_str());
		std::remove(file.c_str());
		return true;
	}
	// SIGTERM lets the old process shut down in order and remove its own files. It gets 10
	// seconds, and after SIGKILL another 5.
	kill(pid, SIGTERM);
	if (!wait_gone(pid, 10000)) {
		std::fprintf(stderr, "backend_standin: pid %d ignored SIGTERM, killing it\n", static_cast<int>(pid));
		kill(pid, SIGKILL);
		if (!wait_gone(pid, 5000)) {
			std::fprintf(stderr, "backend_standin: pid %d is still running\n", static_cast<int>(pid));
			return false;
		}
	}
	std::remove(file.c_str());
	if (!quiet)
		std::fprintf(stderr, "backend_standin: stopped pid %d\n", static_cast<int>(pid));
	return true;
}

// Writes beside the target and renames over it, which replaces the file in one step: a reader
// polling for it finds the old content or the new, not a half-written file. The inner scope closes
// the stream, and so flushes it, before the rename.
bool write_file_atomically(const std::string &file, const std::string &text) {
	std::string tmp = file + ".tmp";
	{
		std::ofstream out(tmp, std::ios::trunc);
		if (!(out << text))
			return false;
	}
	return std::rename(tmp.c_str(), file.c_str()) == 0;
}

// ---------------------------------------------------------------------------
// Serving

std::atomic<bool> g_stopping{false};

// main holds one instance and the handlers capture it by reference, so it must outlive the
// servers.
struct Shared {
	Store store;
	Control control;
	// Written once before the listener threads start and only read afterwards, so it needs no
	// lock.
	std::string health;
};

void serve(Shared &shared, Service service, const httplib::Request &r, httplib::Response &res) {
	WireRequest req;
	req.service = service;
	req.method = r.method;
	req.path = r.path;
	req.target = r.target;
	for (const auto &h : r.headers) {
		// cpp-httplib adds the peer's address as pseudo headers; they were
		// never on the wire.
		if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" || h.first == "LOCAL_PORT")
			continue;
		std::string name = h.first;
		for (char &c : name)
			c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		req.headers[name] = h.second;
	}
	req.body = r.body;

	RequestScope scope = resolve_scope(shared.store, req);
	FaultAction fault = take_fault(shared.control, req, scope);
	if (fault.matched && fault.delay_ms > 0) {
		// In slices, so that stopping the stand-in never waits out a long delay.
		auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.delay_ms);
		while (!g_stopping && std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	if (fault.matched && fault.kind == FaultKind::close) {
		// Shutting the socket down under the TLS session ends the exchange
		// before any byte of a reply; cpp-httplib's own write then fails and
		// it closes the socket as usual.
		if (r.ssl)
			::shutdown(SSL_get_fd(r.ssl), SHUT_RDWR);
		record_request(shared.control, req, scope, 0, fault.name);
		res.status = 500;
		return;
	}
	WireReply reply;
	std::string fault_name;
	if (fault.matched && fault.kind != FaultKind::delay) {
		reply = fault.reply;
		fault_name = fault.name;
	} else {
		reply = handle_request(shared.store, req);
		if (fault.matched)
			fault_name = fault.name;
	}
	res.status = reply.status;
	res.set_content(reply.body, "application/json");
	record_request(shared.control, req, scope, reply.status, fault_name);
}

void common_setup(httplib::Server &srv, const Options &o, size_t threads) {
	// cpp-httplib's default adds SO_REUSEPORT, which lets a second stand-in
	// bind the same ports and share the traffic; a taken port must fail.
	// Accepted sockets inherit TCP_NODELAY, without which every small reply
	// waits on the client's delayed acknowledgement.
	srv.set_socket_options([](socket_t sock) {
		int yes = 1;
		setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
		setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
	});
	// cpp-httplib refuses a larger body itself, and the error handler below gives that refusal its
	// JSON body.
	srv.set_payload_max_length(o.max_body);
	// In seconds: an idle connection gives its worker back after 2, and a stalled read ends after
	// 10.
	srv.set_keep_alive_timeout(2);
	srv.set_read_timeout(10);
	// cpp-httplib holds a worker per open connection (keep-alive included)
	// and per delayed reply, and many test processes share one stand-in.
	srv.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
	// Also runs for refusals made by the handlers. Those already have a JSON body, which the test
	// for an empty one preserves.
	srv.set_error_handler([](const httplib::Request &, httplib::Response &res) {
		if (res.body.empty())
			res.set_content(envelope_json(1, "HTTP " + std::to_string(res.status)), "application/json");
	});
}

void setup_service(httplib::Server &srv, Shared &shared, Service service, const Options &o) {
	common_setup(srv, o, 64);
	// service is captured by copy because the parameter is gone by the time a request arrives;
	// shared is captured by reference.
	auto handler = [&shared, service](const httplib::Request &r, httplib::Response &res) {
		serve(shared, service, r, res);
	};
	// The pattern matches any path, so unknown paths and unsuitable methods are answered by
	// handle_request rather than by cpp-httplib.
	srv.Get(".*", handler);
	srv.Post(".*", handler);
	srv.Put(".*", handler);
	srv.Delete(".*", handler);
	srv.Patch(".*", handler);
	srv.Options(".*", handler);
}

void setup_control(httplib::Server &srv, Shared &shared, const Options &o) {
	common_setup(srv, o, 16);
	auto handler = [&shared](const httplib::Request &r, httplib::Response &res) {
		// A multimap, so a parameter given more than once reaches handle_control with all its
		// values.
		std::multimap<std::string, std::string> query(r.params.begin(), r.params.end());
		WireReply reply = handle_control(shared.control, shared.store, r.method, r.path, query, r.body, shared.health);
		res.status = reply.status;
		res.set_content(reply.body, "application/json");
	};
	srv.Get(".*", handler);
	srv.Post(".*", handler);
	srv.Delete(".*", handler);
	srv.Put(".*", handler);
}

struct Listener {
	// Also the key in ports_json and the text control_port_of compares, so "control" cannot be
	// renamed in one place only.
	const char *name;
	std::unique_ptr<httplib::Server> server;
	// The port asked for; when that is 0, bind_listener replaces it with the one the system chose.
	int port;
};

// Only binds. Requests are taken later by listen_after_bind, so main can still give up before any
// thread runs.
bool bind_listener(Listener &l, std::string *error) {
	// An SSLServer with an unusable key or certificate is still constructed; the failure shows
	// only through is_valid.
	if (!l.server->is_valid()) {
		*error = std::string("cannot load the key or certificate of the ") + l.name + " listener";
		return false;
	}
	if (l.port == 0) {
		l.port = l.server->bind_to_any_port(kHost);
		if (l.port > 0)
			return true;
	} else if (l.server->bind_to_port(kHost, l.port)) {
		return true;
	}
	*error = std::string("cannot listen on ") + kHost + ":" + std::to_string(l.port) + " (" + l.name +
	         "): the port is taken by another program (or another build's stand-in)";
	return false;
}

// Meaningful only after binding, when a port given as 0 has its real number. The result looks like
// {"pid":4242,"auth":18441,"data":18442} and so on, in listener order.
std::string ports_json(const std::vector<Listener> &listeners) {
	rapidjson::StringBuffer sb;
	rapidjson::Writer<rapidjson::StringBuffer> w(sb);
	w.StartObject();
	w.Key("pid");
	w.Int(static_cast<int>(getpid()));
	for (const Listener &l : listeners) {
		w.Key(l.name);
		w.Int(l.port);
	}
	w.EndObject();
	return std::string(sb.GetString(), sb.GetSize());
}

int control_port_of(const std::vector<Listener> &listeners) {
	for (const Listener &l : listeners)
		if (std::strcmp(l.name, "control") == 0)
			return l.port;
	return 0;
}

// The parent half of --daemon: waits for the child to report, then for its
// control port to answer.
int await_daemon(int fd, pid_t child) {
	std::string msg;
	char buf[512];
	ssize_t n;
	// Reads until end of file, which comes when the child closes its end after reporting, or
	// exits. An empty message therefore means it ended without a report.
	while ((n = read(fd, buf, sizeof buf)) > 0)
		msg.append(buf, static_cast<size_t>(n));
	close(fd);
	if (msg.compare(0, 3, "ok ") != 0) {
		std::fprintf(stderr, "backend_standin: %s\n", msg.empty() ? "the server exited during start-up" : msg.c_str());
		return 1;
	}
	// "ok 18440" gives 18440, read from offset 3. The number has to come from the child because
	// --control-port 0 lets the system choose it.
	int control_port = std::atoi(msg.c_str() + 3);
	httplib::Client client(kHost, control_port);
	client.set_connection_timeout(1);
	// Up to 100 tries, 50 ms apart: about 5 seconds when each connection is refused at once.
	for (int i = 0; i < 100; ++i) {
		auto res = client.Get("/control/health");
		if (res && res->status == 200) {
			std::printf("backend_standin: running as pid %d, control port %d\n", static_cast<int>(child), control_port);
			return 0;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	std::fprintf(stderr, "backend_standin: pid %d does not answer on its control port %d\n", static_cast<int>(child),
	             control_port);
	return 1;
}

// Without a pipe (fd is -1 in the foreground) errors go to stderr and the "ok" message is dropped,
// as no parent waits for it.
void report(int fd, const std::string &msg) {
	if (fd >= 0) {
		ssize_t ignored = write(fd, msg.data(), msg.size());
		(void)ignored;
	} else if (msg.compare(0, 3, "ok ") != 0) {
		std::fprintf(stderr, "backend_standin: %s\n", msg.c_str());
	}
}

} // namespace

int main(int argc, char **argv) {
	Options o;
	// Help is recognised only as the sole argument; parse_options does not know it.
	if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
		usage();
		return 0;
	}
	if (!parse_options(argc, argv, &o)) {
		usage();
		return 2;
	}
	if (o.stop) {
		if (o.pid_file.empty()) {
			std::fprintf(stderr, "backend_standin: --stop needs --pid-file\n");
			return 2;
		}
		return stop_from_pid_file(o.pid_file, false) ? 0 : 1;
	}
	// Comes before the binding below, because an earlier instance may still hold the same ports.
	if (!o.pid_file.empty())
		stop_from_pid_file(o.pid_file, true);

	int report_fd = -1;
	if (o.daemon) {
		int fds[2];
		if (pipe(fds) != 0) {
			std::perror("backend_standin: pipe");
			return 1;
		}
		// Forks while there is still one thread, since only the calling thread goes on in the
		// child. The parent waits for the report, so its exit status tells whether the start
		// worked.
		pid_t child = fork();
		if (child < 0) {
			std::perror("backend_standin: fork");
			return 1;
		}
		if (child > 0) {
			// With its own copy of the write end open, the parent would never see end of file.
			close(fds[1]);
			return await_daemon(fds[0], child);
		}
		close(fds[0]);
		report_fd = fds[1];
		// A new session detaches the child from the caller's terminal.
		setsid();
	}

	// Signals are taken by sigwait below; every thread started from here on
	// inherits the mask. A peer that goes away must not kill the process.
	signal(SIGPIPE, SIG_IGN);
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGTERM);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGHUP);
	// Blocked signals stay pending until sigwait takes them, instead of ending the process at
	// once.
	pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

	// Declared before the listeners, so it is destroyed after the servers whose handlers refer to
	// it.
	Shared shared;
	shared.control.log_capacity = o.log_capacity;

	// The setup calls below choose listeners by index, so the order of these insertions matters: 0
	// to 2 are the services, 3 the control port and 4 the optional one.
	std::vector<Listener> listeners;
	listeners.push_back({"auth", std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str()), o.auth_port});
	listeners.push_back({"data", std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str()), o.data_port});
	listeners.push_back({"item", std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str()), o.item_port});
	listeners.push_back({"control", std::make_unique<httplib::Server>(), o.control_port});
	// Both files are needed; with just one given, this listener is left out without an error.
	const bool unpinned = !o.unpinned_key.empty() && !o.unpinned_cert.empty();
	if (unpinned)
		listeners.push_back({"unpinned",
		                     std::make_unique<httplib::SSLServer>(o.unpinned_cert.c_str(), o.unpinned_key.c_str()),
		                     o.unpinned_port});

	setup_service(*listeners[0].server, shared, Service::auth, o);
	setup_service(*listeners[1].server, shared, Service::data, o);
	setup_service(*listeners[2].server, shared, Service::item, o);
	setup_control(*listeners[3].server, shared, o);
	if (unpinned)
		setup_service(*listeners[4].server, shared, Service::auth, o);

	// All ports are bound before a file is written or a thread started, so a taken port ends the
	// start early.
	for (Listener &l : listeners) {
		std::string error;
		if (!bind_listener(l, &error)) {
			report(report_fd, error);
			return 1;
		}
	}
	shared.health =
	    "{\"status\":\"ok\",\"pid\":" + std::to_string(getpid()) + ",\"ports\":" + ports_json(listeners) + "}";

	// Written after the fork, so with --daemon it holds the pid of the child that serves, not of
	// the process the user started.
	if (!o.pid_file.empty() && !write_file_atomically(o.pid_file, std::to_string(getpid()) + "\n")) {
		report(report_fd, "cannot write the pid file " + o.pid_file);
		return 1;
	}
	if (!o.ready_file.empty() && !write_file_atomically(o.ready_file, ports_json(listeners) + "\n")) {
		report(report_fd, "cannot write the ready file " + o.ready_file);
		return 1;
	}

	std::vector<std::thread> threads;
	for (Listener &l : listeners) {
		// A raw pointer to the server, which stays in place on the heap; listeners keeps the
		// ownership and lives until after the joins.
		httplib::Server *srv = l.server.get();
		threads.emplace_back([srv] { srv->listen_after_bind(); });
	}
	// stop() only reaches a listener that is already running.
	for (Listener &l : listeners)
		for (int i = 0; i < 5000 && !l.server->is_running(); ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	if (o.daemon) {
		// Up to here the child shares the caller's stdio. It lets go before it reports "ok", so a
		// caller reading that output to its end is not held up by the daemon.
		int devnull = open("/dev/null", O_RDWR);
		int out = o.log_file.empty() ? devnull : open(o.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
		if (out < 0)
			out = devnull;
		dup2(devnull, 0);
		dup2(out, 1);
		dup2(out, 2);
		report(report_fd, "ok " + std::to_string(control_port_of(listeners)));
		// Gives await_daemon the end of file it reads for.
		close(report_fd);
	}
	std::fprintf(stderr, "backend_standin: pid %d listening on %s\n", static_cast<int>(getpid()),
	             ports_json(listeners).c_str());

	// A test binary that crashes must not leave its stand-in holding the
	// test's output pipe (CTest would wait for it until the time-out).
	std::thread parent_watch;
	if (o.exit_with_parent) {
		// When the parent dies the system hands this process to another one, so a changed getppid
		// means the starter is gone.
		pid_t parent = getppid();
		parent_watch = std::thread([parent] {
			while (!g_stopping) {
				if (getppid() != parent) {
					// Reaches sigwait below like a SIGTERM from outside, so the shutdown takes the
					// same path.
					kill(getpid(), SIGTERM);
					return;
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
			}
		});
	}

	int sig = 0;
	sigwait(&stop_signals, &sig);
	// Set before anything is joined: the watch thread and delayed requests in serve poll it, and
	// the joins below would otherwise wait for them.
	g_stopping = true;
	if (parent_watch.joinable())
		parent_watch.join();
	// stop makes listen_after_bind return and so ends that listener's thread. The joins then make
	// sure no thread still uses shared or a server when main returns.
	for (Listener &l : listeners)
		l.server->stop();
	for (std::thread &t : threads)
		t.join();
	// Another instance may have written its own pid there in the meantime, and that file has to
	// stay.
	if (!o.pid_file.empty() && read_pid(o.pid_file) == getpid())
		std::remove(o.pid_file.c_str());
	if (!o.ready_file.empty())
		std::remove(o.ready_file.c_str());
	std::fprintf(stderr, "backend_standin: stopped by signal %d\n", sig);
	return 0;
}
