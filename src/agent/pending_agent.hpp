// An agent on its way into <home>/agents: its files are whole where they are staged, and it is
// listed as if it were in place. Light on purpose: the first run that stages one and the start that
// reads it name it without the registry.
#pragma once

#include <filesystem>
#include <string>

namespace vellomar::agent {

// About to be moved into agents_dir/<dir_name>, at any moment: its files are whole (though perhaps
// not yet on the disk) at `files_at` until then.
struct PendingAgent {
    std::string dir_name;
    std::filesystem::path files_at;
};

}  // namespace vellomar::agent
