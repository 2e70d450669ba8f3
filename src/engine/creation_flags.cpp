#include "engine/engine_control.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quellor::engine {

// Apart from the rest of engine control so the hardware probe links without the HTTP client.
unsigned long hidden_creation_flags() {
#ifdef _WIN32
    return CREATE_NO_WINDOW;
#else
    return 0;
#endif
}

}  // namespace quellor::engine
