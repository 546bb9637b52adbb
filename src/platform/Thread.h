#pragma once
// Starting a thread where the system may refuse one (thread or memory limits):
// std::thread's constructor throws then, and an exception through the engine
// loop ends the program. StartThread turns the refusal into a result and one
// stderr line naming the thread, so each caller decides what a missing
// thread means.
#include <functional>
#include <thread>

namespace vs {

// Any thread. On success t holds the running thread (t must not be joinable
// before). On failure t is left empty, body is dropped unrun, and the reason
// is written to stderr as "velmar-share: cannot start the <what> thread: ...".
bool StartThread(std::thread& t, const char* what, std::function<void()> body);

// Tests: the next n starts fail as if the system had refused them.
void FailThreadStartsForTest(int n);

} // namespace vs
