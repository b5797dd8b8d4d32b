// Model downloads against a fake hub and mirror on 127.0.0.1: fresh, present, resumed, ranges the
// server honours or ignores, both kinds of 416, the mirror fallback without the token, a transfer
// cut short and resumed, the size checks, the size cap and free space (injected), a download
// already running, shards, the name checks and the progress texts.
#include "inference/model_registry/downloader.hpp"

#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/log_level.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <cstdio>
#include <future>
#include <thread>
#include <fstream>

using namespace vellomar;
using namespace vellomar::inference::model_registry;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view FILE_PATH = "/owner/repo/resolve/main/m.gguf";

// Fills the buffer from the index alone, so equal sizes give equal content. The i / 251 term
// shifts the letters every 251 bytes and breaks the plain 26-byte cycle, so a lost or misplaced
// run shows up: index 0 gives 'a', index 1 gives 'h', and index 251 gives 'q' where the plain
// cycle would give 'p'.
std::shared_ptr<const std::string> pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return std::make_shared<const std::string>(std::move(s));
}

// Each test gets its own two servers, home directory and progress list. HF_TOKEN is set for all of
// them, so a test can check which server is sent the token.
class Downloads : public ::testing::Test {
protected:
    std::string hub_url() const { return hub.base_url() + std::string(FILE_PATH); }
    std::string mirror_url() const { return mirror.base_url() + std::string(FILE_PATH); }
    fs::path dir() const { return home / "models"; }
    // A file that cannot be opened reads as an empty string, so comparing content also fails when
    // the file is missing.
    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Creates the directory first, because a test may place a file before any download has made
    // it. The stream is a temporary and closes at the end of the statement, so the bytes are on
    // disk when the download starts.
    void put(const std::string& name, std::string_view content) {
        fs::create_directories(dir());
        std::ofstream(dir() / name, std::ios::binary) << content;
    }
    // Runs one download to its end with the fixture's usual arguments. An empty mirror means there
    // is none, and an expected size of 0 means none is checked. Progress is appended across calls,
    // so a test that looks at a single download clears the list first.
    inference::InferenceResult<fs::path> model(std::string mirror = {}, std::uint64_t expected = 0, DownloadOptions options = {}) {
        return rt.block_on(download_model(hub_url(), std::move(mirror), dir(), "m.gguf", [this](const DownloadProgress& p) {
            progress.push_back(p);
        }, expected, std::move(options)));
    }
    // Gives a fixed text for a success, so a download that should have failed shows up as a
    // readable mismatch and error() is not called on a value.
    std::string error_of(const inference::InferenceResult<fs::path>& r) const { return r ? "(no error)" : r.error().to_string(); }

    test::InfoLogs info;
    core::Runtime rt{1};
    test::FakeHttpServer hub, mirror;
    test::TempHome home;
    test::ScopedEnv token{"HF_TOKEN", "hf_secret_token"};
    std::vector<DownloadProgress> progress;
    std::shared_ptr<const std::string> bytes = pattern(300'000);
};

TEST_F(Downloads, FreshThenPresentWithoutARequest) {
    hub.serve_bytes(std::string(FILE_PATH), bytes);
    log::Capture logs;
    auto got = model();
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(*got, dir() / "m.gguf");
    EXPECT_EQ(read(*got), *bytes);
    EXPECT_FALSE(fs::exists(dir() / "m.gguf.partial"));
    // The write bits for group and others depend on the umask, so they are masked out before
    // comparing. A file made as 0664 or 0644 passes, while one left at 0600 fails.
    EXPECT_EQ((fs::status(*got).permissions() & fs::perms::all) & ~fs::perms::group_write & ~fs::perms::others_write,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().downloaded_bytes, bytes->size());
    EXPECT_EQ(progress.back().total_bytes, bytes->size());
    EXPECT_EQ(progress.back().eta_secs, 0.0);
    const auto seen = hub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer hf_secret_token");
    // With no partial there is nothing to resume, so the request must not carry a range.
    EXPECT_FALSE(seen[0].header("range"));
    EXPECT_TRUE(logs.contains("Model download complete"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("hf_secret_token"), std::string::npos) << line;

    fs::resize_file(*got, 0);  // present is present, whatever it holds
    // Forgets the recorded requests but keeps the answers set up, so the empty list below speaks
    // of the second call alone.
    hub.clear();
    got = model();
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Model already exists, skipping download"));
}

TEST_F(Downloads, ResumesFromThePartialAndRestartsWhenTheRangeIsIgnored) {
    hub.serve_bytes(std::string(FILE_PATH), bytes);
    put("m.gguf.partial", std::string_view(*bytes).substr(0, 1000));
    log::Capture logs;
    auto got = model();
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(read(*got), *bytes);
    // Byte positions count from zero: a partial of 1000 bytes holds 0 to 999, so the next one
    // needed is 1000.
    EXPECT_EQ(hub.requests().at(0).header("range"), "bytes=1000-");
    EXPECT_TRUE(logs.contains("resume_from=1000")) << ::testing::PrintToString(logs.lines());
    ASSERT_FALSE(progress.empty());
    // The first report already includes the 1000 bytes on disk, so progress does not start over
    // from zero when a download resumes.
    EXPECT_GT(progress.front().downloaded_bytes, 1000u);
    EXPECT_EQ(progress.front().total_bytes, bytes->size());

    // A server that answers a ranged request with 200 and the whole file: the partial's bytes
    // (wrong ones here) are dropped, not kept in front of the file.
    fs::remove(*got);
    put("m.gguf.partial", std::string(1000, 'X'));
    hub.serve_bytes(std::string(FILE_PATH), bytes, {.honour_range = false});
    got = model();
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(read(*got), *bytes);

    // A 206 whose total is unknown: no total, no remaining time.
    fs::remove(*got);
    put("m.gguf.partial", std::string_view(*bytes).substr(0, 1000));
    // Drops the reports of the two earlier downloads, whose totals were known and would fail the
    // loop below.
    progress.clear();
    hub.on(std::string(FILE_PATH), [this](const test::SeenRequest& r) {
        auto res = test::byte_response(r, bytes);
        // Replaces the headers with a range that ends in an asterisk, the HTTP form for an unknown
        // total. Progress reports that as a total of 0.
        res.headers = {{"Content-Range", "bytes 1000-299999/*"}};
        return res;
    });
    got = model();
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(read(*got), *bytes);
    for (const auto& p : progress) {
        EXPECT_EQ(p.total_bytes, 0u);
        EXPECT_EQ(p.eta_secs, 0.0);
    }
}

TEST_F(Downloads, A416IsCompleteOnlyWhenThePartialHoldsTheWholeFile) {
    hub.serve_bytes(std::string(FILE_PATH), bytes);
    // The partial is the whole file, so the request starts at 300000, one past the last byte, and
    // the server answers 416. The sizes agree, so the partial becomes the model without another
    // transfer.
    put("m.gguf.partial", *bytes);
    auto got = model();
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(read(*got), *bytes);
    EXPECT_EQ(hub.requests().at(0).header("range"), "bytes=300000-");

    fs::remove(*got);
    // Five bytes too many also bring a 416, but now the partial cannot be the file. It is deleted
    // along with the error, so a later call is not stuck resuming from it.
    put("m.gguf.partial", *bytes + "extra");
    got = model();
    EXPECT_EQ(error_of(got), "HTTP backend error: Download HTTP 416 Range Not Satisfiable: " + hub_url());
    EXPECT_FALSE(fs::exists(dir() / "m.gguf.partial"));
    EXPECT_FALSE(fs::exists(dir() / "m.gguf"));
}

TEST_F(Downloads, TheMirrorAnswersWithoutTheTokenWhenTheHubFails) {
    hub.respond(404, "no");
    mirror.serve_bytes(std::string(FILE_PATH), bytes);
    log::Capture logs;
    auto got = model(mirror_url());
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(read(*got), *bytes);
    EXPECT_EQ(hub.requests().at(0).header("authorization"), "Bearer hf_secret_token");
    // Asserted before indexing, since requests()[0] on an empty list would be undefined.
    ASSERT_EQ(mirror.requests().size(), 1u);
    EXPECT_FALSE(mirror.requests()[0].header("authorization"));
    EXPECT_TRUE(logs.contains("Primary download failed, trying mirror"));
    EXPECT_FALSE(fs::exists(dir() / "m.gguf.partial"));

    // A mirror that is the hub itself is not asked twice; a failed fresh attempt leaves nothing.
    fs::remove(*got);
    hub.clear();
    // Passing the hub's own address as the mirror must give the hub's error after a single
    // request.
    got = model(hub_url());
    EXPECT_EQ(error_of(got), "HTTP backend error: Download HTTP 404 Not Found: " + hub_url());
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(dir() / "m.gguf.partial"));
    // Port 1 on the local host stands for a server that cannot be reached. The error then speaks
    // of the request and not of an HTTP status.
    got = rt.block_on(download_model("http://127.0.0.1:1/x/y/resolve/main/m.gguf", "", dir(), "m.gguf"));
    EXPECT_TRUE(error_of(got).starts_with("HTTP backend error: Download request failed: ")) << error_of(got);
}

TEST_F(Downloads, ACutTransferKeepsWhatArrivedAndTheNextCallResumes) {
    int calls = 0;
    hub.on(std::string(FILE_PATH), [&](const test::SeenRequest& r) {
        // Only the first answer is cut, after 120,000 bytes; the counter lets later calls through
        // whole. The same handler thus serves both the failure and the resume.
        return test::byte_response(r, bytes, {.close_after = ++calls == 1 ? std::optional<std::size_t>(120'000) : std::nullopt});
    });
    auto got = model();
    EXPECT_TRUE(error_of(got).starts_with("HTTP backend error: Download stream error: ")) << error_of(got);
    // The exact size shows that every byte received before the cut was written out. A broken
    // stream keeps its partial, unlike the 404 in the test above, which had nothing worth keeping.
    EXPECT_EQ(fs::file_size(dir() / "m.gguf.partial"), 120'000u);
    EXPECT_FALSE(fs::exists(dir() / "m.gguf"));
    got = model();
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(read(*got), *bytes);
    // The second request continues at 120000, so the first part is not fetched again.
    EXPECT_EQ(hub.requests().at(1).header("range"), "bytes=120000-");
}

TEST_F(Downloads, SizeChecksCapAndFreeSpace) {
    hub.serve_bytes(std::string(FILE_PATH), bytes);
    // The entry says another size: the file is not the one asked for.
    auto got = model({}, bytes->size() + 1);
    // The transfer itself went through, so the size given by the caller is the only thing that
    // tells this file from the right one. Nothing is kept, since resuming could not mend it.
    EXPECT_EQ(error_of(got), "HTTP backend error: Download size mismatch: got 300000 bytes, expected 300001");
    EXPECT_FALSE(fs::exists(dir() / "m.gguf.partial"));
    EXPECT_FALSE(fs::exists(dir() / "m.gguf"));
    // A fresh answer shorter than the total its range announces.
    hub.on(std::string(FILE_PATH), [this](const test::SeenRequest& r) {
        // The header promises bytes 0 to 299999, yet the body is 200,000 bytes long. The expected
        // size agrees with the header, so the conflict lies between the header and the length.
        auto res = test::byte_response(r, bytes);
        res.status = 206;
        res.headers = {{"Content-Range", "bytes 0-299999/300000"}};
        res.length = 200'000;
        res.close_after = 200'000;
        return res;
    });
    got = model({}, 300'000);
    EXPECT_TRUE(error_of(got).starts_with("HTTP backend error: Download refused: ")) << error_of(got);
    EXPECT_FALSE(fs::exists(dir() / "m.gguf"));

    hub.serve_bytes(std::string(FILE_PATH), bytes);
    // The cap is injected so that a 300,000-byte file can exceed it. The message keeps its fixed
    // wording of 100 GB whatever cap was passed.
    got = model({}, 0, {.size_cap = 100'000});
    EXPECT_EQ(error_of(got), "HTTP backend error: Download size exceeds 100 GB limit");
    EXPECT_FALSE(fs::exists(dir() / "m.gguf.partial"));

    hub.clear();
    DownloadOptions tight;
    // Reports 10 MB free, counted as 10 × 1,048,576 bytes.
    tight.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(10u << 20); };
    got = model({}, 0, tight);
    // The file is under 1 MB, so nearly all of the 65 MB needed is the margin that must stay free.
    EXPECT_EQ(error_of(got), "IO error: Not enough disk space: need 65MB, available 10MB");
    EXPECT_FALSE(fs::exists(dir() / "m.gguf.partial"));
    // The one request is expected: the file's size is learned from the answer, so the space check
    // cannot come before it.
    EXPECT_EQ(hub.requests().size(), 1u);
    // Exactly the file plus the margin is enough, which pins the limit: the check refuses less
    // than that, not an equal amount.
    tight.free_space = [this](const fs::path&) { return std::optional<std::uint64_t>(bytes->size() + FREE_SPACE_MARGIN); };
    got = model({}, 0, tight);
    ASSERT_TRUE(got) << error_of(got);
}

// A hostile or careless server that never says how long its answer is: the disk is watched as
// the bytes arrive, the download stops before the margin is gone and leaves nothing behind.
TEST_F(Downloads, AnAnswerWithoutALengthStopsBeforeTheDiskIsFull) {
    hub.on(std::string(FILE_PATH), [this](const test::SeenRequest& r) {
        auto res = test::byte_response(r, bytes);
        // A chunked answer carries no Content-Length, so there is no size to compare with the free
        // space before the transfer starts.
        res.chunked = true;
        return res;
    });
    const auto partial = dir() / "m.gguf.partial";
    DownloadOptions disk;
    // A disk with 200,000 bytes above the margin when the download starts, filled by what it writes.
    disk.free_space = [&](const fs::path&) {
        std::error_code ec;
        const auto written = fs::exists(partial, ec) ? fs::file_size(partial, ec) : 0;
        // Takes what is already in the partial off the free space, as a real disk would. With
        // 50,000 bytes written it reports the margin plus 150,000, and at 200,000 just the margin
        // is left.
        return std::optional<std::uint64_t>(FREE_SPACE_MARGIN + 200'000 - written);
    };
    auto got = model({}, 0, disk);
    EXPECT_TRUE(error_of(got).starts_with("IO error: Not enough disk space: ")) << error_of(got);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(dir() / "m.gguf"));
    ASSERT_FALSE(progress.empty());
    // The last report must not pass the room above the margin, so the check has to come before a
    // write and not after it.
    EXPECT_LE(progress.back().downloaded_bytes, 200'000u);

    // With room to spare the same answer is a whole file.
    got = model();
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(read(*got), *bytes);

    // A chunked body that runs past the total its range announced stops there.
    fs::remove(*got);
    put("m.gguf.partial", std::string_view(*bytes).substr(0, 1000));
    // Ten times the announced total, so a download that read to the end would be far past the
    // limit checked below.
    auto endless = pattern(3'000'000);
    progress.clear();
    hub.on(std::string(FILE_PATH), [&](const test::SeenRequest&) {
        test::FakeResponse res;
        res.status = 206;
        res.bytes = endless;
        // The body starts where the partial ends and the header agrees, so the answer is accepted
        // at first and fails only by running too long.
        res.offset = 1000;
        res.length = endless->size() - 1000;
        res.chunked = true;
        res.headers = {{"Content-Range", "bytes 1000-299999/300000"}};
        return res;
    });
    got = model();
    EXPECT_TRUE(error_of(got).starts_with("HTTP backend error: Download size mismatch: got ")) << error_of(got);
    EXPECT_FALSE(fs::exists(partial));
    ASSERT_FALSE(progress.empty());
    // The limit lies above the 300,000 announced to leave room for the read that crosses it, yet
    // far below the 3,000,000 on offer.
    EXPECT_LT(progress.back().downloaded_bytes, 400'000u);
}

// A 206 is appended only when it starts where the partial ends and runs to the last byte; any
// other is refused and the partial stays for a later, honest answer.
TEST_F(Downloads, APartialAnswerThatDoesNotContinueThePartialIsRefused) {
    const auto head = std::string_view(*bytes).substr(0, 1000);
    // In order: a start at zero, a start after the end, an end short of the last byte, a start one
    // byte early, a last byte beyond the stated total, an equals sign after the unit, no unit, and
    // no header at all.
    for (std::string range : {"bytes 0-299999/300000", "bytes 524288-299999/300000", "bytes 1000-199999/300000", "bytes 999-299999/300000",
                              "bytes 1000-299999/299000", "bytes=1000-299999/300000", "1000-299999/300000", ""}) {
        // The partial survives each refusal, so the directory is rebuilt to give every range the
        // same start.
        fs::remove_all(dir());
        put("m.gguf.partial", head);
        hub.on(std::string(FILE_PATH), [&](const test::SeenRequest&) {
            test::FakeResponse res;
            res.status = 206;
            res.bytes = bytes;
            // The bytes the header names where it can be read, so only the range itself is wrong.
            std::uint64_t first = 1000, last = bytes->size() - 1;
            // Both numbers must be read and must lie inside the file before they pick the body.
            // "bytes 524288-299999/300000" is read but starts after its end, and "bytes=1000-"
            // does not match the format, so both take the other branch.
            if (std::sscanf(range.c_str(), "bytes %lu-%lu/", &first, &last) == 2 && last >= first && last < bytes->size()) {
                res.offset = first;
                res.length = last - first + 1;
            } else {
                // Sends exactly the bytes the partial is missing, so accepting the answer would
                // build a correct file. The refusal can then come only from the header.
                res.offset = 1000;
                res.length = bytes->size() - 1000;
            }
            if (!range.empty()) res.headers = {{"Content-Range", range}};
            return res;
        });
        auto got = model();
        // The error quotes the header as received; a missing one shows as empty quotes.
        EXPECT_TRUE(error_of(got).starts_with("HTTP backend error: Download refused: Content-Range \"" + range + "\"")) << range << ": " << error_of(got);
        EXPECT_EQ(read(dir() / "m.gguf.partial"), head) << range;
        EXPECT_FALSE(fs::exists(dir() / "m.gguf")) << range;
    }
}

// Where the hub names the file's SHA-256 (its ETag, or X-Linked-Etag behind a redirect), a file
// that does not hash to it never takes the final name, resumed bytes included.
TEST_F(Downloads, TheHubsDigestIsCheckedBeforeTheRename) {
    const auto digest = core::sha256_hex(*bytes);
    // With resume set, 1000 correct bytes are placed first. body_from_zero spoils what follows
    // them, and whole says whether the download should succeed.
    struct Case {
        std::string header, tag;
        bool resume, body_from_zero, whole;
    };
    // The first two rows differ only in the body, so the digest alone decides between them. The
    // last tag has 16 characters where a SHA-256 in hex has 64, so it cannot be one and the file
    // is accepted unchecked.
    for (const auto& c : {Case{"ETag", "\"" + digest + "\"", true, true, false}, Case{"ETag", "\"" + digest + "\"", true, false, true},
                          Case{"X-Linked-Etag", "\"" + digest + "\"", false, false, true},
                          Case{"X-Linked-Etag", "\"" + core::sha256_hex("another file") + "\"", false, false, false},
                          // Not a digest: a weak tag, or one of another form, is not checked.
                          Case{"ETag", "W/\"" + core::sha256_hex("x") + "\"", true, false, true}, Case{"ETag", "\"5d41402abc4b2a76\"", false, false, true}}) {
        fs::remove_all(dir());
        if (c.resume) put("m.gguf.partial", std::string_view(*bytes).substr(0, 1000));
        hub.on(std::string(FILE_PATH), [&](const test::SeenRequest& r) {
            auto res = test::byte_response(r, bytes);
            // The range the header names, the file's first bytes in it: the corruption to catch.
            if (c.body_from_zero) res.offset = 0;
            res.headers.emplace_back(c.header, c.tag);
            return res;
        });
        auto got = model();
        if (c.whole) {
            ASSERT_TRUE(got) << c.tag << ": " << error_of(got);
            EXPECT_EQ(read(*got), *bytes);
            continue;
        }
        EXPECT_TRUE(error_of(got).starts_with("HTTP backend error: Download digest mismatch: expected sha256 ")) << c.tag << ": " << error_of(got);
        EXPECT_FALSE(fs::exists(dir() / "m.gguf")) << c.tag;
        // Here the partial goes as well, unlike after a refused range: nothing tells which of its
        // bytes are wrong, so resuming would end in the same mismatch.
        EXPECT_FALSE(fs::exists(dir() / "m.gguf.partial")) << c.tag;
    }

    // A file store the hub redirects to tags files its own way: its ETag is not taken for a digest.
    fs::remove_all(dir());
    // The mirror server plays the file store here. Its tag has the form of a SHA-256 but belongs
    // to other content, so the download could not succeed if that tag were checked.
    mirror.on("/store/m.gguf", [&](const test::SeenRequest& r) {
        auto res = test::byte_response(r, bytes);
        res.headers.emplace_back("ETag", "\"" + core::sha256_hex("the store's own tag") + "\"");
        return res;
    });
    hub.on(std::string(FILE_PATH), test::FakeResponse{302, "", "text/plain", {{"Location", mirror.base_url() + "/store/m.gguf"}}});
    auto stored = model();
    ASSERT_TRUE(stored) << error_of(stored);
    EXPECT_EQ(read(*stored), *bytes);

    // A partial of the whole size that the server calls complete (416) is checked as well.
    fs::remove_all(dir());
    std::string wrong = *bytes;
    // Flips one bit in the middle and leaves the size at 300,000. The 416 then looks like a
    // finished download, and only the digest in that answer shows the difference.
    wrong[150'000] ^= 1;
    put("m.gguf.partial", wrong);
    hub.on(std::string(FILE_PATH), [&](const test::SeenRequest& r) {
        auto res = test::byte_response(r, bytes);
        res.headers.emplace_back("ETag", "\"" + digest + "\"");
        return res;
    });
    auto got = model();
    EXPECT_TRUE(error_of(got).starts_with("HTTP backend error: Download digest mismatch: ")) << error_of(got);
    EXPECT_FALSE(fs::exists(dir() / "m.gguf"));
}

TEST_F(Downloads, ARunningDownloadOrALinkedPartialIsLeftAlone) {
    // Two downloads of one file at once: the second fails at once, the first is not disturbed.
    std::promise<void> release;
    // A shared future, so the handler can wait on it for more than one request.
    auto released = release.get_future().share();
    hub.on(std::string(FILE_PATH), [&](const test::SeenRequest& r) {
        // Holds the first download inside its request until the test lets go, which keeps it
        // running while the second one is tried.
        released.wait();
        return test::byte_response(r, bytes);
    });
    core::Runtime two(2);
    // Runs on a second runtime and hands back a future, because rt is needed for the blocking call
    // that follows.
    auto first = boost::asio::co_spawn(two.io(), download_model(hub_url(), "", dir(), "m.gguf"), boost::asio::use_future);
    // Waits up to 10 seconds (2000 × 5 ms) for the first request. Once the hub has seen it, the
    // first download is under way and the second cannot overtake it.
    for (int i = 0; i < 2000 && hub.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(hub.requests().size(), 1u);
    auto second = rt.block_on(download_model(hub_url(), "", dir(), "m.gguf"));
    EXPECT_EQ(error_of(second), "Download already in progress: " + (dir() / "m.gguf").string());
    // Must come before first.get(): the handler is still waiting, and the test would otherwise
    // wait for itself.
    release.set_value();
    auto done = first.get();
    ASSERT_TRUE(done) << error_of(done);
    EXPECT_EQ(read(*done), *bytes);
    // Still one request, so the second download was turned away before it reached the hub.
    EXPECT_EQ(hub.requests().size(), 1u);
    // A finished file would make the next call return at once as already present, without reaching
    // the lock.
    fs::remove(*done);

    hub.serve_bytes(std::string(FILE_PATH), bytes);
    hub.clear();
    put("m.gguf.partial", "held");
    const int held = ::open((dir() / "m.gguf.partial").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // A flock belongs to the open file and not to the process, so this descriptor blocks the
    // download even though both run in the same program.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto got = model();
    EXPECT_EQ(error_of(got), "Download already in progress: " + (dir() / "m.gguf").string());
    // The content is unchanged, so the partial must not be truncated before the lock is held.
    EXPECT_EQ(read(dir() / "m.gguf.partial"), "held");
    EXPECT_TRUE(hub.requests().empty());
    ::close(held);

    // Closing the descriptor gave up the lock; the partial itself has to go so that the link can
    // take its name.
    fs::remove(dir() / "m.gguf.partial");
    home.write("elsewhere", "not yours");
    // The partial is now a link to a file outside the models directory. Opening it through the
    // link would write the download over that file, so the call must fail and leave the target as
    // it was.
    fs::create_symlink(home / "elsewhere", dir() / "m.gguf.partial");
    got = model();
    EXPECT_TRUE(error_of(got).starts_with("IO error: ")) << error_of(got);
    EXPECT_EQ(home.read("elsewhere"), "not yours");
    EXPECT_FALSE(fs::exists(dir() / "m.gguf"));
}

TEST_F(Downloads, ShardsSkipThoseAlreadyPresent) {
    std::vector<ShardUrl> shards;
    for (int i = 1; i <= 3; ++i) {
        const auto name = "big-0000" + std::to_string(i) + "-of-00003.gguf";
        // Each shard has its own size, 1000, 2000 or 3000 bytes, so content saved under the wrong
        // name is noticed.
        hub.serve_bytes("/o/r/resolve/main/Q4/" + name, pattern(1000 * i));
        shards.push_back({hub.base_url() + "/o/r/resolve/main/Q4/" + name, "", name});
    }
    // The text is not what the hub would send for this shard. It is skipped all the same, as
    // presence is judged by name and not by content.
    put("big-00002-of-00003.gguf", "already");
    log::Capture logs;
    auto got = rt.block_on(download_model_shards(shards, dir()));
    ASSERT_TRUE(got) << error_of(got);
    // The result is the path of the first shard, not of the last one fetched.
    EXPECT_EQ(*got, dir() / "big-00001-of-00003.gguf");
    std::vector<std::string> paths;
    for (const auto& r : hub.requests()) paths.push_back(r.path());
    // Comparing the whole list checks the order as well: shards are asked for one after another in
    // the order given.
    EXPECT_EQ(paths, (std::vector<std::string>{"/o/r/resolve/main/Q4/big-00001-of-00003.gguf", "/o/r/resolve/main/Q4/big-00003-of-00003.gguf"}));
    EXPECT_EQ(read(dir() / "big-00003-of-00003.gguf"), *pattern(3000));
    // Shards are counted from 1 in the log, so the second entry of the list is shard 2.
    EXPECT_TRUE(logs.contains("Shard already exists, skipping shard=2 total=3")) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(error_of(rt.block_on(download_model_shards({}, dir()))), "Configuration error: No shards to download");
    // The local name is joined to the directory, so "../escape.gguf" would land outside it and has
    // to be refused.
    shards[0].local_name = "../escape.gguf";
    EXPECT_EQ(error_of(rt.block_on(download_model_shards(shards, dir()))), "Configuration error: Invalid shard filename: ../escape.gguf");
}

TEST(DownloadNames, RepositoryAndFileNameChecks) {
    struct Case {
        std::string name, error;  // empty: accepted
    };
    // There must be exactly one slash with a name on both sides, and neither side may be "." or
    // "..". Dots inside a name are allowed, so "a.b/c..d" passes.
    for (const auto& c : {Case{"Qwen/Qwen3-8B-GGUF", ""}, Case{"a/b/c", "Invalid repo format: a/b/c (expected owner/name)"},
                          Case{"/b", "Invalid repo format: /b (expected owner/name)"}, Case{"Qwen", "Invalid repo format: Qwen (expected owner/name)"},
                          Case{"a/", "Invalid repo format: a/ (expected owner/name)"}, Case{"a/b c", "Repo contains invalid characters: a/b c"},
                          Case{"a/../b", "Invalid repo format: a/../b (expected owner/name)"}, Case{"a/..", "Invalid repo format: a/.. (expected owner/name)"}, Case{"./b", "Invalid repo format: ./b (expected owner/name)"},
                          Case{"a.b/c..d", ""}}) {
        auto r = validate_repo(c.name);
        EXPECT_EQ(r ? "" : r.error().to_string(), c.error.empty() ? "" : "Configuration error: " + c.error) << c.name;
    }
    // File names are held to a stricter rule than repositories: two dots in a row are refused
    // anywhere, as are a leading dot and either kind of slash. The ending must be lower-case
    // .gguf.
    for (const auto& c : {Case{"Qwen3-8B-Q4_K_M.gguf", ""}, Case{"m.GGUF", "Invalid model filename: m.GGUF"},
                          Case{".m.gguf", "Invalid model filename: .m.gguf"}, Case{"a/m.gguf", "Invalid model filename: a/m.gguf"},
                          Case{"a..m.gguf", "Invalid model filename: a..m.gguf"}, Case{"", "Invalid model filename: "},
                          Case{"a\\m.gguf", "Invalid model filename: a\\m.gguf"}, Case{"m.bin", "Invalid model filename: m.bin"},
                          Case{"my model.gguf", "Filename contains invalid characters: my model.gguf"}}) {
        auto r = validate_filename(c.name);
        EXPECT_EQ(r ? "" : r.error().to_string(), c.error.empty() ? "" : "Configuration error: " + c.error) << c.name;
    }
    // Shard names have a check of their own, and its wording tells the user that a shard was
    // refused.
    EXPECT_EQ(validate_shard_filename("a b.gguf").error().to_string(), "Configuration error: Shard filename contains invalid characters: a b.gguf");

    // A refused name is logged, as the download tool sends people to the log.
    core::Runtime rt(1);
    log::Capture logs;
    auto got = rt.block_on(download_model("http://127.0.0.1:1/x", "", "/nonexistent/models", "../m.gguf"));
    EXPECT_EQ(got.error().to_string(), "Configuration error: Invalid model filename: ../m.gguf");
    EXPECT_TRUE(logs.contains("Invalid model filename: ../m.gguf"));
    // The name is checked before the directory is made, so a refused download leaves no trace on
    // disk.
    EXPECT_FALSE(fs::exists("/nonexistent/models"));
}

TEST(DownloadProgressText, SpeedAndRemainingTime) {
    // A megabyte here is 1,048,576 bytes: 1,572,864 divided by that is 1.5.
    EXPECT_EQ(DownloadProgress{.speed_bytes_per_sec = 1'572'864}.display_speed(), "1.5 MB/s");
    EXPECT_EQ(DownloadProgress{}.display_speed(), "0.0 MB/s");
    struct Case {
        double secs;
        std::string shown;
    };
    // Fractions are cut, so 59.9 shows 59s. A unit changes only past its limit: 60 is still "60s"
    // and 3600 is "60m0s". Hours drop the seconds, so 7322, which is 2 h 2 min 2 s, shows "2h2m".
    // Negative and NaN values show zero. 1e30 does not fit 64 bits and is held at
    // 18446744073709551615 seconds, which is 5124095576030431 hours and 15 seconds.
    for (const auto& c : {Case{0.4, "0s"}, Case{59.9, "59s"}, Case{60, "60s"}, Case{61, "1m1s"}, Case{3600, "60m0s"}, Case{3601, "1h0m"},
                          Case{7322, "2h2m"}, Case{-5, "0s"}, Case{std::nan(""), "0s"}, Case{1e30, "5124095576030431h0m"}})
        EXPECT_EQ(DownloadProgress{.eta_secs = c.secs}.display_eta(), c.shown) << c.secs;
}

}  // namespace
