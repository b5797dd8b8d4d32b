// execute_program and its sandbox: real programs in bubblewrap with the Debian interpreters, what
// they can and cannot reach, the output and time limits, and the tool-call socket they call back
// through.
#include "fixture.hpp"

#include "core/log.hpp"
#include "mcp/ptc/rpc_server.hpp"
#include "mcp/ptc/sandbox.hpp"
#include "support/log_level.hpp"
#include "support/podman.hpp"
#include "support/scoped_env.hpp"
#include "support/stdio_child.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellomar::mcp::test {
namespace {

using ptc::PtcRpcServer;
using ptc::PtcSandbox;
using ptc::ScriptKind;
using ptc::ScriptRequest;

// Runs real programs at three levels and compares their exact output: through the execute_program
// tool of a fixture, through PtcSandbox directly, and through the built server binary over its
// standard input and output. Programs report what they could reach by printing fixed words, so one
// string comparison covers both the run and the limit under test. The sandbox and server tests
// give the run a temporary directory of their own and check that it is empty afterwards, which is
// how a left-over run folder is noticed. Sleeps of 600 seconds exceed the 300-second maximum, so
// whatever ends such a program must be the event being tested.
constexpr std::size_t PROGRAM_MIB = 1 << 20;
// A run stopped before it wrote anything: code 124, an empty stdout part, and the timeout message
// standing where the program's stderr would be.
const std::string PROGRAM_TIMED_OUT = "Program exited with code 124\n--- stdout ---\n\n--- stderr ---\nScript execution timed out";

struct ProgramAnswer {
    bool error = false;
    std::string text;
};

class ProgramToolTest : public ::testing::Test {
protected:
    // Calls the tool as the fixture's local principal unless who is given. extra carries further
    // arguments such as timeout_seconds; language and code are written last and replace the same
    // keys in it.
    ProgramAnswer run(std::string_view language, std::string_view code, json extra = json::object(),
               const Principal* who = nullptr) {
        extra["language"] = language;
        extra["code"] = code;
        auto answer = f.call(who ? *who : f.local, "execute_program", std::move(extra));
        EXPECT_TRUE(answer.contains("result")) << answer.dump();
        // EXPECT does not leave the function. Without this return, the missing result would become
        // a null value, and calling value() on null throws instead of giving a readable failure.
        if (!answer.contains("result")) return {};
        const auto& result = answer["result"];
        return {result.value("isError", false), result["content"][0]["text"].get<std::string>()};
    }

    McpFixture f;
};

// A directory the sandbox user can reach: run directories and stand-in programs go there.
class SandboxReachableDir {
public:
    SandboxReachableDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vellomar-ptc-test-XXXXXX").string();
        // mkdtemp replaces the six X in the string itself, so path_ can be taken only after it has
        // succeeded.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        // mkdtemp creates the directory for its owner alone (0700). A program running under
        // another user id needs the read and search bits to get in.
        std::filesystem::permissions(path_, std::filesystem::perms(0755));
    }
    ~SandboxReachableDir() {
        // The overload with an error_code does not throw on a failed removal; an exception leaving
        // a destructor would end the whole test process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return std::filesystem::is_empty(path_); }
    std::filesystem::path executable(const std::string& name, const std::string& text) const {
        auto file = path_ / name;
        // The stream is a temporary and closes at the end of this statement. Linux refuses to
        // execute a file that is still open for writing.
        std::ofstream(file) << text;
        std::filesystem::permissions(file, std::filesystem::perms(0755));
        return file;
    }

private:
    std::filesystem::path path_;
};

// A listener on the host's loopback that a sandboxed program must not reach.
class HostLoopbackListener {
public:
    // Nothing accepts connections here, and nothing has to: the kernel completes a connection into
    // the listen backlog, so a program that reached the port would see its connect succeed.
    HostLoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The zeroed address leaves the port at 0, which lets the kernel choose a free one at
        // bind. getsockname then writes the chosen port back into addr, so it has to come after
        // bind and before port_ is read.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(addr.sin_port);
    }
    ~HostLoopbackListener() { ::close(fd_); }
    // The destructor closes fd_, so a copy would close the same descriptor twice, perhaps after
    // the number had been given to another file.
    HostLoopbackListener(const HostLoopbackListener&) = delete;
    HostLoopbackListener& operator=(const HostLoopbackListener&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

TEST(SafeTruncateString, CutsAtACharacterBoundaryAndMarksTheCut) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string want;
        bool cut;
    };
    // The limit counts bytes of the text, and the marker is added on top of it. The euro sign
    // takes three, so "ab" plus the sign is 5 bytes: a limit of 5 keeps it whole and 4 goes back
    // to "ab". With the sign alone and a limit of 2, nothing but the marker is left. An empty text
    // is not cut even at limit 0.
    for (auto& [text, limit, want, cut] : std::vector<Case>{
             {"hello", 5, "hello", false},
             {"hello", 0, "\n...[truncated]", true},
             {"ab\u20ac", 4, "ab\n...[truncated]", true},  // the three-byte euro sign does not fit
             {"ab\u20ac", 5, "ab\u20ac", false},
             {"\u20ac", 2, "\n...[truncated]", true},
             {"", 0, "", false},
         }) {
        // The function changes its argument in place, so it gets a copy and text stays whole for
        // the failure messages.
        std::string got = text;
        EXPECT_EQ(ptc::safe_truncate_string(got, limit), cut) << text << " / " << limit;
        EXPECT_EQ(got, want) << text << " / " << limit;
    }
}

TEST_F(ProgramToolTest, RunsEachLanguageAndReturnsOnlyStandardOutput) {
    struct Case {
        std::string_view language, code, want;
    };
    // The bash program prints the name it was started under, which shows that the code is run from
    // a file called script.sh and not passed with -c. The empty Python program is valid and
    // succeeds with empty output.
    for (auto [language, code, want] : {
             Case{"python", "import sys\nprint('py')\nprint('noise', file=sys.stderr)", "py\n"},
             Case{"bash", "echo \"sh $(basename \"$0\")\"; echo noise >&2", "sh script.sh\n"},
             // Quotes of both kinds reach node unchanged.
             Case{"javascript", "console.log('it\\'s', \"'quoted'\"); console.error('noise')", "it's 'quoted'\n"},
             Case{"python", "", ""},
         }) {
        auto got = run(language, code);
        EXPECT_FALSE(got.error) << language << ": " << got.text;
        EXPECT_EQ(got.text, want) << language;
    }
    // Longer than one command-line argument may be.
    EXPECT_EQ(run("javascript", "// " + std::string(200'000, 'x') + "\nconsole.log('long')").text, "long\n");
}

TEST_F(ProgramToolTest, AFailingProgramGivesItsCodeAndBothStreams) {
    auto got = run("python", "import sys\nprint('ok')\nprint('bad', file=sys.stderr)\nsys.exit(3)");
    EXPECT_TRUE(got.error);
    // The streams are put in unchanged. The newline that print wrote after ok is followed by the
    // one of the frame, which gives the empty line before the stderr heading.
    EXPECT_EQ(got.text, "Program exited with code 3\n--- stdout ---\nok\n\n--- stderr ---\nbad\n");
    // A signal that ends the program is -1, told apart from a program that exits with 128 + 9.
    EXPECT_EQ(run("bash", "echo before; kill -KILL $$").text, "Program exited with code -1\n--- stdout ---\nbefore\n\n--- stderr ---\n");
    // SIGTERM reads the same as SIGKILL above: the answer does not say which signal it was.
    EXPECT_EQ(run("python", "import os\nos.kill(os.getpid(), 15)").text, "Program exited with code -1\n--- stdout ---\n\n--- stderr ---\n");
    EXPECT_EQ(run("bash", "echo said >&2; exit 137").text, "Program exited with code 137\n--- stdout ---\n\n--- stderr ---\nsaid\n");
}

TEST_F(ProgramToolTest, OnlyTheSizedTmpIsWritable) {
    // The root and /dev are memory file systems of bubblewrap's without a size of their own.
    const std::string code =
        "import os\n"
        "def fill(path):\n"
        "    try:\n"
        "        with open(path, 'wb') as f:\n"
        "            for _ in range(100):\n"
        "                f.write(b'x' * (1 << 20))\n"
        "        return 'wrote %d MiB' % (os.path.getsize(path) >> 20)\n"
        "    except OSError as e:\n"
        "        return 'refused' if e.errno in (30, 13) else 'stopped at %d MiB' % (os.path.getsize(path) >> 20)\n"
        "for p in ['/fill', '/dev/fill', '/dev/shm/fill', '/tmp/fill']:\n"
        "    print(p, fill(p))\n"
        "open('/dev/null', 'w').write('discarded')\n"
        "print('dev/null ok')\n";
    // The program tries 100 writes of 1 MiB to each path. Errno 30 (read-only file system) and 13
    // (permission denied) print as refused; another error prints the size reached, so a /tmp that
    // is full after 64 of the 100 writes reads as stopped at 64 MiB. The long time limit keeps a
    // slow disk from turning this into a timeout.
    auto got = run("python", code, {{"timeout_seconds", 300}});
    EXPECT_FALSE(got.error) << got.text;
    EXPECT_EQ(got.text, "/fill refused\n/dev/fill refused\n/dev/shm/fill refused\n/tmp/fill stopped at 64 MiB\n"
                        "dev/null ok\n");
}

TEST_F(ProgramToolTest, ARunRemovesWhatAKilledServerLeftBehind) {
    SandboxReachableDir tmp;
    // A server process that is gone, and one that still runs (this one's parent).
    pid_t gone = ::fork();
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written a second time in the child.
    if (gone == 0) ::_exit(0);
    // A failed fork returns -1, and waitpid(-1) would wait for whichever child there is. After the
    // waitpid below the child is reaped, so its id stands for a server that has ended.
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    // The folder name carries the process id of the server that made it. Of the four folders, the
    // two with the ended id must go, the one with the parent's id must stay because that process
    // still runs, and the one without a number must stay because no owner can be read from it.
    const auto left = tmp.path() / fmt::format("vellomar_ptc_{}_AbCdEf", gone);
    const auto left_container = tmp.path() / fmt::format("vellomar_ptc_container_{}_AbCdEf", gone);
    const auto live = tmp.path() / fmt::format("vellomar_ptc_{}_AbCdEf", ::getppid());
    const auto other = tmp.path() / "vellomar_ptc_notapid";
    for (const auto& dir : {left, left_container, live, other}) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "script.py") << "print('secret')";
    }
    PtcRpcServer rpc{[](std::string_view, const json&) { return std::expected<json, std::string>(json::object()); }};
    // The old folders are looked for as part of an ordinary run, so one successful execute is
    // enough to trigger the removal. The limit is in milliseconds here, 300 seconds in all.
    auto got = PtcSandbox({.temp_dir = tmp.path()}).execute({.source = "print(1)", .timeout_ms = 300'000}, rpc);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->stdout_text, "1\n");
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_FALSE(std::filesystem::exists(left_container));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(ProgramToolTest, ArgumentsAreCheckedBeforeAnythingRuns) {
    struct Case {
        json args;
        std::string_view want;
    };
    // A code of the wrong type reads as missing. Languages are matched by exact spelling: neither
    // Python with a capital nor the short form js is accepted. These refusals are tool results
    // with isError, not JSON-RPC errors.
    for (const auto& [args, want] : std::vector<Case>{
             {{{"language", "python"}}, "Missing required parameter: code"},
             {{{"code", 5}, {"language", "python"}}, "Missing required parameter: code"},
             {{{"code", "print(1)"}}, "Missing required parameter: language"},
             {{{"code", "print(1)"}, {"language", "Python"}}, "Unsupported language: 'Python'. Supported: python, bash, javascript"},
             {{{"code", "print(1)"}, {"language", "js"}}, "Unsupported language: 'js'. Supported: python, bash, javascript"},
         }) {
        auto answer = f.call(f.local, "execute_program", args)["result"];
        EXPECT_EQ(answer.value("isError", false), true) << args.dump();
        EXPECT_EQ(answer["content"][0]["text"], want) << args.dump();
    }
}

TEST_F(ProgramToolTest, TheTimeLimitIsAWholeNumberOfSecondsUpTo300) {
    vellomar::test::InfoLogs info;
    std::mutex mutex;
    std::vector<std::string> lines;
    // The lock keeps the list whole should a line be logged from another thread. Lines of other
    // log calls are skipped, so that one entry is left for each tool call.
    const int tap = log::add_tap([&](log::Level, std::string_view, std::string_view line) {
        std::lock_guard lock(mutex);
        if (line.find("execute_program called") != std::string_view::npos) lines.emplace_back(line);
    });
    // 1000 is lowered to 300, and 0 is kept as a real limit. A string, a negative number and a
    // fraction all fall back to 30, as does a missing value, which null stands for in this table.
    const std::vector<std::pair<json, std::string>> cases = {
        {1000, "300"}, {"60", "30"}, {-5, "30"}, {2.5, "30"}, {0, "0"}, {nullptr, "30"}, {45, "45"}};
    for (const auto& [limit, want] : cases) {
        json args = {{"code", ""}, {"language", "ruby"}};  // refused after the limit is worked out
        if (!limit.is_null()) args["timeout_seconds"] = limit;
        f.call(f.local, "execute_program", args);
    }
    // The tap refers to mutex and lines, so it must be gone before they are. From here on lines is
    // read without the lock.
    log::remove_tap(tap);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(lines[i].ends_with("language=ruby timeout_seconds=" + cases[i].second)) << lines[i];
}

TEST_F(ProgramToolTest, TheTimeLimitEndsTheRun) {
    // Zero means no time at all, not an unlimited run, so the word is never printed.
    EXPECT_EQ(run("python", "print('never')", {{"timeout_seconds", 0}}).text, PROGRAM_TIMED_OUT);
    // What the program wrote before its limit is kept.
    auto slow = run("bash", "echo begun; sleep 600", {{"timeout_seconds", 1}});
    EXPECT_TRUE(slow.error);
    EXPECT_EQ(slow.text, "Program exited with code 124\n--- stdout ---\nbegun\n\n--- stderr ---\nScript execution timed out");
}

TEST_F(ProgramToolTest, StandardOutputIsCutAtOneMebibyte) {
    const std::string marker = "\n...[truncated]";
    // The marker is not counted in the limit: the answer holds the full 1,048,576 letters and then
    // the marker.
    EXPECT_EQ(run("python", "import sys\nsys.stdout.write('a' * (2 * 1024 * 1024))").text, std::string(PROGRAM_MIB, 'a') + marker);
    // A character across the limit is left out whole.
    EXPECT_EQ(run("python", "import sys\nsys.stdout.write('a' * (1024 * 1024 - 1) + '\\u20ac' + 'b' * 10)").text,
              std::string(PROGRAM_MIB - 1, 'a') + marker);
}

TEST_F(ProgramToolTest, TheSandboxHoldsTheProgramIn) {
    // The file has to exist on the host. Otherwise the home case would print hidden without the
    // sandbox having hidden anything.
    f.home.write("config.toml", "[general]\ndefault_agent = \"main\"\n");
    // The listener must live until the loop is done. A port on which nobody listens would also
    // give no network, and prove nothing.
    HostLoopbackListener listener;
    const int port = listener.port();
    // A root server's program runs as a user id of its own run, in the range the sandbox picks from.
    const std::string uid = ::geteuid() == 0 ? "own" : std::to_string(::geteuid());

    struct Case {
        std::string name, language, code, want;
    };
    // Each program prints a different word for reached and for refused, so a failure shows which
    // way it went. The processes case starts up to 200 sleeping children and the memory case asks
    // for 1 GiB. In the last case the bounds take in 16,777,216 user ids, printed as own because
    // the number differs from run to run; the final 2 counts one error line each for /home and
    // /root, which ls does not find.
    const std::vector<Case> cases = {
        {"home", "python",
         "try:\n    open('" + (f.home.path() / "config.toml").string() + "').read()\n    print('visible')\n"
         "except OSError:\n    print('hidden')",
         "hidden\n"},
        {"network", "python",
         "import socket\ntry:\n    socket.create_connection(('127.0.0.1', " + std::to_string(port) +
             "), timeout=10)\n    print('connected')\nexcept OSError:\n    print('no network')",
         "no network\n"},
        {"processes", "python",
         "import os, time\nn = 0\ntry:\n    for _ in range(200):\n        if os.fork() == 0:\n"
         "            time.sleep(600)\n            os._exit(0)\n        n += 1\nexcept OSError:\n    pass\n"
         "print('all' if n == 200 else 'limited')",
         "limited\n"},
        {"memory", "python",
         "try:\n    b = bytearray(1 << 30)\n    print('allocated')\nexcept MemoryError:\n    print('refused')",
         "refused\n"},
        // The run ends with the program: a child it leaves behind neither holds the output open
        // nor outlives the sandbox.
        {"background", "bash", "sleep 600 &\necho started", "started\n"},
        {"environment", "javascript",
         "const e = process.env;\nconsole.log(Object.keys(e).sort().join(','));\n"
         "console.log(e.PATH, e.HOME, e.USERPROFILE, e.PYTHONUNBUFFERED, e.VELLOMAR_PTC_SOCKET, e.PWD, "
         "/^[0-9a-f]{32}$/.test(require('fs').readFileSync(e.VELLOMAR_PTC_TOKEN_FILE, 'utf8')))",
         "HOME,LANG,PATH,PWD,PYTHONUNBUFFERED,USERPROFILE,VELLOMAR_PTC_SOCKET,VELLOMAR_PTC_TOKEN_FILE\n"
         "/usr/local/bin:/usr/bin:/bin /tmp /tmp 1 /workspace/ptc.sock /workspace true\n"},
        {"user and files", "bash",
         "u=$(id -u); if [ \"$u\" -ge 1610612736 ] && [ \"$u\" -lt 1627389952 ]; then echo own; else echo \"$u\"; fi; "
         "ls /workspace; touch /workspace/x 2>/dev/null || echo read-only; ls /home /root 2>&1 | wc -l",
         uid + "\nptc.sock\nptc.token\nptc_client.sh\nscript.sh\nread-only\n2\n"},
    };
    for (const auto& c : cases) {
        // The children left behind sleep for 600 seconds, twice this limit. A run that waited for
        // them would come back as a timeout with error set, not as a success.
        auto got = run(c.language, c.code, {{"timeout_seconds", 300}});
        EXPECT_FALSE(got.error) << c.name << ": " << got.text;
        EXPECT_EQ(got.text, c.want) << c.name;
    }
}

// A process of another user (here nobody, whose id the program once shared) looks for a running
// program's run folder, its token and its socket while the program runs: it gets none of them,
// and nothing it can read holds the token. Root only, as that is where the program changes user.
TEST_F(ProgramToolTest, AnotherUsersProcessReachesNothingOfARunningProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "the program changes user only under a root server";
    SandboxReachableDir base;
    // The run folder is created under TMPDIR, so this has to be set before the run starts. It
    // gives the looking process a known place to watch.
    ScopedEnv tmpdir("TMPDIR", base.path().string());
    // The script polls every 20 ms for up to 60 seconds until a run folder appears, then waits
    // half a second so that the files and the socket are in place before it tries them. In /proc
    // it searches for the variable name with its equals sign, so VELLOMAR_PTC_TOKEN_FILE, which
    // holds just a path, does not count. Entries it may not read are skipped.
    const auto attacker = base.executable("attack.py", R"PY(import glob, os, socket, sys, time
base = sys.argv[1]
found = None
deadline = time.time() + 60
while time.time() < deadline and not found:
    dirs = glob.glob(base + '/vellomar_ptc_*')
    found = dirs[0] if dirs else None
    time.sleep(0.02)
print('found' if found else 'not-found')
time.sleep(0.5)
try:
    os.listdir(found)
    print('listed')
except OSError:
    print('not-listed')
for name in ('ptc.token', 'script.py', 'ptc_client.py'):
    try:
        open(os.path.join(found, name)).read()
        print(name, 'read')
    except OSError:
        print(name, 'refused')
try:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(found, 'ptc.sock'))
    print('socket connected')
except OSError:
    print('socket refused')
leaked = False
for pid in os.listdir('/proc'):
    if not pid.isdigit():
        continue
    try:
        if b'VELLOMAR_PTC_TOKEN=' in open('/proc/%s/environ' % pid, 'rb').read():
            leaked = True
    except OSError:
        pass
print('environ leaks' if leaked else 'environ clean')
)PY");
    // Written by the thread and read after join, so it needs no lock.
    vellomar::test::CommandRun attack;
    std::thread looker([&] {
        // setpriv sets user and group to 65534 and drops the extra groups, so no group membership
        // kept from root can open the folder.
        attack = vellomar::test::run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", attacker.string(), base.path().string()});
    });
    // The program stays alive for 4 seconds, well beyond the half second the other process waits
    // after it has seen the folder. Its first line shows that it does not share that process's
    // user id.
    auto ran = run("python", "import os, time\nprint(os.getuid() != 65534)\ntime.sleep(4)\nprint('done')", {{"timeout_seconds", 60}});
    looker.join();
    EXPECT_FALSE(ran.error) << ran.text;
    EXPECT_EQ(ran.text, "True\ndone\n");
    // found on the first line matters: it shows that a live run folder was seen, so the refusals
    // after it are about that folder and not about a missing one.
    EXPECT_EQ(attack.output,
              "found\nnot-listed\nptc.token refused\nscript.py refused\nptc_client.py refused\nsocket refused\nenviron clean\n");
}

TEST_F(ProgramToolTest, ProgramsCallTheCallersToolsThroughTheSocket) {
    auto stored = run("python",
                      "import ptc_client\n"
                      "r = ptc_client.call_tool('memory_store', {'content': 'kept by a program'})\n"
                      "print(r.get('isError', False), 'memory_id' in r)");
    // memory_id can be read straight from what the Python helper returns, with no JSON-RPC layers
    // around it. The shell helper below leaves those layers in place.
    EXPECT_EQ(stored.text, "False True\n");
    // The shell stub prints the server's raw answer.
    auto searched = run("bash", "source ./ptc_client.sh\nptc_call memory_search '{\"query\":\"kept by a program\"}'");
    // A failed run gives plain text, on which json::parse would throw, so the test stops here with
    // that text instead.
    ASSERT_FALSE(searched.error) << searched.text;
    auto answer = json::parse(searched.text);
    EXPECT_NE(answer["result"]["content"][0]["text"].get<std::string>().find("kept by a program"), std::string::npos)
        << searched.text;
}

TEST_F(ProgramToolTest, TheSocketRefusesWhatTheCallerMayNotDo) {
    const auto reader = principal("reader", {Scope::MemoryRead});
    const std::string code = R"PY(import json, os, socket
import ptc_client

def raw(request):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.environ['VELLOMAR_PTC_SOCKET'])
    s.sendall((json.dumps(request) + '\n').encode())
    out = b''
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return out.decode()
        out += chunk

def attempt(name, params):
    try:
        ptc_client.call_tool(name, params)
        return 'ok'
    except RuntimeError as e:
        return str(e)

print(raw({'jsonrpc': '2.0', 'method': 'memory_search', 'params': {'query': 'x'}, 'id': 1}))
print(raw({'jsonrpc': '2.0', 'method': 'memory_search', 'params': {'query': 'x'}, 'id': 1, 'token': '0' * 32}))
print(attempt('execute_program', {'code': 'print(1)', 'language': 'python'}))
print(attempt('memory_store', {'content': 'written by a reader'}))
for _ in range(49):
    assert attempt('memory_search', {'query': 'x'}) == 'ok'
print(attempt('memory_search', {'query': 'x'}))
)PY";
    // The first two requests go over the raw socket, one without a token and one with a wrong one.
    // After the two refused tool calls, 49 searches succeed and the next meets the limit of 50, so
    // one of the refusals before them counted towards it. The assert inside the program makes an
    // earlier stop show up as a failed run.
    auto got = run("python", code, json::object(), &reader);
    EXPECT_FALSE(got.error) << got.text;
    EXPECT_EQ(got.text,
              "{\"error\":{\"message\":\"unauthorized\"}}\n"
              "{\"error\":{\"message\":\"unauthorized\"}}\n"
              "execute_program cannot be called from inside a program\n"
              "Insufficient scope: MemoryWrite required for 'memory_store'\n"
              "tool-call limit reached (50 per run)\n");
    // The refusal message alone does not show that nothing was stored, so the memory is searched
    // for the text as well.
    auto search = f.call(f.local, "memory_search", {{"query", "written by a reader"}});
    EXPECT_EQ(f.text_of(search).find("written by a reader"), std::string::npos);
}

// The sandbox on its own: what the tool cannot show.
class PtcSandboxTest : public ::testing::Test {
protected:
    // The long time limit keeps slow machines from ending the run early, so a test that fails here
    // does so for another reason. The output limit is the 1 MiB that the tool's own answers show.
    static ScriptRequest python(std::string source) {
        return {.source = std::move(source), .kind = ScriptKind::Python, .timeout_ms = 300'000, .max_output_bytes = PROGRAM_MIB};
    }

    SandboxReachableDir runs;
    // Answers each tool call with an empty object. The programs run with it make none; execute
    // just needs a server to be given.
    PtcRpcServer rpc{[](std::string_view, const json&) { return std::expected<json, std::string>(json::object()); }};
};

TEST_F(PtcSandboxTest, StandardErrorKeepsWhatThePipeReadWithoutAMarker) {
    auto got = PtcSandbox({.temp_dir = runs.path()}).execute(python("import sys\nsys.stderr.write('e' * (2 * 1024 * 1024))"), rpc);
    ASSERT_TRUE(got) << got.error().to_string();
    // The program wrote 2 MiB and still ended normally. So the pipe was read past the part that is
    // kept; had reading stopped, the write would have blocked or failed.
    EXPECT_EQ(got->exit_code, 0);
    // Standard error is kept up to 1 MiB plus 1024 bytes, without a marker, and a cut there leaves
    // truncated false. The flag therefore cannot be used to tell whether stderr is complete.
    EXPECT_EQ(got->stderr_text, std::string(PROGRAM_MIB + 1024, 'e'));
    EXPECT_FALSE(got->truncated);
    EXPECT_TRUE(runs.empty());
}

TEST_F(PtcSandboxTest, WithoutASandboxOrInterpreterNothingRuns) {
    SandboxReachableDir bin;
    auto failing = bin.executable("bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
    struct Case {
        ptc::SandboxOptions options;
        std::string want;
    };
    // The first two cases have no working sandbox and the third has no interpreter. The last one
    // has a different wording, so a caller can tell the two causes apart.
    for (auto& [options, want] : std::vector<Case>{
             {{.bwrap = failing.string()}, "agent error: program sandbox unavailable: bwrap: No permissions to create new namespace"},
             {{.bwrap = "bwrap-not-installed"}, "agent error: program sandbox unavailable: bwrap-not-installed not found on PATH"},
             {{.python = "python3-not-installed"}, "agent error: Failed to spawn python3-not-installed: No such file or directory"},
         }) {
        // Set here for all cases, so the check at the end of the loop looks at the directory that
        // the run really used.
        options.temp_dir = runs.path();
        auto got = PtcSandbox(options).execute(python("print(1)"), rpc);
        // error() may be called only when there is no value, so the test must stop here if the run
        // succeeded.
        ASSERT_FALSE(got) << want;
        EXPECT_EQ(got.error().to_string(), want);
        EXPECT_TRUE(runs.empty()) << want;
    }
}

// `vellomar mcp-server` as a client drives it: its input open until the answer came.
std::vector<std::string> SERVER_UNSET = {"VELLOMAR_LOG", "VELLOMAR_REDACTION", "VELLOMAR_VERSION", "NO_COLOR", "VELLOMAR_MCP_API_KEY",
                                         "VELLOMAR_AGENT_ID", "VELLOMAR_SESSION_ID", "VELLOMAR_DELEGATION_SENDER"};

// The server's stderr goes to a file inside home, so home has to outlive the child. Callers get
// this by declaring home before the server.
std::unique_ptr<vellomar::test::StdioChild> program_server(const vellomar::test::TempHome& home,
                                                           std::vector<std::pair<std::string, std::string>> env) {
    return std::make_unique<vellomar::test::StdioChild>(
        std::vector<std::string>{(vellomar::test::build_dir() / "src" / "cli" / "vellomar").string(), "mcp-server"}, env, SERVER_UNSET,
        home / "server.err");
}

// Sends one call and keeps the input open until its answer is read, because the end of the input
// cuts a running program short. An empty out means that no line came in time, and a code of -1
// that the server did not end within a minute.
Run served_while_open(const vellomar::test::TempHome& home, const json& call, std::vector<std::pair<std::string, std::string>> env) {
    auto server = program_server(home, std::move(env));
    Run run;
    EXPECT_TRUE(server->send(call.dump()));
    if (auto line = server->read_line(std::chrono::minutes(5))) run.out = *line + "\n";
    server->close_input();
    run.code = server->wait(std::chrono::minutes(1)).value_or(-1);
    // Read after the server has ended, so that its last messages are included.
    run.err = server->err();
    return run;
}

// The 300-second limit is the largest the tool accepts. It leaves the events under test time to
// act before the timeout would.
json program_call(int id, const std::string& code, const std::string& language) {
    return {{"id", id},
            {"jsonrpc", "2.0"},
            {"method", "tools/call"},
            {"params", {{"name", "execute_program"}, {"arguments", {{"code", code}, {"language", language}, {"timeout_seconds", 300}}}}}};
}

// A running program ends with the client's cancellation of its call (which is then never
// answered, while the next request is), with the end of the server's input, and with SIGINT or
// SIGTERM of the server, which then ends. A `kill -9` of the server leaves it no time to clean
// up: its run folder goes all the same.
TEST(ProgramProcessTest, ACancelTheInputsEndOrAStopSignalEndsTheRunningProgram) {
    enum class End { Cancel, Input, Sigint, Sigterm, Kill };
    // Each way of ending gets its own home, temporary directory and server, so nothing left by one
    // case can pass or fail the next.
    for (const auto end : {End::Cancel, End::Input, End::Sigint, End::Sigterm, End::Kill}) {
        SCOPED_TRACE(static_cast<int>(end));
        vellomar::test::TempHome home;
        SandboxReachableDir tmp;
        const auto started = tmp.path() / "started";
        auto server = program_server(home, {{"TMPDIR", tmp.path().string()}});
        ASSERT_TRUE(server->send(program_call(1, "echo begun; sleep 600", "bash").dump()));
        // The program runs once its run folder holds what it was given.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (tmp.empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The wait above also stops after two minutes, so an empty directory here means that the
        // program never got its folder.
        ASSERT_FALSE(tmp.empty()) << server->err();
        // The folder exists a little before the program runs in it. The pause makes it likely that
        // the event below meets a running program and not one still being set up.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        switch (end) {
            case End::Cancel: {
                ASSERT_TRUE(server->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})"));
                // The ping is there to be read next. An answer to the cancelled call would come
                // out as a line with id 1 in its place.
                ASSERT_TRUE(server->send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
                const auto line = server->read_line(std::chrono::minutes(2));
                ASSERT_TRUE(line) << server->err();
                EXPECT_EQ(*line, R"({"id":2,"jsonrpc":"2.0","result":{}})") << "the cancelled call is never answered";
                server->close_input();
                EXPECT_EQ(server->wait(std::chrono::minutes(1)), std::optional<int>(0)) << server->err();
                break;
            }
            // This case looks at the exit code and the folder and leaves a possible answer unread;
            // the next test reads it.
            case End::Input:
                server->close_input();
                EXPECT_EQ(server->wait(std::chrono::minutes(1)), std::optional<int>(0)) << server->err();
                break;
            case End::Sigint:
            case End::Sigterm:
            case End::Kill: {
                const int sig = end == End::Sigint ? SIGINT : end == End::Sigterm ? SIGTERM : SIGKILL;
                server->signal(sig);
                // A signal shows as 128 plus its number: 130 for SIGINT, 143 for SIGTERM and 137
                // for SIGKILL. The end of the input, in contrast, gives 0.
                EXPECT_EQ(server->wait(std::chrono::minutes(1)), std::optional<int>(128 + sig)) << server->err();
                break;
            }
        }
        // The program's run folder goes with it.
        const auto gone = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!tmp.empty() && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Removal may finish after the server itself has ended, above all after SIGKILL, so the
        // folder gets up to a minute before it counts as left behind.
        EXPECT_TRUE(tmp.empty()) << server->err();
    }
}

// What the client writes at once, as one read of the server takes it: a cancellation right
// behind its call still reaches the running program, the lines behind a running call are answered
// after it in the order they came, and the input's end right behind a call cuts its program short
// (the call is answered so) and then ends the server.
TEST(ProgramProcessTest, WhatCameInTheSameReadAsARunningCallReachesItAndIsAnsweredInOrder) {
    // A second tool call that starts no program. It shows that tool calls, and not just pings,
    // wait their turn behind the running one.
    const json direct = {{"id", 3},
                         {"jsonrpc", "2.0"},
                         {"method", "tools/call"},
                         {"params", {{"name", "session_restore_context"}, {"arguments", {{"query", "deploy"}}}}}};
    const std::string ping2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
    const std::string cancel1 = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool then_close;
        std::vector<int> answered;
        // The program's call answered as cut short (the input's end does not silence it).
        bool cut = false;
    };
    // answered lists the ids in the order their lines must arrive. A cancelled call is missing
    // from it, so 2 comes first in the first case. In the third case call 1 is listed, because the
    // end of the input cuts the program short but its caller still gets an answer.
    const std::vector<Case> cases = {
        {"a cancellation behind its call", {program_call(1, "sleep 600", "bash").dump(), cancel1, ping2, direct.dump()}, false, {2, 3}},
        {"calls behind a short program", {program_call(1, "echo one", "bash").dump(), ping2, direct.dump()}, false, {1, 2, 3}},
        {"the input's end behind its call", {program_call(1, "sleep 600", "bash").dump()}, true, {1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vellomar::test::TempHome home;
        SandboxReachableDir tmp;
        auto server = program_server(home, {{"TMPDIR", tmp.path().string()}});
        std::string all;
        for (const auto& line : c.lines) all += (all.empty() ? "" : "\n") + line;
        // A pipe takes a write of up to PIPE_BUF bytes, 4096 on Linux, in one piece, so the lines
        // cannot arrive apart. The strict comparison leaves one byte for a closing newline.
        ASSERT_LT(all.size(), std::size_t{PIPE_BUF}) << "one write, read whole";
        ASSERT_TRUE(server->send(all));
        if (c.then_close) server->close_input();
        for (const int id : c.answered) {
            // A call behind the sleeping program is answered only once the program was cut short.
            const auto line = server->read_line(std::chrono::minutes(2));
            ASSERT_TRUE(line) << server->err();
            const auto answer = json::parse(*line);
            EXPECT_EQ(answer["id"], id) << *line;
            // A cut run is recognised by isError alone; the program that was allowed to finish
            // must also give its exact output.
            if (id == 1 && c.cut) EXPECT_EQ(answer["result"]["isError"], true) << *line;
            if (id == 1 && !c.cut) EXPECT_EQ(answer["result"]["content"][0]["text"], "one\n") << *line;
        }
        // In the third case the input was closed before, so close_input has to bear a second call.
        server->close_input();
        // Reading on to the end of the output also catches a late answer to the cancelled call,
        // which the loop above would not see.
        EXPECT_EQ(server->read_line(std::chrono::minutes(1)), std::nullopt) << "nothing more is answered";
        EXPECT_EQ(server->wait(std::chrono::minutes(1)), std::optional<int>(0)) << server->err();
        const auto gone = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!tmp.empty() && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(tmp.empty()) << server->err();
    }
}

// Through the built program, as `claude` drives it.
TEST(ProgramProcessTest, AProgramSeesNeitherHomeNorNetworkYetReadsChannelSettingsBackThroughItsSocket) {
    vellomar::test::TempHome home;
    home.write("config.toml", "[general]\ndefault_agent = \"main\"\n");
    SandboxReachableDir tmp;
    HostLoopbackListener listener;
    // The program tries the home and the network first, then writes a setting with one tool call
    // and reads it back with another. Both calls go through the socket, so the last two lines of
    // its output show that the socket works where the other two ways are closed.
    const std::string code = "import socket\nimport ptc_client\ntry:\n    open('" + (home.path() / "config.toml").string() +
                             "')\n    print('home visible')\nexcept OSError:\n    print('home hidden')\n"
                             "try:\n    socket.create_connection(('127.0.0.1', " + std::to_string(listener.port()) +
                             "), timeout=10)\n    print('network reachable')\nexcept OSError:\n    print('no network')\n"
                             "ptc_client.call_tool('channel_config', {'channel': 'discord', 'scope_id': '1', "
                             "'key': 'mention_only', 'value': 'true'})\n"
                             "listed = ptc_client.call_tool('channel_config_list', {'channel': 'discord', 'scope_id': '1'})\n"
                             "print(listed['content'][0]['text'])\n";
    // No time limit is given, so the default of 30 seconds applies. The connection attempt gives
    // up after 10 and leaves time for the tool calls.
    const json call = {{"id", 7},
                       {"jsonrpc", "2.0"},
                       {"method", "tools/call"},
                       {"params", {{"name", "execute_program"}, {"arguments", {{"code", code}, {"language", "python"}}}}}};
    auto r = served_while_open(home, call, {{"TMPDIR", tmp.path().string()}});
    EXPECT_EQ(r.code, 0) << r.err;
    // The whole line is compared, with the program's newlines escaped inside the JSON text. A
    // successful result carries no isError key at all.
    EXPECT_EQ(r.out, "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"home hidden\\nno "
                     "network\\nSettings for discord/1:\\nmention_only = true\\n\",\"type\":\"text\"}]}}\n")
        << r.err;
    // The second half uses the same directory, so it has to be empty at this point for the last
    // check to speak of the refused run.
    EXPECT_TRUE(tmp.empty());

    // A bubblewrap that cannot set a sandbox up: nothing runs.
    SandboxReachableDir bin;
    bin.executable("bwrap", "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
    auto refused = served_while_open(home, call, {{"TMPDIR", tmp.path().string()}, {"PATH", bin.path().string() + ":/usr/bin:/bin"}});
    // A sandbox that fails is answered as a tool result with isError, with the words of bwrap kept
    // at the end, and there is no fallback to running the program without one.
    EXPECT_EQ(refused.out, "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"Failed to execute "
                           "python: agent error: program sandbox unavailable: bwrap: setting up uid map: Permission "
                           "denied\",\"type\":\"text\"}],\"isError\":true}}\n")
        << refused.err;
    EXPECT_TRUE(tmp.empty());
}

}  // namespace
}  // namespace vellomar::mcp::test
