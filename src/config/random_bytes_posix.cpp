#include "config/random_bytes.h"

#include <climits>

#include <openssl/rand.h>

#include "config/user_error.h"

namespace quellor::config {

void fill_random(unsigned char* buffer, std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX) ||
        RAND_bytes(buffer, static_cast<int>(size)) != 1) {
        throw UserError("No random numbers available for a new identifier.");
    }
}

}  // namespace quellor::config
