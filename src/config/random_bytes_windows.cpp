#include "config/random_bytes.h"

#include <windows.h>
#include <bcrypt.h>

#include "config/user_error.h"

#ifdef _MSC_VER
#pragma comment(lib, "bcrypt.lib")
#endif

namespace quellor::config {

void fill_random(unsigned char* buffer, std::size_t size) {
    if (size > ULONG_MAX ||
        !BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(size),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        throw UserError("No random numbers available for a new identifier.");
    }
}

}  // namespace quellor::config
