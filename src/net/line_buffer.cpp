#include "net/line_buffer.h"

#include <algorithm>

namespace quellor::net {

void LineBuffer::append(std::string_view bytes) {
    // Drops what was read once it is most of the buffer, so a long answer is not kept whole.
    if (read_pos_ > 0 && read_pos_ * 2 > buffer_.size()) {
        buffer_.erase(0, read_pos_);
        read_pos_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::string> LineBuffer::next_line() {
    // A long line arrives in many pieces; each byte is searched for the line break once.
    const auto newline = buffer_.find('\n', read_pos_ + scanned_);
    if (newline == std::string::npos) {
        scanned_ = buffer_.size() - read_pos_;
        return std::nullopt;
    }
    std::string line = buffer_.substr(read_pos_, newline - read_pos_);
    read_pos_ = newline + 1;
    scanned_ = 0;
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::string LineBuffer::take(std::size_t max_bytes) {
    const std::size_t n = std::min(std::max<std::size_t>(max_bytes, 1), buffer_.size() - read_pos_);
    std::string piece = buffer_.substr(read_pos_, n);
    read_pos_ += n;
    scanned_ = scanned_ > n ? scanned_ - n : 0;
    return piece;
}

std::string LineBuffer::take_rest() {
    std::string rest = buffer_.substr(std::min(read_pos_, buffer_.size()));
    buffer_.clear();
    read_pos_ = 0;
    scanned_ = 0;
    return rest;
}

}  // namespace quellor::net
