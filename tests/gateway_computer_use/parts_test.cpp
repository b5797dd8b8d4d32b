// The pieces of a computer-use session on their own: the action forms, the Messages API step,
// the contract rules and threat file, the audit chain, the masking, and the container's
// argument lists (through a recording runner).
#include "container/engine_fake.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/messages_api_fake.hpp"
#include "gateway/chat/screenshot_audit.hpp"
#include "gateway/computer_use/orchestrator.hpp"
#include "gateway/model/direct_api.hpp"
#include "gateway/model/model_context.hpp"
#include "support/scoped_env.hpp"
#include "gateway_computer_use/fixtures.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

namespace vellomar::test::computer_use {
namespace {

using nlohmann::json;
namespace a = cu::action;

// An input counts as an action only if its name is known, its required fields are there and each
// has the right type. A misspelled field such as "dir" fails, while an unneeded one, like "extra"
// on a screenshot, is ignored. The text form serves as the expected value because it shows each
// field that was read.
TEST(ComputerActions, WireFormsReadBackAndRefuseWhatIsNotAnAction) {
    struct Case {
        std::string input;
        // The literal "error" is a marker of this table: it makes the loop expect a refusal and is
        // never compared with a message, so the wording of refusals is not pinned here.
        std::string text;  // action_text, or "error"
    };
    // Edge values to keep: 4294967296 is 2^32, one past what an unsigned 32-bit coordinate can
    // hold, so it must be refused and not wrap to 0. A zoom takes four numbers, a click two. A
    // wait takes whole numbers, so 1.5 is refused and not rounded. A repeated "action" key is
    // refused too; a parser that keeps the last value would have turned that typing action into a
    // key press.
    const std::vector<Case> cases = {
        {R"({"action":"left_click","coordinate":[640,400]})", "LeftClick { coordinate: [640, 400] }"},
        {R"({"action":"scroll","coordinate":[10,20],"direction":"up","amount":3})",
         R"(Scroll { coordinate: [10, 20], direction: "up", amount: 3 })"},
        {R"({"action":"scroll","coordinate":[10,20],"dir":"up","amount":3})", "error"},
        {R"({"action":"zoom","coordinate":[0,0,100,100]})", "Zoom { coordinate: [0, 0, 100, 100] }"},
        {R"({"action":"zoom","coordinate":[0,0]})", "error"},
        {R"({"action":"left_click","coordinate":[-1,5]})", "error"},
        {R"({"action":"left_click","coordinate":[4294967296,5]})", "error"},
        {R"({"action":"wait","duration":1.5})", "error"},
        {R"({"action":"wait","duration":2})", "Wait { duration: 2 }"},
        {R"({"action":"screenshot","extra":1})", "Screenshot"},
        {R"({"action":"triple_click","coordinate":[1,1]})", "error"},
        {R"({"action":"type","text":"a","action":"key"})", "error"},
        {R"({"action":"type","text":7})", "error"},
        {R"({"action":"key","text":"say \"hi\"\n\u0001"})", R"(Key { text: "say \"hi\"\n\u{1}" })"},
    };
    for (const auto& c : cases) {
        auto act = cu::read_action_json(c.input);
        if (c.text == "error") {
            EXPECT_FALSE(act) << c.input;
            continue;
        }
        ASSERT_TRUE(act) << c.input << ": " << act.error();
        // Reveal::Text is needed for both the comparison and the round trip that follows: the
        // redacted form replaces typed text with a placeholder, which would read back as a
        // different action.
        EXPECT_EQ(cu::action_text(*act, cu::Reveal::Text), c.text);
        EXPECT_EQ(cu::read_action_json(cu::action_json(*act, cu::Reveal::Text)).value(), *act) << "wire form round trip";
    }
}

// Both the text form and the JSON form have to hide what was typed and keep only its length. The
// length counts characters, not bytes: "hunter2 " is 8 and the two Chinese characters make 10,
// although the string takes 14 bytes in UTF-8.
TEST(ComputerActions, TypedTextIsRedactedInEveryFormMeantToBeKept) {
    const cu::ComputerAction typed = a::Type{"hunter2 密碼"};
    EXPECT_EQ(cu::action_text(typed, cu::Reveal::Redacted), R"(Type { text: "[redacted, 10 chars]" })");
    EXPECT_EQ(cu::action_json(typed, cu::Reveal::Redacted), R"({"action":"type","text":"[redacted, 10 chars]"})");
    EXPECT_EQ(cu::action_text(typed, cu::Reveal::Text), R"(Type { text: "hunter2 密碼" })");
}

// The same action is turned into commands in two ways: one argument list for docker exec, where
// xdotool chains the move and the click, and a list of separate xdotool runs for the host display,
// each carrying the label used when it fails.
TEST(ComputerActions, ArgumentListsForTheContainerAndTheHostDisplay) {
    struct Case {
        cu::ComputerAction act;
        std::string docker;  // after "exec box"
        std::string native;  // xdotool's runs on the host, "failure: arguments" joined by " | "
    };
    // The "--" before typed text and keys ends xdotool's options, so "-rf" is typed and not
    // parsed. A key with a space, a leading dash or 65 characters becomes Escape in the container
    // and gives no step on the host. Host keys are translated to X names, and parts without one
    // are dropped: "shift+f13" leaves Shift_L. Zoom moves to the middle of its two corners:
    // (100+300)/2 = 200 and (200+400)/2 = 300.
    const std::vector<Case> cases = {
        {a::LeftClick{{1, 2}}, "xdotool mousemove --sync 1 2 click 1", "mouse_move: mousemove --sync 1 2 | click: click 1"},
        {a::RightClick{{1, 2}}, "xdotool mousemove --sync 1 2 click 3", "mouse_move: mousemove --sync 1 2 | click: click 3"},
        {a::DoubleClick{{1, 2}}, "xdotool mousemove --sync 1 2 click --repeat 2 1",
         "mouse_move: mousemove --sync 1 2 | click1: click 1 | click2: click 1"},
        {a::Type{"-rf"}, "xdotool type --clearmodifiers -- -rf", "type: type --clearmodifiers -- -rf"},
        {a::Key{"ctrl+shift+t"}, "xdotool key --clearmodifiers -- ctrl+shift+t", ": key --clearmodifiers -- Control_L+Shift_L+t"},
        {a::Key{"RETURN"}, "xdotool key --clearmodifiers -- RETURN", ": key --clearmodifiers -- Return"},
        {a::Key{"shift+f13"}, "xdotool key --clearmodifiers -- shift+f13", ": key --clearmodifiers -- Shift_L"},
        {a::Key{"a b"}, "xdotool key --clearmodifiers -- Escape", ""},
        {a::Key{"-x"}, "xdotool key --clearmodifiers -- Escape", ""},
        {a::Key{std::string(65, 'a')}, "xdotool key --clearmodifiers -- Escape", ""},
        {a::Key{"cmd+"}, "xdotool key --clearmodifiers -- cmd+", ": key --clearmodifiers -- Super_L"},
        {a::Scroll{{5, 6}, "up", 3}, "xdotool mousemove --sync 5 6 click --repeat 3 4", "mouse_move: mousemove --sync 5 6 | scroll: click --repeat 3 4"},
        {a::Scroll{{5, 6}, "UP", 3}, "xdotool mousemove --sync 5 6 click --repeat 3 5", "mouse_move: mousemove --sync 5 6 | scroll: click --repeat 3 5"},
        {a::MouseMove{{7, 8}}, "xdotool mousemove --sync 7 8", "mouse_move: mousemove --sync 7 8"},
        {a::Zoom{{100, 200, 300, 400}}, "xdotool mousemove --sync 200 300 key -- ctrl+plus",
         "mouse_move: mousemove --sync 200 300 | : key -- Control_L+plus"},
        {a::Wait{2}, "", ""},
        {a::Screenshot{}, "", ""},
    };
    // Joins from an index on, so that the docker list can be compared without its leading "exec
    // box". When nothing follows, as for Wait and Screenshot, the result is an empty string.
    const auto join = [](const std::vector<std::string>& v, std::size_t from) {
        std::string out;
        for (std::size_t i = from; i < v.size(); ++i) out += (i > from ? " " : "") + v[i];
        return out;
    };
    // A step with an empty failure label shows as ": " and its arguments, which is why the key
    // rows of the table start with a colon.
    const auto steps = [&](const std::vector<cu::NativeStep>& v) {
        std::string out;
        for (const auto& s : v) out += (out.empty() ? "" : " | ") + std::string(s.failure) + ": " + join(s.args, 0);
        return out;
    };
    for (const auto& c : cases) {
        const auto docker = cu::action_to_docker_args(c.act, "box");
        // Fatal on purpose of the next lines: indexing the first two arguments of a shorter list
        // would be undefined. Wait and Screenshot still give these two, with no command after
        // them.
        ASSERT_GE(docker.size(), 2u);
        EXPECT_EQ(docker[0], "exec");
        EXPECT_EQ(docker[1], "box");
        EXPECT_EQ(join(docker, 2), c.docker) << cu::action_text(c.act, cu::Reveal::Text);
        EXPECT_EQ(steps(cu::native_steps(c.act)), c.native) << cu::action_text(c.act, cu::Reveal::Text);
    }
    // A pointer already in place is not moved again: xdotool's --sync would wait for it to leave.
    EXPECT_EQ(join(cu::action_to_docker_args(a::DoubleClick{{1, 2}}, "box", false), 2), "xdotool click --repeat 2 1");
    // A bare move with the pointer in place leaves no command at all, whereas a click or scroll
    // loses only its mousemove part.
    EXPECT_EQ(join(cu::action_to_docker_args(a::MouseMove{{1, 2}}, "box", false), 2), "");
    EXPECT_EQ(steps(cu::native_steps(a::Scroll{{5, 6}, "down", 2}, false)), "scroll: click --repeat 2 5");
    // The position holds x, y, then the screen's width and height. On a screen 1280 wide the last
    // column is 1279, so a target of x = 5000 is first brought down to 1279 and then equals the
    // pointer. Without that step the pointer could never be seen as having arrived, and the move
    // would be asked for again.
    const cu::PointerPosition at{1279, 200, 1280, 800};
    EXPECT_TRUE(cu::pointer_already_at(at, {1279, 200}));
    EXPECT_TRUE(cu::pointer_already_at(at, {5000, 200})) << "a target off the screen ends at its edge";
    EXPECT_FALSE(cu::pointer_already_at(at, {1278, 200}));
    EXPECT_FALSE(cu::pointer_already_at(at, {1279, 201}));
    // The input is what xdotool prints for the mouse location in its shell form. X and Y must both
    // be there and be numbers; the SCREEN and WINDOW lines are passed over.
    const auto shell = cu::read_shell_location("X=321\nY=234\nSCREEN=0\nWINDOW=2097154\n");
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->x, 321);
    EXPECT_EQ(shell->y, 234);
    EXPECT_FALSE(cu::read_shell_location("X=1\n"));
    EXPECT_FALSE(cu::read_shell_location("X=a\nY=2\n"));
    // Names are matched without regard to case and come back as X key names, so "pagedown" becomes
    // "Next" and "." becomes "period". Function keys start at 1, which leaves "f0" without a name,
    // and the empty string has none either.
    EXPECT_EQ(cu::parse_key_name("F12"), "F12");
    EXPECT_EQ(cu::parse_key_name("f0"), std::nullopt);
    EXPECT_EQ(cu::parse_key_name("."), "period");
    EXPECT_EQ(cu::parse_key_name("pagedown"), "Next");
    EXPECT_EQ(cu::parse_key_name(""), std::nullopt);
}

// A rule applies when each of its words is found, in any place or order, in the action's
// description and the model's text taken together. Case does not matter.
TEST(ComputerActions, ContractRulesMatchWordsInTheDescriptionOrTheModelText) {
    struct Case {
        std::vector<std::string> rules;
        cu::ComputerAction act;
        std::optional<std::string> model_text;
        bool applies;
    };
    // The "type password" rows show the two sources being combined: typing "hello" supplies
    // "type", and the model's text supplies "password". A Return key with "submit the password"
    // lacks "type" and does not match. A rule of blanks has no words, and must not apply: a plain
    // test that no word is missing would be true for it and block each action.
    const std::vector<Case> cases = {
        {{"delete file"}, a::LeftClick{{1, 1}}, "I will delete the old file", true},
        {{"delete file"}, a::LeftClick{{1, 1}}, "I will delete it", false},
        {{"type password"}, a::Type{"my PASSWORD"}, std::nullopt, true},
        {{"type password"}, a::Type{"hello"}, "enter the password", true},
        {{"type password"}, a::Key{"Return"}, "submit the password", false},
        {{"type password"}, a::Key{"Return"}, "type the password", true},
        {{"Scroll UP"}, a::Scroll{{1, 1}, "UP", 1}, std::nullopt, false},
        {{"Scroll UP"}, a::Scroll{{1, 1}, "up", 1}, std::nullopt, true},
        {{"   "}, a::LeftClick{{1, 1}}, "anything", false},
        {{}, a::LeftClick{{1, 1}}, "click", false},
        {{"click"}, a::DoubleClick{{1, 1}}, std::nullopt, true},
    };
    TempHome home;
    for (const auto& c : cases) {
        // A fresh orchestrator for each row keeps the rules of one case out of the next. The
        // recording runner stands in for real commands, although the check itself needs no session
        // to be started.
        cu::ComputerUseConfig config;
        config.must_not_rules = c.rules;
        cu::ComputerUseOrchestrator o("nova", home.path(), config, {.runner = std::make_shared<FakeRunner>()});
        EXPECT_EQ(o.check_contract_must_not(c.act, c.model_text), c.applies) << cu::action_description(c.act);
    }
}

// Contract rules come from a file in the agent's directory. A missing file is a normal state with
// no rules, but a file that cannot be parsed is an error, so that damaged rules are not mistaken
// for none.
TEST(ComputerUseSettings, ContractFileAndImageNameChecks) {
    TempHome home;
    const auto dir = home.path() / "agents" / "nova";
    std::filesystem::create_directories(dir);
    EXPECT_EQ(cu::read_must_not_rules(dir).value(), std::vector<std::string>{}) << "no file: no rules";
    // Rules are gathered from two places, must_not.rules first and then boundaries.must_not, into
    // one list in that order. An entry that is not a string, here the 7, is skipped without losing
    // its neighbours.
    home.write("agents/nova/CONTRACT.toml", "[must_not]\nrules = [\"delete file\", 7]\n[boundaries]\nmust_not = [\"send money\"]\n");
    EXPECT_EQ(cu::read_must_not_rules(dir).value(), (std::vector<std::string>{"delete file", "send money"}));
    // Here must_not is an array at the top level and not a table holding rules, so it matches
    // neither of the two places that are read.
    home.write("agents/nova/CONTRACT.toml", "must_not = [\"x\"]\n");
    EXPECT_EQ(cu::read_must_not_rules(dir).value(), std::vector<std::string>{});
    home.write("agents/nova/CONTRACT.toml", "[must_not\nrules = [");
    EXPECT_FALSE(cu::read_must_not_rules(dir)) << "an unparsable contract refuses the session";
    core::CapabilitiesConfig caps;
    // With the capability on and the broken contract still on disk, the failure has to reach the
    // caller of build_config, since that is what stops a session from starting without its rules.
    caps.computer_use = true;
    EXPECT_FALSE(cu::build_config(caps, dir));

    struct Name {
        std::string name;
        std::string error;  // empty: valid
    };
    // The messages show which check answers: length, then characters, then patterns. A slash is
    // allowed inside a name but not at its start, so "team/desktop:1.0" passes and "/img" does
    // not. "a--b" and "a..b" consist of allowed characters and are caught by the pattern check
    // alone.
    const std::vector<Name> names = {
        {"team/desktop:1.0", ""},
        {"", "Invalid image name length"},
        {std::string(257, 'a'), "Invalid image name length"},
        {"img;rm", "Invalid container image name (illegal chars): img;rm"},
        {"a--b", "Container image name contains forbidden pattern: a--b"},
        {"a..b", "Container image name contains forbidden pattern: a..b"},
        {"/img", "Container image name contains forbidden pattern: /img"},
    };
    for (const auto& n : names) {
        auto valid = cu::validate_image_name(n.name);
        if (n.error.empty()) EXPECT_TRUE(valid) << n.name;
        else EXPECT_EQ(valid ? std::string() : valid.error().message, n.error);
    }
}

TEST(ComputerUseSettings, ThreatFileLevels) {
    TempHome home;
    EXPECT_EQ(cu::read_threat_level(home.path()), cu::ThreatLevel::Green) << "missing";
    // The word is trimmed and compared without regard to case, hence " yellow\n" and "Red". An
    // empty file or an unknown word such as "orange" counts as green, the same as a missing file.
    for (auto [text, level] : std::vector<std::pair<std::string, cu::ThreatLevel>>{{" yellow\n", cu::ThreatLevel::Yellow},
                                                                                   {"Red", cu::ThreatLevel::Red},
                                                                                   {"GREEN", cu::ThreatLevel::Green},
                                                                                   {"", cu::ThreatLevel::Green},
                                                                                   {"orange", cu::ThreatLevel::Green}}) {
        home.write("threat_level", text);
        EXPECT_EQ(cu::read_threat_level(home.path()), level) << text;
    }
    std::filesystem::remove(home.path() / "threat_level");
    // A directory under the file's name exists but cannot be read as a file, whichever user runs
    // the test. This case is kept apart from the missing file: it raises the level to yellow.
    std::filesystem::create_directory(home.path() / "threat_level");
    EXPECT_EQ(cu::read_threat_level(home.path()), cu::ThreatLevel::Yellow) << "there but unreadable";
}

std::string b64(const std::string& bytes) { return core::base64_encode(std::string_view(bytes)); }

// Undoes both layers, base64 and then the image format, so tests can look at pixels. The value()
// calls throw on undecodable input, which fails the test at once. The string view points into
// bytes, so bytes must live until decode_image has returned.
cu::RgbaImage decoded(const std::string& screenshot) {
    auto bytes = core::base64_decode(screenshot).value();
    return cu::decode_image(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).value();
}

// Pixels lie row after row, four bytes each in the order red, green, blue, alpha. In a picture 100
// wide, (39, 59) starts at (59 * 100 + 39) * 4 = 23756. The index is widened to size_t before
// multiplying so a large picture cannot overflow 32 bits. Bounds are not checked: x and y must lie
// within the picture.
std::array<std::uint8_t, 4> pixel(const cu::RgbaImage& img, std::uint32_t x, std::uint32_t y) {
    const auto* p = img.pixels.data() + (std::size_t{y} * img.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(ScreenshotMasking, RegionsAreFilledWithinThePictureOnly) {
    const auto shot = b64(png_of(100, 100));
    const std::array<std::uint8_t, 4> black{0, 0, 0, 255}, grey{200, 200, 200, 255};
    // A region is x, y, width, height, with its far edges left out: {10, 20, 30, 40} covers
    // columns 10 to 39 and rows 20 to 59. The four probes sit on both sides of those edges to
    // catch a fill that is one pixel off.
    auto masked = decoded(cu::mask_screenshot_regions(shot, {{10, 20, 30, 40}}, {0, 0, 0}).value());
    EXPECT_EQ(pixel(masked, 10, 20), black);
    EXPECT_EQ(pixel(masked, 39, 59), black);
    EXPECT_EQ(pixel(masked, 40, 59), grey);
    EXPECT_EQ(pixel(masked, 39, 60), grey);
    // The first region runs past the corner and is cut to columns and rows 90 to 99. The second
    // begins at x = 200, wholly outside, and has to be skipped without an error or a write past
    // the pixel buffer.
    auto edge = decoded(cu::mask_screenshot_regions(shot, {{90, 90, 50, 50}, {200, 0, 10, 10}}, {0, 0, 0}).value());
    EXPECT_EQ(pixel(edge, 99, 99), black);
    EXPECT_EQ(pixel(edge, 89, 99), grey);

    EXPECT_EQ(cu::mask_screenshot_regions("%%%", {}, {0, 0, 0}).value(), "%%%") << "nothing to mask: passed on undecoded";
    // The same bad input as above, now with a region to fill: the picture has to be decoded, so
    // the error comes out as a parse error and the input is not handed back unmasked.
    auto corrupt = cu::mask_screenshot_regions("%%%", {{0, 0, 1, 1}}, {0, 0, 0});
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().kind, cu::ComputerUseError::Kind::Parse);
    EXPECT_TRUE(corrupt.error().message.starts_with("invalid base64: "));

    const auto solid = cu::encode_solid_png(7, 3, {1, 2, 3});
    ASSERT_TRUE(solid);
    const auto back = cu::decode_image(*solid).value();
    EXPECT_EQ(back.width, 7u);
    EXPECT_EQ(back.height, 3u);
    // (6, 2) is the last pixel of a 7 by 3 picture, so this also shows that the fill reaches the
    // end. The colour is given without alpha, and the picture comes back opaque.
    EXPECT_EQ(pixel(back, 6, 2), (std::array<std::uint8_t, 4>{1, 2, 3, 255}));

    EXPECT_TRUE(cu::is_safe_css_selector("input[type=password], .a > #b:not(c)"));
    // These characters could end or escape the string literal the selector is placed in, or add
    // script after it. Characters outside ASCII are refused as well, while brackets, "=", ">" and
    // ":" stay usable for ordinary selectors.
    for (auto bad : {"a;b", "a'b", "a\\b", "a{b}", "é"}) EXPECT_FALSE(cu::is_safe_css_selector(bad)) << bad;
}

// A container session whose capture runs through the recording runner.
struct ContainerDesk {
    TempHome home;
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Declared last so it is destroyed first: its destructor may still issue a container removal,
    // and the home, runner and clock are there while it does. Tests may also reset it early to see
    // that removal.
    std::unique_ptr<cu::ComputerUseOrchestrator> o;

    explicit ContainerDesk(cu::ComputerUseConfig config = {}) {
        // The picture is read out of the container with cat, so this answer supplies a 100 by 100
        // grey screenshot. It is smaller than the default 1280x800 display, which lets tests tell
        // the two sizes apart.
        runner->when_arg("cat", [](const Ran&) { return FakeRunner::ok(png_of(100, 100)); });
        // An empty list means the detection ran and found nothing to mask. That differs from a
        // failed detection, which withholds the whole picture.
        runner->when_arg("chromium-browser", [](const Ran&) { return FakeRunner::ok("[]"); });
        // One fake fills two seams, running commands and managing desktops, so both kinds of work
        // land in a single record.
        o = std::make_unique<cu::ComputerUseOrchestrator>("nova", home.path(), std::move(config),
                                                          cu::Seams{.runner = runner, .desktops = runner, .clock = clock});
    }
    template <class T>
    T run(boost::asio::awaitable<T> w) {
        return run_on_runtime(std::move(w));
    }
};

// The engine's desktops: a stop gives the desktop's programs their TERM and 5 s before the
// engine kills them, then removes the container.
TEST(ContainerSession, TheDesktopIsStoppedWithItsGraceThenRemoved) {
    EngineFake f;
    f.engine.on(EngineFake::api("/containers/vellomar-cu-1/stop"), FakeResponse{204, ""});
    f.engine.on(EngineFake::api("/containers/vellomar-cu-1"), FakeResponse{204, ""});
    run_on_runtime(cu::engine_desktops()->remove("vellomar-cu-1"));
    std::vector<std::string> asked;
    for (const auto& r : f.engine.requests()) asked.push_back(r.method + " " + r.target);
    // The order matters as much as the calls: deleting first, with force=true, would kill the
    // programs without the grace given by t=5. Comparing the whole list also rules out additional
    // requests.
    EXPECT_EQ(asked, (std::vector<std::string>{"POST /v1.47/containers/vellomar-cu-1/stop?t=5",
                                               "DELETE /v1.47/containers/vellomar-cu-1?v=false&force=true&link=false"}));
}

TEST(ContainerSession, TheDesktopIsCreatedHardenedAndNetworkOnlyWhenAllowed) {
    // Both network settings go through the same checks, so any difference beyond the network mode
    // and the domain list would fail one of the two rounds.
    for (bool network : {false, true}) {
        cu::ComputerUseConfig config;
        config.network_enabled = network;
        config.allowed_domains = {"a.example", "b.example"};
        ContainerDesk d(config);
        ASSERT_TRUE(d.run(d.o->start_session("k", "m")));
        const auto started = d.runner->started();
        ASSERT_EQ(started.size(), 1u);
        const auto body = json::parse(cu::desktop_create_body(started[0]));
        // Domains are configured in both rounds but passed on only with the network enabled,
        // joined by commas in their configured order. The comparison is of JSON arrays, so the
        // order of the variables counts too.
        std::vector<std::string> env{"DISPLAY_SIZE=1280x800", "DISPLAY=:99"};
        if (network) env.push_back("ALLOWED_DOMAINS=a.example,b.example");
        EXPECT_EQ(body["Env"], json(env));
        EXPECT_EQ(body["Image"], "vellomar-computer-use:latest");
        EXPECT_EQ(body["Entrypoint"], json::array({""}));
        EXPECT_EQ(body["Labels"]["managed-by"], "vellomar");
        // Only the presence of the owner label is checked; its value is left open.
        EXPECT_TRUE(body["Labels"].contains("vellomar.owner"));
        auto host = body["HostConfig"];
        EXPECT_EQ(host.contains("NetworkMode"), !network) << host.dump();
        if (!network) EXPECT_EQ(host["NetworkMode"], "none");
        // Once checked, the one entry that depends on the loop is taken out, so that a single
        // expected object serves both rounds.
        host.erase("NetworkMode");
        // The whole object is compared, so a setting that is added, dropped or changed fails here.
        // Memory is in bytes, 512 * 1024 * 1024, and 1000000000 NanoCpus is one CPU. The root
        // filesystem is read-only, which makes the /tmp tmpfs, limited to 256 MB, the place where
        // programs in the desktop can write.
        EXPECT_EQ(host, (json{{"Memory", 536870912},
                              {"PidsLimit", 256},
                              {"CapDrop", {"ALL"}},
                              {"SecurityOpt", {"no-new-privileges"}},
                              {"Privileged", false},
                              {"LogConfig", {{"Type", "json-file"}, {"Config", {{"max-size", "8m"}}}}},
                              {"NanoCpus", 1000000000},
                              {"ReadonlyRootfs", true},
                              {"Tmpfs", {{"/tmp", "rw,nosuid,nodev,size=256m,mode=1777"}}}}));
        ASSERT_TRUE(d.o->container());
        EXPECT_TRUE(d.o->container()->starts_with("vellomar-cu-"));
        EXPECT_EQ(*d.o->container(), started[0].name);
        d.run(d.o->stop_session());
        EXPECT_EQ(d.runner->lines().back(), "docker rm -f " + started[0].name);
        // Counted after the first stop, so that a repeated stop, which has to be harmless, would
        // show as an increase.
        const auto before = d.runner->runs().size();
        d.run(d.o->stop_session());
        EXPECT_EQ(d.runner->runs().size(), before) << "a second stop runs nothing";
    }
}

TEST(ContainerSession, DisplayWaitAndFailedStarts) {
    {
        ContainerDesk d;
        int probes = 0;
        // The probe fails on calls 1 and 2 and succeeds on call 3. The two failures cost 1000 ms
        // in total, measured on the fake clock, so the test itself does not wait.
        d.runner->when_arg("getactivewindow", [&](const Ran&) { return ++probes < 3 ? FakeRunner::fail("no display") : FakeRunner::ok(); });
        ASSERT_TRUE(d.run(d.o->start_session("k", "m")));
        EXPECT_EQ(probes, 3);
        EXPECT_EQ(d.clock->slept(), std::chrono::milliseconds(1000));
    }
    {
        ContainerDesk d;
        d.runner->when_arg("getactivewindow", [](const Ran&) { return FakeRunner::fail("no display"); });
        auto started = d.run(d.o->start_session("k", "m"));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().to_string(), "API error: Timed out waiting for virtual display");
        EXPECT_TRUE(d.o->container()) << "kept for the clean-up";
        // Copied before the reset, because the name belongs to the orchestrator that is about to
        // be destroyed.
        const auto name = *d.o->container();
        // Destruction has to clean up a container that no stop_session has removed. It does so
        // through the runner's detached path, unlike stop_session, which is awaited; hence the
        // check on detached() and not on runs().
        d.o.reset();
        ASSERT_EQ(d.runner->detached().size(), 1u);
        EXPECT_EQ(d.runner->detached()[0].line(), "docker rm -f " + name);
    }
    {
        ContainerDesk d;
        // Here the container never came into being. Its name must not be kept, or a later clean-up
        // would try to remove something that does not exist. The engine's own message is passed on
        // in the error.
        d.runner->when_arg("run", [](const Ran&) { return FakeRunner::fail("Error: image not known"); });
        auto started = d.run(d.o->start_session("k", "m"));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, "Container start failed: Error: image not known");
        EXPECT_FALSE(d.o->container());
    }
    {
        ContainerDesk d;
        // No session was started. An action reports this as an error, while the window title,
        // which is optional information, just comes back empty.
        auto result = d.run(d.o->execute_action(a::LeftClick{{1, 1}}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "No active container");
        EXPECT_EQ(d.run(d.o->get_active_window_title()), std::nullopt);
        EXPECT_TRUE(d.runner->runs().empty()) << "nothing is run without a container";
    }
}

TEST(ContainerSession, CaptureMasksDetectedRegionsAndWithholdsWhenDetectionFails) {
    {
        // By default nothing is masked: no browser is asked and the picture goes as taken.
        ContainerDesk plain;
        ASSERT_TRUE(plain.run(plain.o->start_session("k", "m")));
        auto shot = plain.run(plain.o->capture_masked_screenshot());
        ASSERT_TRUE(shot);
        EXPECT_EQ(pixel(decoded(*shot), 15, 25), (std::array<std::uint8_t, 4>{200, 200, 200, 255}));
        EXPECT_EQ(plain.runner->count_with("chromium-browser"), 0u);
        EXPECT_FALSE(plain.o->last_withheld());
    }
    core::ComputerUseCapConfig cap;
    // These selectors travel through build_config and not straight into the session's
    // configuration, so the test also covers the path from the settings.
    cap.masking_selectors = {"input[type=password]", ".credit-card", "[data-sensitive]"};
    core::CapabilitiesConfig caps;
    caps.computer_use_config = cap;
    ContainerDesk d(cu::build_config(caps, std::nullopt).value());
    ASSERT_TRUE(d.run(d.o->start_session("k", "m")));
    // The selectors of the settings reach the script as one JSON string literal.
    ASSERT_TRUE(d.run(d.o->capture_masked_screenshot()));
    // Detection is the last command of a capture, and the script is that command's last argument.
    // A command added after the detection would make this pick up the wrong text.
    auto script = d.runner->runs().back().args.back();
    EXPECT_NE(script.find(R"(querySelectorAll("input[type=password], .credit-card, [data-sensitive]"))"), std::string::npos) << script;

    // The region covers columns 10 to 39 and rows 20 to 59, so the probe at (15, 25), grey in the
    // unmasked session above, must now be black. The newline after the JSON is accepted.
    d.runner->when_arg("chromium-browser", [](const Ran&) { return FakeRunner::ok("[[10,20,30,40]]\n"); });
    auto masked = d.run(d.o->capture_masked_screenshot());
    ASSERT_TRUE(masked);
    EXPECT_EQ(pixel(decoded(*masked), 15, 25), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));

    EXPECT_FALSE(d.o->last_withheld());
    // A detection that fails withholds the picture: black all over, of the screen's size, and
    // saying why.
    for (auto answer : {FakeRunner::fail("crash"), FakeRunner::ok("[[-1,0,5,5]]"), FakeRunner::ok("not json"), FakeRunner::ok("[[1,2,3]]")}) {
        d.runner->when_arg("chromium-browser", [answer](const Ran&) { return answer; });
        auto withheld = d.run(d.o->capture_masked_screenshot());
        ASSERT_TRUE(withheld) << withheld.error().to_string();
        const auto img = decoded(*withheld);
        EXPECT_EQ(img.width, 100u);
        EXPECT_EQ(img.height, 100u);
        // Samples steps of 7 from 0 to 98, 15 by 15 or 225 points spread over the picture, enough
        // to notice a fill that covered only part of it.
        for (std::uint32_t y = 0; y < img.height; y += 7)
            for (std::uint32_t x = 0; x < img.width; x += 7) EXPECT_EQ(pixel(img, x, y), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
        EXPECT_EQ(d.o->last_withheld(), cu::Withheld::FailedRegionDetection);
    }

    // Unsafe and long selectors are dropped; only the first 20 kept ones are used; none left: no
    // browser at all.
    std::vector<std::string> selectors = {"a;b", std::string(101, 'a')};
    // Of s0 to s24 the first twenty, s0 to s19, must reach the script. The checks below look for
    // both ends of the joined list, quotes included, and for the absence of s20.
    for (int i = 0; i < 25; ++i) selectors.push_back("s" + std::to_string(i));
    d.runner->when_arg("chromium-browser", [](const Ran&) { return FakeRunner::ok("[]"); });
    ASSERT_TRUE(d.run(d.o->detect_sensitive_regions(*d.o->container(), selectors)));
    script = d.runner->runs().back().args.back();
    EXPECT_NE(script.find("\"s0, s1,"), std::string::npos);
    EXPECT_NE(script.find("s19\""), std::string::npos);
    EXPECT_EQ(script.find("s20"), std::string::npos);
    const auto runs = d.runner->runs().size();
    EXPECT_TRUE(d.run(d.o->detect_sensitive_regions(*d.o->container(), {"a;b"}))->empty());
    EXPECT_EQ(d.runner->runs().size(), runs);
    // A container name with a leading dash would be read by docker as an option, so it is refused
    // even though the selector is fine.
    EXPECT_FALSE(d.run(d.o->detect_sensitive_regions("-bad", {"a"})));

    d.runner->when_arg("scrot", [](const Ran&) { return FakeRunner::fail("x", 1); });
    // A failed capture is an error, not a withheld picture: no screenshot was taken that could be
    // blacked out.
    auto failed = d.run(d.o->capture_masked_screenshot());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "API error: scrot failed inside container");
}

TEST(BrowserAudit, LinesAreChainedPrivateAndReadBack) {
    TempHome home;
    const cu::ComputerUseConfig config;
    const gateway::chat::BrowserAuditLog log(home.path());
    gateway::chat::AuditEntry e;
    e.timestamp = core::parse_rfc3339("2025-06-01T08:15:30.123Z").value();
    e.agent_id = "nova";
    e.tier = "L5b";
    // The redaction happens here, in the caller: the entry receives text that is already redacted,
    // and the log writes what it is given.
    e.action = cu::action_text(a::Type{"secret"}, cu::Reveal::Redacted);
    e.details = cu::action_json(a::Type{"secret"}, cu::Reveal::Redacted);
    ASSERT_TRUE(log.log_action(e));
    const auto first = home.read("audit/browser/audit.jsonl");
    // The exact bytes are pinned because the next line's hash is taken over them. Keys are sorted,
    // with "_prev_hash" first since the underscore sorts before lowercase letters. The details are
    // embedded as an object, not as a quoted string, fields without a value are written as null,
    // and the first line chains to 64 zeros.
    EXPECT_EQ(first, std::string(R"({"_prev_hash":")") + std::string(64, '0') +
                         R"(","action":"Type { text: \"[redacted, 6 chars]\" }","agent_id":"nova","details":{"action":"type","text":"[redacted, 6 chars]"},"domain":null,"screenshot_path":null,"tier":"L5b","timestamp":"2025-06-01T08:15:30.123Z","url":null})"
                         "\n");
    // Blank lines and a CRLF end are passed over by the chain.
    {
        std::ofstream(home.path() / "audit/browser/audit.jsonl", std::ios::app) << "\n  \n";
    }
    ASSERT_TRUE(log.log_action(e));
    const auto all = home.read("audit/browser/audit.jsonl");
    const auto second = all.substr(all.rfind("{\"_prev"));
    // The hash covers the earlier line without its newline. Had the blank lines added in between
    // been taken as the previous entry, the value would differ.
    EXPECT_EQ(json::parse(second)["_prev_hash"], core::sha256_hex(first.substr(0, first.size() - 1)));

    struct stat st {};
    ASSERT_EQ(::stat((home.path() / "audit/browser").c_str(), &st), 0);
    // st_mode also carries the file type, so it is masked down to the permission bits. Directory
    // and file are open to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((home.path() / "audit/browser/audit.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto shot = log.save_screenshot("../a.b\\c", "PNG");
    ASSERT_TRUE(shot);
    // Each dot, slash and backslash becomes an underscore: "../" gives "___", then "a.b\c" gives
    // "a_b_c". The name thus stays a single directory below screenshots and cannot climb out of
    // it.
    EXPECT_EQ(shot->parent_path(), home.path() / "audit/browser/screenshots/___a_b_c");
    ASSERT_EQ(::stat(shot->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto entries = log.entries_for_agent("nova", 10);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    // Details come back as JSON text, the form in which they were passed in, although the file
    // holds them as an object. A limit of 0 gives an empty list, not an unlimited one.
    EXPECT_EQ((*entries)[0].details, R"({"action":"type","text":"[redacted, 6 chars]"})");
    EXPECT_TRUE(log.entries_for_agent("nova", 0)->empty());
}

// Finding the last line's hash and appending the new line must be one exclusive step. If two
// writers read the same last line, both would chain to it and the check below would fail at the
// second of them.
TEST(BrowserAudit, ConcurrentAppendsKeepOneChain) {
    TempHome home;
    const gateway::chat::BrowserAuditLog log(home.path());
    // The four threads share one log object. The result of each append is discarded inside them; a
    // lost line shows up in the final count, 4 * 20 = 80.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) {
                gateway::chat::AuditEntry e;
                e.timestamp = core::now_utc();
                e.agent_id = "a" + std::to_string(w);
                e.tier = "L5a";
                e.action = "Screenshot";
                (void)log.log_action(e);
            }
        });
    for (auto& t : writers) t.join();
    std::ifstream in(home.path() / "audit/browser/audit.jsonl");
    std::string previous, line;
    int n = 0;
    while (std::getline(in, line)) {
        // An empty previous line occurs just at the start of the file, where 64 zeros are
        // expected. getline removes the newline, which matches what the hash covers.
        const auto expected = previous.empty() ? std::string(64, '0') : core::sha256_hex(previous);
        ASSERT_EQ(json::parse(line)["_prev_hash"], expected) << "line " << n;
        previous = line;
        ++n;
    }
    EXPECT_EQ(n, 80);
}

TEST(MessagesApi, AStepSendsTheScreenshotAndReadsActionsTextAndTokens) {
    FakeHttpServer api;
    gateway::model::Endpoint endpoint(api.base_url());
    ComputerUseScript script;
    // One usable click among parts that must be skipped without failing the step: a tool with
    // another name, an action that does not exist and a text part holding a number. The two real
    // texts, "a" and "b", are joined with a newline.
    script.add(computer_use_answer("a", {computer_tool_use({{"action", "left_click"}, {"coordinate", {1, 2}}}),
                                         {{"type", "tool_use"}, {"id", "x"}, {"name", "bash"}, {"input", {{"action", "screenshot"}}}},
                                         computer_tool_use({{"action", "triple_click"}}), {{"type", "text"}, {"text", 5}},
                                         {{"type", "text"}, {"text", "b"}}}));
    // The character after the 299 x's takes two bytes, the 300th and 301st, so a cut at 300 bytes
    // falls in its middle. The message has to stop at 299 and not end in half a character.
    script.add(FakeResponse{500, std::string(299, 'x') + "é" + std::string(700, 'y')});
    script.add(FakeResponse{200, "not json"});
    // Valid JSON with content of the wrong type, a string, which is reported in the same way as
    // content that is absent.
    script.add(FakeResponse{200, R"({"content":"text"})"});
    script.install(api);

    cu::ComputerUseSession s;
    s.api_key = "sk-test";
    s.model = "claude-test";
    // The session holds a plain pointer, so the endpoint must outlive it. No model context is set
    // in this test; the step uses the session's own key and this endpoint directly.
    s.endpoint = &endpoint;
    s.max_actions = 2;
    auto first = run_on_runtime(s.execute_step("SHOT", "open notes", {}));
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_EQ(first->actions.size(), 1u);
    EXPECT_EQ(first->actions[0], cu::ComputerAction(a::LeftClick{{1, 2}}));
    EXPECT_EQ(first->text, "a\nb");
    EXPECT_EQ(first->input_tokens, 1500u);
    EXPECT_EQ(s.action_count, 1u);

    const auto request = api.requests().back();
    EXPECT_EQ(request.header("x-api-key"), "sk-test");
    // The beta that belongs with the tool's version.
    EXPECT_EQ(request.header("anthropic-beta"), "computer-use-2025-11-24");
    const auto body = json::parse(request.body);
    EXPECT_EQ(body["system"], "You are controlling a computer with a 1280x800 display to accomplish the following task:\n\nopen notes");
    EXPECT_EQ(body["max_tokens"], 4096);
    // The size given with the tool has to agree with the one in the system prompt, as the model
    // answers with coordinates on that display. The screenshot below is passed on as given, placed
    // ahead of the text.
    EXPECT_EQ(body["tools"], json::parse(R"([{"display_height_px":800,"display_width_px":1280,"name":"computer","type":"computer_20251124"}])"));
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["content"][0]["source"]["data"], "SHOT");
    EXPECT_EQ(body["messages"][0]["content"][1]["type"], "text");

    auto failed = run_on_runtime(s.execute_step("SHOT", "t", {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "API error (500 Internal Server Error): " + std::string(299, 'x')) << "the cut leaves a split character out whole";
    auto not_json = run_on_runtime(s.execute_step("SHOT", "t", {}));
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().to_string().starts_with("Parse error: JSON parse failed: "));
    auto no_content = run_on_runtime(s.execute_step("SHOT", "t", {}));
    ASSERT_FALSE(no_content);
    EXPECT_EQ(no_content.error().message, "Missing 'content' array in response");

    // Puts the count at the maximum of 2 by hand. The limit is checked before anything is sent, so
    // the number of requests seen by the server must stay the same.
    s.action_count = 2;
    const auto sent = api.requests().size();
    auto over = run_on_runtime(s.execute_step("SHOT", "t", {}));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "Maximum actions exceeded");
    EXPECT_EQ(api.requests().size(), sent);
}

// A step runs on the agent's accounts as the other keyed routes do: a key refused for its rate
// moves to the next, and the step that answered is booked once, under the agent and the account.
TEST(MessagesApi, AStepGoesThroughTheAccountsAndIsBookedOnceUnderTheAgent) {
    TempHome home;
    home.write("config.toml", "[[accounts]]\nid = \"a\"\napi_key = \"sk-a\"\npriority = 1\n"
                              "[[accounts]]\nid = \"b\"\napi_key = \"sk-b\"\npriority = 2\n");
    // Removes a key that may be set where the tests run, so that the two accounts from the file
    // are the ones under test.
    ScopedEnv no_key("ANTHROPIC_API_KEY", std::nullopt);
    FakeHttpServer api;
    api.on("/v1/messages", [](const SeenRequest& r) {
        // The first account is refused with a 30-second rest, longer than this test should take,
        // so the key is still resting when the second step runs.
        if (r.header("x-api-key") == "sk-a")
            return FakeResponse{429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})", "application/json",
                                {{"retry-after", "30"}}};
        return FakeResponse{200, json{{"content", {computer_tool_use({{"action", "left_click"}, {"coordinate", {1, 2}}})}},
                                      {"usage", {{"input_tokens", 1200}, {"output_tokens", 30}}}}
                                     .dump()};
    });
    gateway::model::ModelContext models{gateway::model::ModelOptions{.rotator_hooks = {{}, [] { return std::optional<std::string>(); }}, .direct_api_base = api.base_url()}};
    // Needed before the steps, as the bookings checked below are read back from this store.
    ASSERT_TRUE(models.telemetry.init(home.path()));

    cu::ComputerUseSession s;
    // A key that neither account has. It would be visible in the list of asked keys if a step fell
    // back to it.
    s.api_key = "sk-installation";
    s.model = "claude-test";
    s.models = &models;
    s.home = home.path();
    s.agent_id = "nova";
    for (int step = 1; step <= 2; ++step) {
        SCOPED_TRACE(step);
        auto got = run_on_runtime(s.execute_step("SHOT", "open notes", {}));
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->actions.size(), 1u);
        auto rows = models.telemetry.get()->recent_records(10);
        ASSERT_TRUE(rows);
        // One row for each answered step: after step 1 there is one, after step 2 there are two.
        // The refused attempt on the first account adds none, and the row names account "b", which
        // gave the answer.
        ASSERT_EQ(rows->size(), static_cast<std::size_t>(step));
        EXPECT_EQ(rows->front().agent_id, "nova");
        EXPECT_EQ(rows->front().account_id, "b");
        EXPECT_EQ(rows->front().route, "computer_use");
        EXPECT_EQ(rows->front().input_tokens, 1200u);
    }
    std::vector<std::string> asked;
    for (const auto& r : api.requests()) asked.push_back(r.header("x-api-key").value_or(""));
    // The second step does not ask the resting key again, and the installation's key is never used.
    EXPECT_EQ(asked, (std::vector<std::string>{"sk-a", "sk-b", "sk-b"}));
}

}  // namespace
}  // namespace vellomar::test::computer_use
