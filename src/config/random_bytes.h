#pragma once

#include <cstddef>

namespace quellor::config {

// Fills the buffer from the system's cryptographic random source. Throws UserError when none
// is available. Any thread.
void fill_random(unsigned char* buffer, std::size_t size);

}  // namespace quellor::config
