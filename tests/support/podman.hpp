// A real container engine for tests: `podman system service` on a socket in a private temp
// directory, with its own storage and settings (runtime runc, default ulimits within the hard
// limits, file locks), made DOCKER_HOST while it lives. Images are made with `podman import`
// from busybox and the files a test names; nothing is downloaded. A `docker` script that runs
// podman with the same settings is in bin_dir() for code that drives the command line. Free of
// GoogleTest, so benchmarks use it too.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::test {

struct CommandRun {
    int exit_code = -1;  // -1 when it could not be started or a signal ended it
    std::string output;  // standard output and standard error together
};

// Runs a program (looked up on PATH) with these arguments, no shell, and waits for it.
CommandRun run_command(const std::vector<std::string>& argv);

// One file of an image: written from `content`, or copied from `host_source` when set.
struct ImageFile {
    std::string path;  // absolute, inside the image
    std::string content;
    unsigned mode = 0755;
    std::optional<std::filesystem::path> host_source;
};

class PodmanService {
public:
    // Why the engine cannot be used here (not root, so rootless; "podman is not installed"), or none.
    static std::optional<std::string> unavailable_reason();

    // Starts a service, or gives none with the reason in `why`. Sets DOCKER_HOST,
    // CONTAINERS_CONF and CONTAINERS_STORAGE_CONF until it is destroyed.
    static std::unique_ptr<PodmanService> start(std::string& why);
    // One service per test process, started on first use and stopped at exit; none (and the
    // reason) when it cannot start.
    static PodmanService* shared(std::string& why);

    ~PodmanService();
    PodmanService(const PodmanService&) = delete;
    PodmanService& operator=(const PodmanService&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& socket() const { return socket_; }
    // "unix://<socket>".
    std::string docker_host() const;
    // Holds `docker` (runs podman with this service's settings).
    std::filesystem::path bin_dir() const { return dir_ / "bin"; }

    // `podman <args>` with this service's settings.
    CommandRun podman(const std::vector<std::string>& args) const;

    // Imports an image: /bin/busybox with its applets (sh, cat, sleep, ...), /tmp, and `files`;
    // `changes` are Dockerfile instructions for it (e.g. `CMD ["sleep", "60"]`). False (with the
    // reason on standard error) when it fails.
    bool import_image(const std::string& name, const std::vector<ImageFile>& files, const std::vector<std::string>& changes = {}) const;

    // "vellomar-agent:latest" (once per service): busybox, a default command that sleeps, and a
    // `claude` stand-in that prints its model, disallowed tools, the key it holds (the relay's
    // stand-in), the system prompt file and the prompt, or runs a prompt "run:<script>" as a script.
    bool import_agent_image() const;

    // Names of the containers that exist, running or not.
    std::vector<std::string> container_names() const;

private:
    PodmanService() = default;
    std::filesystem::path dir_, socket_;
    int pid_ = -1;
    mutable bool agent_image_ = false;
    std::optional<std::string> old_host_, old_conf_, old_storage_;
};

}  // namespace vellomar::test
