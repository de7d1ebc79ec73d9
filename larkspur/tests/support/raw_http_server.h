// A tiny HTTPS server on loopback, with the build's pinned server key, that
// keeps each request's raw text, so tests can see header lines in the order
// they went out. One canned reply, at once or paced (silence, a byte at a
// time); each connection serves one request and is closed. SilentListener is
// a bare listening socket that never accepts on its own: a test asks it
// afterwards whether anyone connected at all.
//
// The key and certificate paths come from the build (LK_TEST_TLS_KEY,
// LK_TEST_TLS_CERT), the same key the client pins by default.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkspur_test {

/// A loopback listening socket on a free port; -1 when none could be had.
inline int listen_on_loopback(int &port) {
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = 0;
	if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
		close(fd);
		return -1;
	}
	socklen_t len = sizeof(addr);
	getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
	port = ntohs(addr.sin_port);
	return fd;
}

class RawHttpServer {
  public:
	RawHttpServer() {
		m_ctx = SSL_CTX_new(TLS_server_method());
		m_tls_ready = m_ctx && SSL_CTX_use_certificate_chain_file(m_ctx, LK_TEST_TLS_CERT) == 1 &&
		              SSL_CTX_use_PrivateKey_file(m_ctx, LK_TEST_TLS_KEY, SSL_FILETYPE_PEM) == 1;
		m_listen = listen_on_loopback(m_port);
		m_thread = std::thread([this] { serve(); });
	}
	~RawHttpServer() {
		m_stop = true;
		::shutdown(m_listen, SHUT_RDWR);
		close(m_listen);
		m_thread.join();
		SSL_CTX_free(m_ctx);
	}

	/// False when the build's key or certificate could not be loaded.
	bool ready() const { return m_tls_ready && m_listen >= 0; }
	int port() const { return m_port; }
	std::string url(const char *path) const { return "https://127.0.0.1:" + std::to_string(m_port) + path; }
	void set_reply(int status, const std::string &body) {
		std::lock_guard<std::mutex> lock(m_mutex);
		m_status = status;
		m_body = body;
	}
	/// How the next replies go out: silence_ms of silence first (after the
	/// head when head_first), then the body a byte every byte_ms. The silence
	/// ends early when the client hangs up, and then nothing more is written.
	void set_pace(bool head_first, int silence_ms, int byte_ms) {
		// A client that gave up closes under the writes that follow.
		signal(SIGPIPE, SIG_IGN);
		std::lock_guard<std::mutex> lock(m_mutex);
		m_head_first = head_first;
		m_silence_ms = silence_ms;
		m_byte_ms = byte_ms;
	}
	std::vector<std::string> requests() {
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_requests;
	}

	/// The header lines of a raw request, in order, without the request line.
	static std::vector<std::string> header_lines(const std::string &raw) {
		std::vector<std::string> lines;
		size_t end = raw.find("\r\n\r\n");
		size_t pos = raw.find("\r\n");
		while (pos != std::string::npos && pos < end) {
			size_t next = raw.find("\r\n", pos + 2);
			lines.push_back(raw.substr(pos + 2, next - pos - 2));
			pos = next;
		}
		return lines;
	}
	static std::string body_of(const std::string &raw) {
		size_t end = raw.find("\r\n\r\n");
		return end == std::string::npos ? std::string() : raw.substr(end + 4);
	}

  private:
	void serve() {
		while (!m_stop) {
			int fd = accept(m_listen, nullptr, nullptr);
			if (fd < 0)
				break;
			timeval timeout{5, 0}; // a client that stalls cannot hold the test up
			setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
			SSL *ssl = SSL_new(m_ctx);
			SSL_set_fd(ssl, fd);
			// A client that refuses the key ends the handshake: nothing to log.
			if (SSL_accept(ssl) == 1)
				serve_one(ssl);
			SSL_free(ssl);
			close(fd);
			ERR_clear_error();
		}
	}
	void serve_one(SSL *ssl) {
		std::string raw;
		char buf[4096];
		size_t want = std::string::npos;
		while (raw.size() < want) {
			int n = SSL_read(ssl, buf, sizeof(buf));
			if (n <= 0)
				break;
			raw.append(buf, static_cast<size_t>(n));
			size_t end = raw.find("\r\n\r\n");
			if (end != std::string::npos && want == std::string::npos) {
				size_t length = 0;
				size_t at = raw.find("Content-Length: ");
				if (at != std::string::npos && at < end)
					length = std::stoul(raw.substr(at + 16));
				want = end + 4 + length;
			}
		}
		std::string head, body;
		bool head_first = false;
		int silence_ms = 0, byte_ms = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_requests.push_back(raw);
			head = "HTTP/1.1 " + std::to_string(m_status) + " X\r\nContent-Length: " + std::to_string(m_body.size()) +
			       "\r\nX-Test:  spaced value \r\nConnection: close\r\n\r\n";
			body = m_body;
			head_first = m_head_first;
			silence_ms = m_silence_ms;
			byte_ms = m_byte_ms;
		}
		if (!head_first)
			body = head + body;
		if ((head_first && !write_all(ssl, head)) || !quiet_for(ssl, silence_ms))
			return;
		if (byte_ms <= 0 && !write_all(ssl, body))
			return;
		if (byte_ms > 0)
			for (char c : body)
				if (!write_all(ssl, std::string(1, c)) || !quiet_for(ssl, byte_ms))
					return;
		SSL_shutdown(ssl);
	}
	static bool write_all(SSL *ssl, const std::string &text) {
		size_t sent = 0;
		while (sent < text.size()) {
			int n = SSL_write(ssl, text.data() + sent, static_cast<int>(text.size() - sent));
			if (n <= 0)
				return false;
			sent += static_cast<size_t>(n);
		}
		return true;
	}
	/// Writes nothing for ms; false when the client hung up (or the server
	/// stops) first.
	bool quiet_for(SSL *ssl, int ms) {
		const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
		while (!m_stop && std::chrono::steady_clock::now() < until) {
			pollfd p{SSL_get_fd(ssl), POLLIN, 0};
			if (poll(&p, 1, 20) > 0)
				return false; // the client sends nothing more: it closed
		}
		return !m_stop;
	}

	SSL_CTX *m_ctx = nullptr;
	bool m_tls_ready = false;
	int m_listen = -1;
	int m_port = 0;
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
	std::mutex m_mutex;
	int m_status = 200;
	std::string m_body = "{\"Result\":{\"Code\":0}}";
	bool m_head_first = false;
	int m_silence_ms = 0;
	int m_byte_ms = 0;
	std::vector<std::string> m_requests;
};

class SilentListener {
  public:
	SilentListener() { m_listen = listen_on_loopback(m_port); }
	~SilentListener() { close(m_listen); }
	int port() const { return m_port; }
	/// Connections that reached the socket so far, taken off its queue. A
	/// client's connect completes in the kernel before it can send a byte, so
	/// a client that is done and left nothing here never sent one.
	int connections() {
		int count = 0;
		int flags = fcntl(m_listen, F_GETFL, 0);
		fcntl(m_listen, F_SETFL, flags | O_NONBLOCK);
		for (int fd; (fd = accept(m_listen, nullptr, nullptr)) >= 0; ++count)
			close(fd);
		fcntl(m_listen, F_SETFL, flags);
		return count;
	}

  private:
	int m_listen = -1;
	int m_port = 0;
};

} // namespace larkspur_test
