// The vellomar executable: start-up, the command line and the dispatcher live in vellomar::cli.
#include "cli/startup.hpp"

#include <sys/stat.h>

int main(int argc, char** argv) {
    // Databases, logs and state files hold users, tokens and memories: whatever creates them,
    // they are the owner's only (files 0600, directories 0700), not merely shielded by the home.
    ::umask(077);
    return vellomar::cli::entry_point(argc, argv);
}
