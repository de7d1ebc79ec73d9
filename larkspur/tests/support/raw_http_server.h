// A tiny plain-HTTP server on loopback that keeps each request's raw text, so
// tests can see header lines in the order they went out. One canned reply;
// each connection serves one request and is closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkspur_test {

class RawHttpServer {
  public:
	RawHttpServer() {
		m_listen = socket(AF_INET, SOCK_STREAM, 0);
		int one = 1;
		setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		addr.sin_port = 0;
		bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
		listen(m_listen, 64);
		socklen_t len = sizeof(addr);
		getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
		m_port = ntohs(addr.sin_port);
		m_thread = std::thread([this] { serve(); });
	}
	~RawHttpServer() {
		m_stop = true;
		::shutdown(m_listen, SHUT_RDWR);
		close(m_listen);
		m_thread.join();
	}

	std::string url(const char *path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
	void set_reply(int status, const std::string &body) {
		std::lock_guard<std::mutex> lock(m_mutex);
		m_status = status;
		m_body = body;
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
			std::string raw;
			char buf[4096];
			size_t want = std::string::npos;
			while (raw.size() < want) {
				ssize_t n = recv(fd, buf, sizeof(buf), 0);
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
			std::string reply;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_requests.push_back(raw);
				reply = "HTTP/1.1 " + std::to_string(m_status) +
				        " X\r\nContent-Length: " + std::to_string(m_body.size()) +
				        "\r\nX-Test:  spaced value \r\nConnection: close\r\n\r\n" + m_body;
			}
			send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
			close(fd);
		}
	}

	int m_listen = -1;
	int m_port = 0;
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
	std::mutex m_mutex;
	int m_status = 200;
	std::string m_body = "{\"Result\":{\"Code\":0}}";
	std::vector<std::string> m_requests;
};

} // namespace larkspur_test
