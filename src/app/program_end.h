#pragma once

namespace quellor::app {

// The end of the program, for `main` to return: waits for the workers still running, since they
// use static objects (such as the folder registry) that `main`'s return destroys. One stuck past
// a few seconds ends the process without running those destructors. Returns `exit_code`.
int end_program(int exit_code);

}  // namespace quellor::app
