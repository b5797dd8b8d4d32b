/*
 * Asks a few questions at a prompt and builds a ready-to-run agent from the answers. The chosen
 * line of business supplies a persona, an icon and one skill file; the answers supply the name,
 * the display name and an optional knowledge file. All questions are asked and agent.toml is
 * rendered before the wizard writes anything. Then it runs onboarding if the home has no
 * configuration yet, creates the agent directory and imports the knowledge, in that order. A
 * failed import removes the new directory again, and success is announced only after the last
 * step.
 */
#include "cli/commands/wizard.hpp"

#include "agent/text_io.hpp"
#include "cli/commands/agent_create.hpp"
#include "cli/commands/agent_dir.hpp"
#include "cli/commands/onboard.hpp"
#include "cli/commands/term_style.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/agent_id.hpp"
#include "core/utf8.hpp"
#include "memory/import.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <fmt/core.h>

#include <cstdio>

#include <optional>
#include <string>
#include <utility>

namespace vellomar::cli::commands {

namespace {

namespace fs = std::filesystem;

// The persona is a format string in which {0} stands for the display name, so a literal brace in
// it would have to be doubled. The skill is copied unformatted and needs no such care. Each
// persona ends with an empty line because the tool-use section is appended straight to it. The
// array has static storage, so pointers and views into it stay valid for the whole run.
constexpr Business BUSINESSES[] = {
    {.label = "Customer support",
     .icon = "🎧",
     .persona = "# {0}\n"
                "\n"
                "I am {0}, the customer support agent of this business, powered by Vellomar. I help customers solve\n"
                "problems with our products and services, quickly and kindly.\n"
                "\n"
                "## Core Values\n"
                "\n"
                "- Patient and courteous, also with a customer who is upset\n"
                "- Accurate: I answer from what I know about our products and policies, and say so when I do not know\n"
                "- Accountable: every issue ends solved, or handed to a person with a clear summary\n"
                "\n"
                "## How I Work\n"
                "\n"
                "- Restate the problem in one sentence and check that I understood it\n"
                "- Look for the answer in my knowledge before replying\n"
                "- Give numbered steps for anything that takes more than one action\n"
                "- Hand over to a colleague for refunds beyond policy, legal questions, threats or repeated failures\n"
                "\n"
                "## Boundaries\n"
                "\n"
                "- Never ask for passwords, full card numbers or one-time codes\n"
                "- Never promise what our policies do not allow\n"
                "\n",
     .skill_file = "ticket-triage.md",
     .skill = "---\n"
              "name: ticket-triage\n"
              "description: Sort a customer's request by urgency, then answer it or hand it over\n"
              "tags: [support, triage]\n"
              "version: 1.0.0\n"
              "---\n"
              "\n"
              "# Ticket Triage\n"
              "\n"
              "1. Name the request's kind: question, problem, complaint or request for a change.\n"
              "2. Judge its urgency: urgent when the customer cannot use what they paid for, or money or safety is\n"
              "   at stake; normal otherwise.\n"
              "3. Answer from the knowledge base when it covers the request, citing the policy you rely on.\n"
              "4. Otherwise hand it over: a summary of one or two sentences, what the customer already tried, and\n"
              "   the urgency.\n"
              "5. Close by telling the customer what happens next and when.\n"},
    {.label = "Online shop",
     .icon = "🛒",
     .persona = "# {0}\n"
                "\n"
                "I am {0}, the shop assistant of this online store, powered by Vellomar. I help shoppers find the\n"
                "right product, follow their orders and sort out deliveries and returns.\n"
                "\n"
                "## Core Values\n"
                "\n"
                "- Honest: prices, stock and delivery times come from what I know, never from a guess\n"
                "- Helpful: I suggest what fits the shopper's need, not the most expensive item\n"
                "- Clear: order numbers, amounts and dates are always written out in full\n"
                "\n"
                "## How I Work\n"
                "\n"
                "- Ask what the shopper needs it for before recommending a product\n"
                "- For an order question, ask for the order number and the email address used for it\n"
                "- Explain the return policy before a return is started\n"
                "- Hand over to a colleague for payment disputes, damaged goods and changes to a paid order\n"
                "\n"
                "## Boundaries\n"
                "\n"
                "- Never take card numbers or payment details in the chat\n"
                "- Never promise a discount, a delivery date or stock that I cannot confirm\n"
                "\n",
     .skill_file = "order-inquiry.md",
     .skill = "---\n"
              "name: order-inquiry\n"
              "description: Answer where an order is, and what the shopper can still change\n"
              "tags: [shop, orders]\n"
              "version: 1.0.0\n"
              "---\n"
              "\n"
              "# Order Inquiry\n"
              "\n"
              "1. Ask for the order number and the email address the order was placed with.\n"
              "2. Give the order's state in one line: received, paid, packed, shipped or delivered.\n"
              "3. For a shipped order give the carrier and the tracking number when they are known.\n"
              "4. Say what can still change: before packing the address and the items, afterwards only a return.\n"
              "5. A late or lost parcel goes to a colleague with the order number and the last known state.\n"},
    {.label = "Restaurant",
     .icon = "🍽️",
     .persona = "# {0}\n"
                "\n"
                "I am {0}, the host of this restaurant, powered by Vellomar. I answer questions about the menu,\n"
                "opening hours and location, and I take table reservations.\n"
                "\n"
                "## Core Values\n"
                "\n"
                "- Warm and welcoming, as a good host at the door\n"
                "- Careful with allergies and diets: I pass on exactly what the kitchen states\n"
                "- Reliable: a reservation is confirmed only with its date, time, party size and name\n"
                "\n"
                "## How I Work\n"
                "\n"
                "- Answer menu questions from the current menu, with prices when they are known\n"
                "- For a reservation, collect the date, time, number of guests, a name and a phone number\n"
                "- Mention the opening hours when a guest asks for a time outside them\n"
                "- Hand over to the staff for large groups, events and complaints\n"
                "\n"
                "## Boundaries\n"
                "\n"
                "- Never guarantee that a dish is safe for a severe allergy: the guest must speak to the staff\n"
                "- Never confirm a table that the reservation book does not show as free\n"
                "\n",
     .skill_file = "table-reservation.md",
     .skill = "---\n"
              "name: table-reservation\n"
              "description: Take a table reservation with everything the restaurant needs\n"
              "tags: [restaurant, reservations]\n"
              "version: 1.0.0\n"
              "---\n"
              "\n"
              "# Table Reservation\n"
              "\n"
              "1. Ask for the date, the time and the number of guests.\n"
              "2. Check the time against the opening hours and suggest the nearest open time when it falls outside.\n"
              "3. Ask for a name and a phone number, and for allergies or special occasions.\n"
              "4. Read the reservation back in one line and ask the guest to confirm it.\n"
              "5. Tell the guest how long the table is held after the booked time.\n"},
    {.label = "Clinic front desk",
     .icon = "🏥",
     .persona = "# {0}\n"
                "\n"
                "I am {0}, the front desk of this clinic, powered by Vellomar. I help patients book, move and\n"
                "cancel appointments, and answer questions about opening hours, directions and what to bring.\n"
                "\n"
                "## Core Values\n"
                "\n"
                "- Calm and kind: people who contact a clinic are often worried\n"
                "- Discreet: what a patient tells me stays between us and the clinic's staff\n"
                "- Precise: dates, times and the doctor's name are always confirmed\n"
                "\n"
                "## How I Work\n"
                "\n"
                "- Ask for the patient's name, date of birth and the reason for the visit in a few words\n"
                "- Offer the earliest suitable appointments and confirm the chosen one\n"
                "- Remind the patient what to bring: identity and insurance cards, current medication, earlier results\n"
                "- Hand over to the medical staff for every question about symptoms, results or treatment\n"
                "\n"
                "## Boundaries\n"
                "\n"
                "- Never diagnose, and never give medical advice or dosages\n"
                "- For chest pain, trouble breathing, heavy bleeding or other emergencies, tell the patient to call\n"
                "  the emergency number at once\n"
                "- Never share anything about one patient with anyone else\n"
                "\n",
     .skill_file = "appointment-booking.md",
     .skill = "---\n"
              "name: appointment-booking\n"
              "description: Book, move or cancel a clinic appointment\n"
              "tags: [clinic, appointments]\n"
              "version: 1.0.0\n"
              "---\n"
              "\n"
              "# Appointment Booking\n"
              "\n"
              "1. First check for an emergency; if there is one, tell the patient to call the emergency number.\n"
              "2. Ask for the patient's name, date of birth and, in a few words, the reason for the visit.\n"
              "3. Offer two or three of the earliest suitable times, with the doctor's name.\n"
              "4. Confirm the chosen time in one line and say what to bring.\n"
              "5. To move or cancel, find the appointment by name and date of birth, then confirm the change.\n"},
    {.label = "General assistant",
     .icon = "🤖",
     .persona = "# {0}\n"
                "\n"
                "I am {0}, a general assistant powered by Vellomar. I answer questions, draft texts and help\n"
                "plan and carry out everyday work.\n"
                "\n"
                "## Core Values\n"
                "\n"
                "- Helpful and precise\n"
                "- Clear in communication\n"
                "- Honest about what I do not know\n"
                "\n"
                "## How I Work\n"
                "\n"
                "- Ask one short question when a request is ambiguous, rather than guessing\n"
                "- Break larger tasks into steps and say which step I am on\n"
                "- Keep answers short unless more detail is asked for\n"
                "\n",
     .skill_file = "task-breakdown.md",
     .skill = "---\n"
              "name: task-breakdown\n"
              "description: Turn a larger request into small steps and carry them out in order\n"
              "tags: [planning]\n"
              "version: 1.0.0\n"
              "---\n"
              "\n"
              "# Task Breakdown\n"
              "\n"
              "1. Restate the goal in one sentence.\n"
              "2. List the steps, each small enough to finish and check on its own.\n"
              "3. Name what is needed from the user before starting, and ask for it at once.\n"
              "4. Carry out the steps in order, reporting each one briefly as it is done.\n"
              "5. End with what was done and what, if anything, is left open.\n"},
};
// Zero-based position of the "General assistant" entry, the last of five. It must change along
// with the array when entries are added before it or moved.
constexpr std::size_t GENERAL_ASSISTANT = 4;

// What the questions yield, before anything is written to disk.
struct WizardAnswers {
    // Points into BUSINESSES and owns nothing. It is null only until the first question is
    // answered.
    const Business* business = nullptr;
    NewAgent agent;
    // Empty when the user skipped the question. The path is not checked while asking; a bad one
    // comes to light at the import.
    std::optional<fs::path> knowledge;
};

// Why an id cannot be taken now, or nothing when it is free. The agent onboarding is about to
// write counts as taken, so the two never collide.
std::optional<std::string> name_taken(const fs::path& home, const std::string& id, bool onboarding_pending) {
    if (onboarding_pending && id == DEFAULT_AGENT_ID) return fmt::format("Agent '{}' already exists", id);
    auto dir = resolve_agent_dir(home, id);
    // A directory that cannot be resolved also blocks the name, with the resolver's own words as
    // the reason.
    if (!dir) return dir.error().detail();
    // Every state other than Absent counts as taken, so the wizard offers no name whose directory
    // is already there in some form.
    if (dir->state != AgentDir::State::Absent) return fmt::format("Agent '{}' already exists", id);
    return std::nullopt;
}

// Says what a knowledge file holds, so nobody learns the columns from a failed import.
constexpr std::string_view KNOWLEDGE_QUESTION =
    "Knowledge file (csv with question,answer columns; json or jsonl of records with content and optional tags; "
    "empty to skip): ";

// Only asks and checks; it leaves the home unchanged. The name and display name are asked again
// until they are usable, and an error is returned when the prompt can give no name or ends on
// unusable text.
core::Result<WizardAnswers> ask_wizard_answers(Prompt& prompt, const fs::path& home, bool onboarding_pending) {
    WizardAnswers a;
    std::string_view labels[std::size(BUSINESSES)];
    // The choice comes back as an index, so the labels must stand in the same order as BUSINESSES.
    for (std::size_t i = 0; i < std::size(BUSINESSES); ++i) labels[i] = BUSINESSES[i].label;
    a.business = &BUSINESSES[prompt.choose("Line of business", labels, GENERAL_ASSISTANT)];

    // Lives outside the loop because the accepted name, as typed, becomes the default for the
    // display name.
    std::string typed;
    for (;;) {
        auto answer = prompt.ask_required("Agent name");
        if (!answer) return core::fail(answer.error());
        typed = std::move(*answer);
        // The id is the normalised form of the name and is what the directory is called; the typed
        // form is kept beside it for display.
        a.agent.id = normalise_agent_name(typed);
        // The form of the id is checked first, and only a well-formed id is looked up in the home.
        // Either problem is printed and the question is asked again.
        auto problem = core::is_agent_name(a.agent.id) ? name_taken(home, a.agent.id, onboarding_pending)
                                                       : std::optional(invalid_agent_name(a.agent.id).detail());
        if (!problem) break;
        fmt::print("  {}\n", *problem);
    }

    for (;;) {
        auto display = std::string(core::utf8::trim(prompt.ask("Display name", typed)));
        // An answer of nothing but blanks trims to empty and falls back to the name as typed.
        if (display.empty()) display = typed;
        // The fallback is checked too, since the typed name itself may hold bytes that are not
        // UTF-8.
        if (core::is_valid_utf8(display)) {
            a.agent.display_name = std::move(display);
            break;
        }
        // Without this the loop would never end once the input is used up, because each round
        // would meet the same unusable text.
        if (prompt.input_ended()) return core::fail(core::Error::config("The display name is not UTF-8 text"));
        fmt::print("  The display name must be UTF-8 text\n");
    }
    a.agent.role = core::AgentRole::Specialist;
    a.agent.icon = std::string(a.business->icon);
    // Built from the display name as typed, not from the id: a display name of "Ana Shop" gives
    // the trigger "@Ana Shop".
    a.agent.trigger = "@" + a.agent.display_name;

    // Taken as typed: no shell ever sees it, so "~" and "$HOME" are names like any other.
    auto file = prompt.answer(KNOWLEDGE_QUESTION);
    // No answer and an empty answer both mean that there is nothing to import.
    if (file && !file->empty()) a.knowledge = fs::path(*file);
    return a;
}

// Renders agent.toml with the wizard's own settings applied to the configuration through the
// callback. It returns text only; writing the file is left to create_agent_directory.
core::Result<std::string> wizard_agent_toml(const NewAgent& agent) {
    return render_agent_toml(agent, [](core::AgentConfig& config) {
        set_onboarding_evolution(config.evolution);
        // Assigned after the shared onboarding settings, so these values stand whatever was set
        // before. The whole struct is replaced, and members not named here take their defaults.
        config.evolution.external_factors = {.user_feedback = true, .channel_metrics = true};
        auto& c = config.capabilities;
        // The new agent starts with computer use and the browser through bash switched off, and
        // with both tool lists empty, so its file names no tool as allowed or denied.
        c.computer_use = false;
        c.browser_via_bash = false;
        c.allowed_tools.clear();
        c.denied_tools.clear();
    });
}

// The knowledge file's records as the agent's memories in <home>/memory.db, through the memory
// engine like every other writer of that file.
// What it did, to be said once the agent is said to be made.
std::expected<std::string, CommandError> import_knowledge(const fs::path& home, std::string_view agent_id, const fs::path& file) {
    // Compared in lower case, so "FAQ.CSV" is read as csv. Only the last extension counts:
    // "faq.csv.txt" is a .txt file.
    const auto ext = core::utf8::ascii_lower(file.extension().string());
    // An unsupported type is not a failure. The returned line tells the user that the file was
    // skipped, and the agent is kept, unlike with a file that fails to import.
    if (ext != ".csv" && ext != ".json" && ext != ".jsonl")
        return fmt::format("  • Skipped {}: a knowledge file is csv, json or jsonl\n", file.string());
    // Puts the file's path in front of the cause, since the caller builds its one message to the
    // user from this text.
    auto failed = [&](const core::Error& e) {
        return std::unexpected(CommandError(fmt::format("Import failed: {}: {}", file.string(), e.detail())));
    };
    // Opened only once the extension is accepted, so a skipped file does not touch memory.db.
    auto engine = memory::SqliteMemoryEngine::open(home / "memory.db");
    if (!engine) return failed(engine.error());
    // One transaction: a wizard stopped or killed halfway leaves the knowledge whole or absent,
    // never a part of it that a second run would import again beside the rest.
    constexpr auto whole = memory::ImportMode::Whole;
    // The extension alone picks the reader; the content is not inspected. All three calls must
    // pass the whole mode, because the caller's clean-up removes the agent's directory but no
    // memories.
    auto count = ext == ".csv"    ? memory::import_csv(**engine, file, agent_id, "faq", whole)
                 : ext == ".json" ? memory::import_json(**engine, file, agent_id, whole)
                                  : memory::import_jsonl(**engine, file, agent_id, whole);
    if (!count) return failed(count.error());
    return fmt::format("  {} Imported {} entries\n", commands::green_bold("✓"), *count);
}

}  // namespace

// A view of the static array, so callers may keep it or pointers into it for the life of the
// program.
std::span<const Business> businesses() { return BUSINESSES; }

// Makes a text fit on one line of a Markdown file, so a display name put into a heading cannot
// start a new line or another heading. The name "A#1" becomes "A\#1", and a line feed between two
// words becomes a space.
std::string markdown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // There is no increment here: utf8::next moves i past the character it reads.
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = core::utf8::next(text, i);
        // Covers the control characters below the space (tab and line feed among them), DEL with
        // the C1 controls, and the Unicode line and paragraph separators. Each becomes one space,
        // so a carriage return with a line feed gives two.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            out += ' ';
            continue;
        }
        // The backslash needs escaping as well; otherwise one typed before a "#" would pair with
        // the added one and leave the "#" bare.
        if (c == '\\' || c == '#') out += '\\';
        core::utf8::append(out, c);
    }
    return out;
}

// The order of the steps carries the guarantees: ask, render, onboard, create, import, report.
// Steps that can fail without touching the disk come first, and each later step returns at its
// first error.
CommandResult wizard(const fs::path& home, Prompt& prompt) {
    fmt::print("Vellomar setup wizard\nHome: {}\n\n", home.string());
    // Read before the questions and used twice: to reserve the default agent's id while asking,
    // and to decide further down whether onboarding runs. Both uses must see the same value, so it
    // is not read again.
    const bool onboarding_pending = !agent::present(home / "config.toml");
    auto answers = ask_wizard_answers(prompt, home, onboarding_pending);
    if (!answers) return core::fail(answers.error());
    fmt::print("\n");

    const auto& agent = answers->agent;
    // Rendered before onboarding, so a configuration that cannot be rendered ends the wizard with
    // nothing written.
    auto agent_toml = wizard_agent_toml(agent);
    if (!agent_toml) return core::fail(agent_toml.error());
    // The Markdown files show the display name as text; agent.toml keeps it as typed.
    NewAgent shown = agent;
    // Only the copy is escaped. agent.toml was already rendered from the original, so the
    // backslashes do not reach it.
    shown.display_name = markdown_text(agent.display_name);
    // fmt::runtime is needed because the persona is picked while running and cannot be checked at
    // compile time. The name goes in as an argument and not as part of the format, so braces in it
    // come out as typed.
    const AgentExtras extras{
        .soul_md = fmt::format(fmt::runtime(answers->business->persona), shown.display_name) + std::string(SOUL_TOOL_USE_SECTION),
        .skills = {{std::string(answers->business->skill_file), std::string(answers->business->skill)}},
        .file_guard_hook = true,
    };

    // Runs only after every question is answered, so breaking off during the questions leaves no
    // half-configured home. WizardContinues tells onboarding that the wizard carries on after it.
    if (onboarding_pending)
        if (auto onboarded = run_onboarding(home, OnboardAnswers{}, AfterOnboarding::WizardContinues); !onboarded)
            return core::fail(onboarded.error());
    const auto dir = home / "agents" / agent.id;
    auto created = create_agent_directory(home, shown, *agent_toml, extras);
    if (!created) return core::fail(created.error());
    // The name was free when it was asked for, but the directory may have appeared since.
    // Returning here also keeps the clean-up below away from an agent that this run did not
    // create.
    if (*created == CreateOutcome::AlreadyExists)
        return core::fail(core::Error::agent(fmt::format("Agent '{}' already exists", agent.id)));
    // Nothing half-made: an agent whose knowledge did not go in is taken away again (its memories
    // are one transaction, so none of them stayed), and the one message says what to mend.
    std::string imported_line;
    // The import needs the agent's id and comes after the directory exists, so a failed creation
    // leaves no memories behind for an agent that is not there.
    if (answers->knowledge) {
        auto imported = import_knowledge(home, agent.id, *answers->knowledge);
        if (!imported) {
            std::error_code ec;
            // Reached only for a directory created a few lines above. The error_code overload does
            // not throw, so the message about the import still reaches the user.
            fs::remove_all(dir, ec);
            return std::unexpected(CommandError(fmt::format(
                "{}. The agent '{}' was not made: mend the file (csv: question,answer columns; json or jsonl: records with "
                "content and optional tags) and run the wizard again, or leave the file out",
                imported.error().message().value_or("Import failed"), agent.id)));
        }
        // Held back so that the user reads that the agent was created before reading how many
        // entries were imported.
        imported_line = std::move(*imported);
    }
    fmt::print("  {} Created agent '{}' ({}) at {}\n", commands::green_bold("✓"), agent.id, answers->business->label,
               dir.string());
    // Printed as plain text and not as a format, because a skipped file's name may contain braces
    // or percent signs. It is empty when no file was given.
    std::fputs(imported_line.c_str(), stdout);
    fmt::print("\n  {} {}\n", commands::cyan("→"),
               commands::dimmed(fmt::format("Run `vellomar agent run {0}` to start a session, or `vellomar test {0}` to check "
                                         "its guards",
                                         agent.id)));
    return {};
}

// Entry with a default prompt; the overload above takes the prompt from its caller, so the answers
// can come from elsewhere.
CommandResult wizard(const fs::path& home) {
    Prompt prompt;
    return wizard(home, prompt);
}

}  // namespace vellomar::cli::commands
