#pragma once

#include <chrono>
#include <cstddef>

#include <httplib.h>

namespace quellor::devservice {

// Limits of one request on one connection, whatever its framing.
struct RequestLimits {
    std::chrono::milliseconds header_time{10000};    // first byte to the end of the headers
    std::chrono::milliseconds body_time{60000};      // end of the headers to the end of the body
    std::size_t max_body_bytes = 12u * 1024 * 1024;  // bytes read after the headers
    std::chrono::milliseconds idle_time{2000};       // a kept-alive connection's wait between
};

// An HTTP server whose connections each get a deadline for their headers and their body and a
// cap on the body's bytes, counted on the wire (Content-Length, chunked or until close), so
// slow or endless clients are cut off instead of holding a worker thread forever.
class GuardedServer : public httplib::Server {
  public:
    GuardedServer(RequestLimits limits, std::size_t worker_threads);

    // After binding: lets the system queue as many connections as it allows (the library
    // listens with a backlog of 5, so bursts of clients are dropped and retried seconds later).
    void raise_backlog();

    // Inside a handler or the error handler: whether the current request's body went over
    // the byte cap (the reply should be 413), and asks to close the connection after the reply
    // (a refusal that left the body unread).
    static bool body_too_large();
    static void close_after_reply();

  private:
    bool process_and_close_socket(socket_t sock) override;
    RequestLimits limits_;
};

}  // namespace quellor::devservice
