#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quellor::net {

// Collects a body that arrives in pieces of any size and hands it out line by line. Owned by
// one reader thread; holds no lock.
class LineBuffer {
  public:
    void append(std::string_view bytes);
    // The next complete line without its "\n" or "\r\n"; none while no line break is buffered.
    std::optional<std::string> next_line();
    // Up to `max_bytes` (at least one) of what is unread, line breaks or not.
    std::string take(std::size_t max_bytes);
    // Everything still unread (the last line when it has no line break); empties the buffer.
    std::string take_rest();
    bool has_unread() const { return read_pos_ < buffer_.size(); }

  private:
    std::string buffer_;
    std::size_t read_pos_ = 0;
    std::size_t scanned_ = 0;  // bytes after read_pos_ known to hold no line break
};

}  // namespace quellor::net
