/*
 * Serves each accepted connection on one worker thread, through a socket stream that bounds reads
 * by time and bytes. The connection loop waits for a request, opens the header phase and hands the
 * stream to the library, whose callback after the headers opens the body phase with its own
 * limits. A read past a limit fails and leaves a flag behind, which the loop checks to end the
 * connection. A thread-local pointer to the stream lets handlers reach those flags, and the
 * listening socket's value tells waits that the server is stopping.
 */
#include "dev_service/guarded_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quellor::devservice {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_HEADER_BYTES = 64u * 1024;
constexpr auto WRITE_TIME = std::chrono::seconds(10);
constexpr auto LINGER_TIME = std::chrono::seconds(1);
// How often a waiting worker looks whether the server is stopping.
constexpr auto STOP_CHECK = std::chrono::milliseconds(200);

// On failure ip and port keep whatever the caller put there.
void address_of(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    const int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&address), &size)
                        : getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
    if (rc != 0) {
        return;
    }
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    // The numeric flags avoid a name lookup, which could hold the worker on DNS.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host.data(), host.size(),
                    service.data(), service.size(), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host.data();
        port = std::atoi(service.data());
    }
}

// A socket stream whose reads fail once the current phase's deadline or byte cap is passed.
class DeadlineStream final : public httplib::Stream {
  public:
    DeadlineStream(int sock, const std::atomic<socket_t>& listener)
        : sock_(sock), listener_(listener) {}

    // Waits up to `idle` for the next request's first byte.
    bool wait_for_request(std::chrono::milliseconds idle) {
        // Bytes left over from the last recv may already begin a pipelined request, and poll would
        // not report them because they have left the socket.
        return pos_ < end_ || wait(POLLIN, Clock::now() + idle);
    }
    void start_headers(std::chrono::milliseconds time) {
        deadline_ = Clock::now() + time;
        cap_ = MAX_HEADER_BYTES;
        counted_ = 0;
        in_body_ = false;
    }
    void start_body(std::chrono::milliseconds time, std::size_t cap) {
        deadline_ = Clock::now() + time;
        cap_ = cap;
        counted_ = 0;
        in_body_ = true;
    }
    // Headers over their own cap set over_cap_ as well, so the phase has to be checked too.
    bool body_too_large() const { return in_body_ && over_cap_; }
    bool must_close() const { return over_cap_ || timed_out_ || close_after_; }
    void close_after() { close_after_ = true; }

    bool is_readable() const override {
        return pos_ < end_ || const_cast<DeadlineStream*>(this)->wait(POLLIN, deadline_);
    }
    bool is_writable() const override {
        // Every write gets a fresh WRITE_TIME, so a long reply may take more than 10 seconds in
        // total while the client keeps taking data.
        return const_cast<DeadlineStream*>(this)->wait(POLLOUT, Clock::now() + WRITE_TIME);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == end_) {
            if (!wait(POLLIN, deadline_)) {
                timed_out_ = true;
                return -1;
            }
            const ssize_t got = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
            if (got <= 0) {
                return got;
            }
            pos_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const std::size_t n = std::min(size, end_ - pos_);
        // Counts bytes handed out, not bytes received, so body bytes that came in the same recv as
        // the headers are charged to the body. Reaching the cap exactly is allowed: with a cap of
        // 65536 and 65530 counted, n = 6 passes, while n = 7 fails and delivers nothing.
        if (counted_ + n > cap_) {
            over_cap_ = true;
            return -1;
        }
        counted_ += n;
        std::memcpy(ptr, buffer_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        ssize_t sent = 0;
        do {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. Fewer
            // than size bytes may go out; the caller gets the real count.
            sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    // Polls in short slices so a stopping server is noticed; false at the deadline.
    bool wait(short events, Clock::time_point deadline) {
        while (listener_ != INVALID_SOCKET) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                return false;
            }
            const auto slice = std::min<Clock::duration>(left, STOP_CHECK);
            pollfd fd{sock_, events, 0};
            // Rounding up matters near the end: 0.4 ms left becomes 1 ms, where truncating to 0
            // would make the loop spin until the deadline.
            const int rc = ::poll(
                &fd, 1,
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
            if (rc > 0) {
                return true;
            }
            if (rc < 0 && errno != EINTR) {
                return false;
            }
        }
        return false;
    }

    int sock_;
    // A reference to the server's own variable, not a copy, so wait() sees it turn to
    // INVALID_SOCKET when another thread stops the server.
    const std::atomic<socket_t>& listener_;
    std::array<char, 16384> buffer_{};
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    Clock::time_point deadline_ = Clock::now();
    std::size_t cap_ = MAX_HEADER_BYTES;
    std::size_t counted_ = 0;
    bool in_body_ = false;
    bool over_cap_ = false;
    bool timed_out_ = false;
    bool close_after_ = false;
};

// Null while the thread serves no connection; the static functions then answer false or do
// nothing.
thread_local DeadlineStream* current_stream = nullptr;

}  // namespace

GuardedServer::GuardedServer(RequestLimits limits, std::size_t worker_threads) : limits_(limits) {
    new_task_queue = [worker_threads] { return new httplib::ThreadPool(worker_threads); };
    // The library checks body lengths against this itself; the stream applies the same number to
    // the bytes on the wire, chunk framing included.
    set_payload_max_length(limits.max_body_bytes);
    set_keep_alive_max_count(100);
}

void GuardedServer::raise_backlog() {
    int backlog = SOMAXCONN;
    // Calling listen again on a listening socket changes its backlog. If this file cannot be read,
    // SOMAXCONN is still used.
    std::ifstream("/proc/sys/net/core/somaxconn") >> backlog;
    if (svr_sock_ != INVALID_SOCKET) {
        ::listen(svr_sock_, std::max(backlog, SOMAXCONN));
    }
}

bool GuardedServer::body_too_large() {
    return current_stream != nullptr && current_stream->body_too_large();
}

void GuardedServer::close_after_reply() {
    if (current_stream != nullptr) {
        current_stream->close_after();
    }
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    DeadlineStream stream(sock, svr_sock_);
    current_stream = &stream;
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET;
         --left) {
        if (!stream.wait_for_request(limits_.idle_time)) {
            break;
        }
        stream.start_headers(limits_.header_time);
        bool closed = false;
        // The last permitted request passes true here, so the library closes after it instead of
        // offering another keep-alive round.
        ok = process_request(stream, left == 1, closed, [&](httplib::Request&) {
            stream.start_body(limits_.body_time, limits_.max_body_bytes);
        });
        if (!ok || closed || stream.must_close()) {
            break;
        }
    }
    // The stream lives in this stack frame, so the pointer must not outlast it.
    current_stream = nullptr;
    if (stream.must_close()) {
        // The reply is on its way but the client may still be sending the body it was refused:
        // read and drop that for a moment, so closing with unread data does not reset the
        // connection before the client has read why.
        ::shutdown(sock, SHUT_WR);
        // Bounded by time, so a client that keeps sending holds the worker about a second at most;
        // its close or a socket error ends the loop sooner.
        const auto until = Clock::now() + LINGER_TIME;
        std::array<char, 16384> sink{};
        while (Clock::now() < until) {
            pollfd fd{sock, POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0 && ::recv(sock, sink.data(), sink.size(), 0) <= 0) {
                break;
            }
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace quellor::devservice
