// The vellomar executable: start-up, the command line and the dispatcher live in vellomar::cli.
#include "cli/startup.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    // Databases, logs and state files hold users, tokens and memories: whatever creates them,
    // they are the owner's only (files 0600, directories 0700), not merely shielded by the home.
    ::umask(077);
    // The gateway's pool threads would each get an allocator arena of their own (up to eight per
    // core), and each arena keeps the most it ever held: a turn that reads a long session leaves
    // its high-water mark in whichever arena its thread had, so the resident set climbed with every
    // long chat (233 MB after 10,000 turns over 20 chats, against 71 MB with two arenas, at the
    // same reply time). A setting the user made for the allocator wins.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!std::getenv("MALLOC_ARENA_MAX") && !(tunables && std::strstr(tunables, "arena_max"))) (void)::mallopt(M_ARENA_MAX, 2);
    return vellomar::cli::entry_point(argc, argv);
}
