// What the two floors, plvk-floor-echo (epoll) and plvk-floor-uring-echo
// (io_uring), have in common: the echo region's answers, and a program of one
// loop a thread on listeners that share a port.
#pragma once

#include <sys/types.h>

#include <future>
#include <string>
#include <string_view>

namespace floor_echo {

// Appends to out the replies to the complete requests at the start of bytes
// and gives their length, or -1 for a request it cannot frame; a request
// with Connection: close sets closing, and nothing after it is answered.
ssize_t AnswerRequests(std::string_view bytes, std::string& out, bool& closing);

// A thread's loop on its listener: it sets started to true once it serves,
// or to false after a message on stderr (and returns); it returns once stop,
// an eventfd, is readable, having closed its connections.
using Loop = void (*)(int listener, int stop, std::promise<bool>& started);

// The program: --listen and --threads (or --help), one listener and loop a
// thread, "NAME: listening on ADDR:PORT" once every loop has started, and a
// stop on SIGTERM or SIGINT. Gives main's exit status.
int RunFloor(const char* name, int argc, char** argv, Loop loop);

}  // namespace floor_echo
