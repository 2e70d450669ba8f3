/*
 * Speaks HTTP/1.1 over a plain socket so that tests can see how a reply was framed as well as what
 * it said. raw_request connects a LoopbackSocket, sends the text built by http_request_text, reads
 * until the peer closes and passes the bytes to parse_raw_reply. That read ends because the
 * request asks for the connection to be closed. The socket also works alone for tests that watch a
 * reply arrive or hang up early, and ndjson_lines splits a body into parsed lines.
 */
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace quellor::testing {

// One HTTP exchange read byte for byte, so tests see exactly what went over the wire: the
// chunks as the server cut them and whether the body was properly terminated.
struct RawReply {
    // Stays 0 when the reply ended before its header block did.
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::vector<std::string> chunks;             // chunked bodies: each chunk as sent
    std::string body;                            // de-chunked
    bool complete = false;  // terminating chunk seen, or the announced length arrived
};

// A connected loopback socket, closed on destruction.
class LoopbackSocket {
  public:
    explicit LoopbackSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("connect failed");
        }
    }
    ~LoopbackSocket() { close(); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    void close() {
        // -1 marks the socket as closed, so an early close() followed by the destructor does not
        // close a descriptor number that may have been reused.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    void send_all(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error instead of a SIGPIPE that would end the test program.
            const auto n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    bool wait_readable(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        // A peer that has closed also counts as readable, so true does not promise any bytes.
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }

    // Reads until the peer closes; throws when nothing arrives within `idle` (a safety net, so
    // a broken server fails the test instead of hanging it).
    std::string read_to_end(std::chrono::milliseconds idle = std::chrono::seconds(20)) {
        std::string data;
        char buf[4096];
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            // The limit restarts with each piece, so a reply that keeps trickling in may take
            // longer than `idle` in total.
            if (::poll(&p, 1, static_cast<int>(idle.count())) <= 0) {
                throw std::runtime_error("no data from server");
            }
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            // A close and a receive error both end the read with what has arrived; parse_raw_reply
            // judges from the framing whether that was all.
            if (n <= 0) {
                return data;
            }
            data.append(buf, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
};

inline std::string http_request_text(const std::string& method, const std::string& path,
                                     const std::string& body) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Only POST announces a body length, so pass a body with no other method.
    if (method == "POST") {
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    }
    return req + "\r\n" + body;
}

inline RawReply parse_raw_reply(const std::string& data) {
    RawReply reply;
    const auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return reply;
    }
    const std::string head = data.substr(0, head_end);
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200.
    reply.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
        // `pos` rests on the line break before a header. With "HTTP/1.1 200 OK" as the first line
        // it starts at 15, and the first header at 17.
        const auto next = head.find("\r\n", pos + 2);
        const std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) {
                // tolower is undefined for negative values, which a plain char above 127 may be.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        pos = next;
    }
    std::string rest = data.substr(head_end + 4);
    if (reply.headers["transfer-encoding"] == "chunked") {
        std::size_t at = 0;
        while (true) {
            const auto eol = rest.find("\r\n", at);
            if (eol == std::string::npos) {
                break;
            }
            // Chunk sizes are hexadecimal: "1a" announces 26 bytes.
            const std::size_t size = std::stoul(rest.substr(at, eol - at), nullptr, 16);
            if (size == 0) {
                reply.complete = true;
                break;
            }
            // A chunk cut off by the end of the data is not recorded, and `complete` stays false.
            if (eol + 2 + size > rest.size()) {
                break;
            }
            reply.chunks.push_back(rest.substr(eol + 2, size));
            reply.body += reply.chunks.back();
            // Skips the size line, the data and the break after it: for "5\r\nhello\r\n" at 0, eol
            // is 1 and the next chunk starts at 10.
            at = eol + 2 + size + 2;
        }
    } else {
        reply.body = rest;
        const auto length = reply.headers.find("content-length");
        // Without an announced length the closing of the connection ends the body, so whatever
        // arrived counts as complete.
        reply.complete = length == reply.headers.end() ||
                         std::stoul(length->second) == static_cast<unsigned long>(rest.size());
    }
    return reply;
}

inline RawReply raw_request(int port, const std::string& method, const std::string& path,
                            const std::string& body = {}) {
    LoopbackSocket socket(port);
    socket.send_all(http_request_text(method, path, body));
    return parse_raw_reply(socket.read_to_end());
}

// The lines of an NDJSON body, each parsed (a line that is not JSON fails the parse).
inline std::vector<nlohmann::ordered_json> ndjson_lines(const std::string& body) {
    // ordered_json keeps the keys in the order they were sent, so a test can check that too.
    std::vector<nlohmann::ordered_json> lines;
    std::size_t start = 0;
    while (start < body.size()) {
        const auto end = body.find('\n', start);
        const std::string line =
            body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) {
            lines.push_back(nlohmann::ordered_json::parse(line));
        }
        // A last line without a newline has been parsed by now.
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

}  // namespace quellor::testing
