// The keys of every agent.toml record, in declaration order: the order they are written in and
// read in positional form. Whether a key is required, its type, and the texts each enumeration
// accepts are all stated here, once.
#pragma once

#include "core/agent_config/agent_config.hpp"
#include "core/record_io.hpp"

#include <array>
#include <string_view>

namespace vellomar::core::record {

// ---- enumerations -----------------------------------------------------------------------------

template <>
struct EnumTexts<AgentRole> {
    // The document reader also takes a few second names, listed in this order when it refuses one.
    static constexpr std::array<std::string_view, 15> names = {
        "main",    "specialist",  "worker", "developer", "engineer", "qa", "quality", "quality-assurance",
        "planner", "lead",        "team-leader",         "teamlead", "tl", "pm",      "product-manager"};
    // Paired with names by index, so the order of both arrays is one rule: "tl" is names[12] and
    // values[12] is TeamLeader. Fifteen texts lead to eight roles. agent_role_from_str keeps a
    // list of its own for typed input, and the two differ: "teamlead" is taken only here,
    // "teamleader" and "productmanager" only there.
    static constexpr std::array<AgentRole, 15> values = {
        AgentRole::Main,       AgentRole::Specialist,     AgentRole::Worker,        AgentRole::Developer,
        AgentRole::Developer,  AgentRole::Qa,             AgentRole::Qa,            AgentRole::Qa,
        AgentRole::Planner,    AgentRole::TeamLeader,     AgentRole::TeamLeader,    AgentRole::TeamLeader,
        AgentRole::TeamLeader, AgentRole::ProductManager, AgentRole::ProductManager};
};

// Each enumeration has its own specialization, declared ahead of the schemas that name it through
// EnumCodec, since a specialization must be declared before the first use that would instantiate
// the primary template.
template <>
struct EnumTexts<AgentStatus> {
    static constexpr std::array<std::string_view, 3> names = {"active", "paused", "terminated"};
    // A new status needs an entry in both arrays and both sizes raised. One initializer too many
    // does not compile, but one too few does: the last slot would then be an empty text in names,
    // or the enumerator of value zero in values.
    static constexpr std::array<AgentStatus, 3> values = {AgentStatus::Active, AgentStatus::Paused,
                                                          AgentStatus::Terminated};
};

// The text "minimal" stands here and in the list for Expressiveness. They cannot clash, as the
// field's codec picks the list: it gives PromptMode::Minimal under prompt.mode and
// Expressiveness::Minimal under sticker.expressiveness.
template <>
struct EnumTexts<PromptMode> {
    static constexpr std::array<std::string_view, 2> names = {"full", "minimal"};
    static constexpr std::array<PromptMode, 2> values = {PromptMode::Full, PromptMode::Minimal};
};

// The values of capabilities.computer_use_mode. That key is separate from the computer_use switch,
// and no rule here ties them, so a mode may be stated while the switch is off.
template <>
struct EnumTexts<ComputerUseMode> {
    static constexpr std::array<std::string_view, 3> names = {"container", "native", "auto"};
    static constexpr std::array<ComputerUseMode, 3> values = {ComputerUseMode::Container, ComputerUseMode::Native,
                                                              ComputerUseMode::Auto};
};

// The underscore is part of the stored text, so "log-only" is no entry of this list. The folding
// of '_' into '-' in agent_role_from_str is for typed role names and has no part here.
template <>
struct EnumTexts<StagnationAction> {
    static constexpr std::array<std::string_view, 2> names = {"log_only", "suppress"};
    static constexpr std::array<StagnationAction, 2> values = {StagnationAction::LogOnly, StagnationAction::Suppress};
};

// The text is what files hold and the enumerator is what code holds, so an enumerator can be
// renamed freely, while changing a text makes files that carry the old one unreadable.
template <>
struct EnumTexts<Expressiveness> {
    static constexpr std::array<std::string_view, 3> names = {"minimal", "moderate", "expressive"};
    static constexpr std::array<Expressiveness, 3> values = {Expressiveness::Minimal, Expressiveness::Moderate,
                                                             Expressiveness::Expressive};
};

// ---- records ----------------------------------------------------------------------------------

template <>
struct Schema<AgentInfo> {
    static constexpr std::string_view name = "AgentInfo";
    // All seven keys are required, so a file must state reports_to and icon even where they have
    // nothing to say; an empty text satisfies the text keys, a missing key does not. Six of the
    // seven are plain text, so in positional form two exchanged texts would still have the right
    // types and be read into the wrong members.
    static constexpr FieldInfo fields[] = {
        req<TextCodec, &AgentInfo::name>("name"),
        req<TextCodec, &AgentInfo::display_name>("display_name"),
        req<EnumCodec<AgentRole>, &AgentInfo::role>("role"),
        req<EnumCodec<AgentStatus>, &AgentInfo::status>("status"),
        req<TextCodec, &AgentInfo::trigger>("trigger"),
        req<TextCodec, &AgentInfo::reports_to>("reports_to"),
        req<TextCodec, &AgentInfo::icon>("icon"),
    };
};

// Declared before ModelConfig, whose local key names this record. Its model key is required only
// once a [model.local] table is present, as the local key itself may be left out.
template <>
struct Schema<LocalModelConfig> {
    static constexpr std::string_view name = "LocalModelConfig";
    // gpu_layers is the one signed integer in the whole schema: -1 fits it, while the same value
    // for context_length is outside the unsigned range and refused.
    static constexpr FieldInfo fields[] = {
        req<TextCodec, &LocalModelConfig::model>("model"),
        opt<TextCodec, &LocalModelConfig::backend>("backend"),
        opt<U32Codec, &LocalModelConfig::context_length>("context_length"),
        opt<I32Codec, &LocalModelConfig::gpu_layers>("gpu_layers"),
        opt<BoolCodec, &LocalModelConfig::prefer_local>("prefer_local"),
        opt<BoolCodec, &LocalModelConfig::use_router>("use_router"),
    };
};

template <>
struct Schema<ModelConfig> {
    static constexpr std::string_view name = "ModelConfig";
    // account_pool is required although it is a list, so an agent without a pool still has to
    // state the key, for example as an empty array. The later keys local and api_mode are
    // optional, so a file without them still reads.
    static constexpr FieldInfo fields[] = {
        req<TextCodec, &ModelConfig::preferred>("preferred"),
        req<TextCodec, &ModelConfig::fallback>("fallback"),
        req<TextListCodec, &ModelConfig::account_pool>("account_pool"),
        opt<OptionalRecordCodec<LocalModelConfig>, &ModelConfig::local>("local"),
        opt<TextCodec, &ModelConfig::api_mode>("api_mode"),
    };
};

// One entry of container.additional_mounts. Every key is required, so readonly has to be stated
// for each mount and never falls back to a default.
template <>
struct Schema<MountConfig> {
    static constexpr std::string_view name = "MountConfig";
    // host and container are both text, so exchanging these two lines would still compile, yet
    // would turn every mount read in positional form around.
    static constexpr FieldInfo fields[] = {
        req<TextCodec, &MountConfig::host>("host"),
        req<TextCodec, &MountConfig::container>("container"),
        req<BoolCodec, &MountConfig::readonly>("readonly"),
    };
};

template <>
struct Schema<ContainerConfig> {
    static constexpr std::string_view name = "ContainerConfig";
    // The first four keys are required and the sandbox and worktree keys are optional. A new key
    // is best added at the end as opt: as req it would refuse every existing file that lacks it,
    // and in the middle it would shift the later places of the positional form. timeout_ms is 64
    // bits wide, but to_toml fails once it exceeds 9223372036854775807.
    static constexpr FieldInfo fields[] = {
        req<U64Codec, &ContainerConfig::timeout_ms>("timeout_ms"),
        req<U32Codec, &ContainerConfig::max_concurrent>("max_concurrent"),
        req<BoolCodec, &ContainerConfig::readonly_project>("readonly_project"),
        req<RecordListCodec<MountConfig>, &ContainerConfig::additional_mounts>("additional_mounts"),
        opt<BoolCodec, &ContainerConfig::sandbox_enabled>("sandbox_enabled"),
        opt<BoolCodec, &ContainerConfig::network_access>("network_access"),
        opt<BoolCodec, &ContainerConfig::worktree_enabled>("worktree_enabled"),
        opt<BoolCodec, &ContainerConfig::worktree_auto_merge>("worktree_auto_merge"),
        opt<BoolCodec, &ContainerConfig::worktree_cleanup_on_exit>("worktree_cleanup_on_exit"),
        opt<TextListCodec, &ContainerConfig::worktree_copy_files>("worktree_copy_files"),
    };
};

// Both interval_seconds and cron are required, so a file that schedules by one of them must still
// state the other. This table checks presence and type only: whether the cron text is well formed
// is not looked at here, and cron = "" is still a text.
template <>
struct Schema<HeartbeatConfig> {
    static constexpr std::string_view name = "HeartbeatConfig";
    static constexpr FieldInfo fields[] = {
        req<BoolCodec, &HeartbeatConfig::enabled>("enabled"),
        req<U64Codec, &HeartbeatConfig::interval_seconds>("interval_seconds"),
        req<U32Codec, &HeartbeatConfig::max_concurrent_runs>("max_concurrent_runs"),
        req<TextCodec, &HeartbeatConfig::cron>("cron"),
        opt<TextCodec, &HeartbeatConfig::cron_timezone>("cron_timezone"),
    };
};

template <>
struct Schema<BudgetConfig> {
    static constexpr std::string_view name = "BudgetConfig";
    // The 8-bit width is the only bound on warn_threshold_percent: 300 is refused because it does
    // not fit, while 150 fits and is read as it stands, since nothing is clamped on reading.
    static constexpr FieldInfo fields[] = {
        req<U64Codec, &BudgetConfig::monthly_limit_cents>("monthly_limit_cents"),
        req<U8Codec, &BudgetConfig::warn_threshold_percent>("warn_threshold_percent"),
        req<BoolCodec, &BudgetConfig::hard_stop>("hard_stop"),
    };
};

// No permission has a fallback. Leaving out can_modify_own_soul, say, refuses the whole file
// rather than settling on yes or no, and allowed_channels must be stated even when it is empty.
template <>
struct Schema<PermissionsConfig> {
    static constexpr std::string_view name = "PermissionsConfig";
    static constexpr FieldInfo fields[] = {
        req<BoolCodec, &PermissionsConfig::can_create_agents>("can_create_agents"),
        req<BoolCodec, &PermissionsConfig::can_send_cross_agent>("can_send_cross_agent"),
        req<BoolCodec, &PermissionsConfig::can_modify_own_skills>("can_modify_own_skills"),
        req<BoolCodec, &PermissionsConfig::can_modify_own_soul>("can_modify_own_soul"),
        req<BoolCodec, &PermissionsConfig::can_schedule_tasks>("can_schedule_tasks"),
        req<TextListCodec, &PermissionsConfig::allowed_channels>("allowed_channels"),
    };
};

// Every key is optional, so [evolution.external_factors] may be empty or name a single factor; the
// others keep the defaults the record is built with.
template <>
struct Schema<ExternalFactorsConfig> {
    static constexpr std::string_view name = "ExternalFactorsConfig";
    static constexpr FieldInfo fields[] = {
        opt<BoolCodec, &ExternalFactorsConfig::user_feedback>("user_feedback"),
        opt<BoolCodec, &ExternalFactorsConfig::security_events>("security_events"),
        opt<BoolCodec, &ExternalFactorsConfig::channel_metrics>("channel_metrics"),
        opt<BoolCodec, &ExternalFactorsConfig::business_context>("business_context"),
        opt<BoolCodec, &ExternalFactorsConfig::peer_signals>("peer_signals"),
    };
};

// Nested under evolution, so its enabled key is apart from those of heartbeat, proactive, ptc,
// sticker and memory. window_seconds is 64 bits wide and trigger_threshold 32, so 5000000000 is
// accepted for the first and refused for the second.
template <>
struct Schema<StagnationDetectionConfig> {
    static constexpr std::string_view name = "StagnationDetectionConfig";
    static constexpr FieldInfo fields[] = {
        opt<BoolCodec, &StagnationDetectionConfig::enabled>("enabled"),
        opt<U64Codec, &StagnationDetectionConfig::window_seconds>("window_seconds"),
        opt<U32Codec, &StagnationDetectionConfig::trigger_threshold>("trigger_threshold"),
        opt<EnumCodec<StagnationAction>, &StagnationDetectionConfig::action>("action"),
    };
};

// Only the first two of the 24 keys are required, so a short [evolution] table with
// skill_auto_activate and skill_security_scan is complete.
template <>
struct Schema<EvolutionConfig> {
    using E = EvolutionConfig;
    static constexpr std::string_view name = "EvolutionConfig";
    // external_factors and stagnation_detection are tables of their own, which matters when a file
    // is edited by hand. A gvu_enabled line placed below the [evolution.external_factors] header
    // belongs to that table in TOML; no such key is listed there and unknown keys are skipped, so
    // the setting would be lost without an error.
    static constexpr FieldInfo fields[] = {
        req<BoolCodec, &E::skill_auto_activate>("skill_auto_activate"),
        req<BoolCodec, &E::skill_security_scan>("skill_security_scan"),
        opt<RecordCodec<ExternalFactorsConfig>, &E::external_factors>("external_factors"),
        opt<BoolCodec, &E::gvu_enabled>("gvu_enabled"),
        opt<BoolCodec, &E::cognitive_memory>("cognitive_memory"),
        opt<F64Codec, &E::max_silence_hours>("max_silence_hours"),
        opt<U32Codec, &E::max_gvu_generations>("max_gvu_generations"),
        opt<F64Codec, &E::observation_period_hours>("observation_period_hours"),
        opt<U32Codec, &E::skill_token_budget>("skill_token_budget"),
        opt<U64Codec, &E::max_active_skills>("max_active_skills"),
        opt<BoolCodec, &E::skill_synthesis_enabled>("skill_synthesis_enabled"),
        opt<U32Codec, &E::skill_synthesis_threshold>("skill_synthesis_threshold"),
        opt<U64Codec, &E::skill_synthesis_cooldown_hours>("skill_synthesis_cooldown_hours"),
        opt<U32Codec, &E::skill_trial_ttl>("skill_trial_ttl"),
        opt<BoolCodec, &E::skill_graduation_enabled>("skill_graduation_enabled"),
        opt<F64Codec, &E::skill_graduation_min_lift>("skill_graduation_min_lift"),
        opt<BoolCodec, &E::skill_recommendation_enabled>("skill_recommendation_enabled"),
        opt<F64Codec, &E::skill_recommendation_threshold>("skill_recommendation_threshold"),
        opt<BoolCodec, &E::curiosity_enabled>("curiosity_enabled"),
        opt<F64Codec, &E::curiosity_threshold>("curiosity_threshold"),
        opt<U32Codec, &E::curiosity_max_daily>("curiosity_max_daily"),
        opt<BoolCodec, &E::skill_behavior_monitor_enabled>("skill_behavior_monitor_enabled"),
        opt<F64Codec, &E::skill_behavior_drift_threshold>("skill_behavior_drift_threshold"),
        opt<RecordCodec<StagnationDetectionConfig>, &E::stagnation_detection>("stagnation_detection"),
    };
};

// Reached through capabilities.computer_use_config, with RecordCodec rather than
// OptionalRecordCodec: a file without the table still yields a record holding the defaults, so
// code that reads it has no absent case to handle.
template <>
struct Schema<ComputerUseCapConfig> {
    using C = ComputerUseCapConfig;
    static constexpr std::string_view name = "ComputerUseCapConfig";
    // The limits and display sizes are unsigned 32-bit numbers with no range of their own, so 0 is
    // accepted for each of them and reaches the caller unchanged.
    static constexpr FieldInfo fields[] = {
        opt<TextListCodec, &C::allowed_apps>("allowed_apps"),
        opt<TextListCodec, &C::blocked_actions>("blocked_actions"),
        opt<U32Codec, &C::max_session_minutes>("max_session_minutes"),
        opt<U32Codec, &C::max_actions>("max_actions"),
        opt<U32Codec, &C::display_width>("display_width"),
        opt<U32Codec, &C::display_height>("display_height"),
        opt<BoolCodec, &C::auto_confirm_trusted>("auto_confirm_trusted"),
        opt<TextListCodec, &C::masking_selectors>("masking_selectors"),
    };
};

template <>
struct Schema<CapabilitiesConfig> {
    using C = CapabilitiesConfig;
    static constexpr std::string_view name = "CapabilitiesConfig";
    // allowed_tools and denied_tools are read independently: a tool named in both is no error here
    // and stays in both lists, so which one wins is for the code that applies them. A key of the
    // name allowed_tools also exists under ptc and fills a different member.
    static constexpr FieldInfo fields[] = {
        opt<BoolCodec, &C::computer_use>("computer_use"),
        opt<EnumCodec<ComputerUseMode>, &C::computer_use_mode>("computer_use_mode"),
        opt<RecordCodec<ComputerUseCapConfig>, &C::computer_use_config>("computer_use_config"),
        opt<BoolCodec, &C::browser_via_bash>("browser_via_bash"),
        opt<TextListCodec, &C::allowed_tools>("allowed_tools"),
        opt<TextListCodec, &C::denied_tools>("denied_tools"),
        // The wiki tools read this key from the file's text, as a one-line array.
        opt<OneLineTextListCodec, &C::wiki_visible_to>("wiki_visible_to"),
    };
};

// Every key is optional, and the whole section may be missing too. The values come out as written,
// since ProactiveConfig::sanitize is left to the callers that load agents.
template <>
struct Schema<ProactiveConfig> {
    using P = ProactiveConfig;
    static constexpr std::string_view name = "ProactiveConfig";
    // The quiet hours are bounded only by their 8 bits: 22 and 7 are read as they stand, with the
    // start after the end, and so is 30, while 256 is refused. check_interval is text, not a
    // number, so an unquoted 30 has the wrong type.
    static constexpr FieldInfo fields[] = {
        opt<BoolCodec, &P::enabled>("enabled"),
        opt<TextCodec, &P::check_interval>("check_interval"),
        opt<U8Codec, &P::quiet_hours_start>("quiet_hours_start"),
        opt<U8Codec, &P::quiet_hours_end>("quiet_hours_end"),
        opt<U32Codec, &P::max_messages_per_hour>("max_messages_per_hour"),
        opt<U32Codec, &P::token_budget_per_check>("token_budget_per_check"),
        opt<TextCodec, &P::notify_channel>("notify_channel"),
        opt<TextCodec, &P::notify_chat_id>("notify_chat_id"),
        opt<TextCodec, &P::timezone>("timezone"),
        opt<U32Codec, &P::max_turns>("max_turns"),
    };
};

// An entry of the Discord bindings list, the one channel record that has such a list. Because kind
// and id are required, an entry that lacks either of them makes the reading of the file fail
// instead of being dropped from the list.
template <>
struct Schema<ChannelBinding> {
    static constexpr std::string_view name = "ChannelBinding";
    static constexpr FieldInfo fields[] = {
        req<TextCodec, &ChannelBinding::kind>("kind"),
        req<TextCodec, &ChannelBinding::id>("id"),
        opt<TextCodec, &ChannelBinding::description>("description"),
    };
};

// Declared after ChannelBinding, which it lists, and before ChannelsConfig, which holds it. The
// same order of inner record first runs through this whole header.
template <>
struct Schema<DiscordChannelConfig> {
    using D = DiscordChannelConfig;
    static constexpr std::string_view name = "DiscordChannelConfig";
    // The plain token and its _enc partner are separate optional keys with different codecs. No
    // rule asks for one of them or forbids both, so a table with neither is read without error,
    // and the code using it has to cope with that.
    static constexpr FieldInfo fields[] = {
        opt<TextCodec, &D::bot_token>("bot_token"),
        opt<OptionalTextCodec, &D::bot_token_enc>("bot_token_enc"),
        opt<RecordListCodec<ChannelBinding>, &D::bindings>("bindings"),
    };
};

template <>
struct Schema<TelegramChannelConfig> {
    using T = TelegramChannelConfig;
    static constexpr std::string_view name = "TelegramChannelConfig";
    // A misspelt key is not reported: bot_tokn would count as unknown and be skipped, and since
    // bot_token is optional the record would simply come out without the token.
    static constexpr FieldInfo fields[] = {
        opt<TextCodec, &T::bot_token>("bot_token"),
        opt<OptionalTextCodec, &T::bot_token_enc>("bot_token_enc"),
    };
};

template <>
struct Schema<LineChannelConfig> {
    using L = LineChannelConfig;
    static constexpr std::string_view name = "LineChannelConfig";
    // Two credentials, each with its own _enc key, paired by name alone. In positional form the
    // four places are token, token_enc, secret, secret_enc, so a key added between them would move
    // the secret.
    static constexpr FieldInfo fields[] = {
        opt<TextCodec, &L::channel_token>("channel_token"),
        opt<OptionalTextCodec, &L::channel_token_enc>("channel_token_enc"),
        opt<TextCodec, &L::channel_secret>("channel_secret"),
        opt<OptionalTextCodec, &L::channel_secret_enc>("channel_secret_enc"),
    };
};

template <>
struct Schema<SlackChannelConfig> {
    using S = SlackChannelConfig;
    static constexpr std::string_view name = "SlackChannelConfig";
    // app_token and bot_token are distinct credentials of the same type, so binding a key to the
    // wrong member would compile. The text in parentheses and the member pointer must be kept in
    // step by hand.
    static constexpr FieldInfo fields[] = {
        opt<TextCodec, &S::app_token>("app_token"),
        opt<OptionalTextCodec, &S::app_token_enc>("app_token_enc"),
        opt<TextCodec, &S::bot_token>("bot_token"),
        opt<OptionalTextCodec, &S::bot_token_enc>("bot_token_enc"),
    };
};

template <>
struct Schema<WhatsAppChannelConfig> {
    using W = WhatsAppChannelConfig;
    static constexpr std::string_view name = "WhatsAppChannelConfig";
    // verify_token and phone_number_id have a plain key only, so code that goes through the pairs
    // cannot assume an _enc partner for every text. phone_number_id is text, so it has to be
    // quoted in the file even though it may be all digits, and leading zeros survive.
    static constexpr FieldInfo fields[] = {
        opt<TextCodec, &W::access_token>("access_token"),
        opt<OptionalTextCodec, &W::access_token_enc>("access_token_enc"),
        opt<TextCodec, &W::verify_token>("verify_token"),
        opt<TextCodec, &W::phone_number_id>("phone_number_id"),
        opt<TextCodec, &W::app_secret>("app_secret"),
        opt<OptionalTextCodec, &W::app_secret_enc>("app_secret_enc"),
    };
};

template <>
struct Schema<FeishuChannelConfig> {
    using F = FeishuChannelConfig;
    static constexpr std::string_view name = "FeishuChannelConfig";
    // Here app_id has an _enc partner as well as app_secret, while verification_token has none.
    static constexpr FieldInfo fields[] = {
        opt<TextCodec, &F::app_id>("app_id"),
        opt<OptionalTextCodec, &F::app_id_enc>("app_id_enc"),
        opt<TextCodec, &F::app_secret>("app_secret"),
        opt<OptionalTextCodec, &F::app_secret_enc>("app_secret_enc"),
        opt<TextCodec, &F::verification_token>("verification_token"),
    };
};

template <>
struct Schema<ChannelsConfig> {
    using C = ChannelsConfig;
    static constexpr std::string_view name = "ChannelsConfig";
    // Each channel is an optional table of its own, so a file names just the channels it uses. An
    // empty [channels] table is still a present section, which AgentConfig keeps apart from a
    // missing one: the first gives a record, the second none. A new channel needs its own Schema
    // above and a line here.
    static constexpr FieldInfo fields[] = {
        opt<OptionalRecordCodec<DiscordChannelConfig>, &C::discord>("discord"),
        opt<OptionalRecordCodec<TelegramChannelConfig>, &C::telegram>("telegram"),
        opt<OptionalRecordCodec<LineChannelConfig>, &C::line>("line"),
        opt<OptionalRecordCodec<SlackChannelConfig>, &C::slack>("slack"),
        opt<OptionalRecordCodec<WhatsAppChannelConfig>, &C::whatsapp>("whatsapp"),
        opt<OptionalRecordCodec<FeishuChannelConfig>, &C::feishu>("feishu"),
    };
};

template <>
struct Schema<CulturalContextConfig> {
    using C = CulturalContextConfig;
    static constexpr std::string_view name = "CulturalContextConfig";
    // The two weights are plain floating-point numbers with no range stated, so 1.5 or a negative
    // weight passes the reader, and code that expects a share between 0 and 1 has to check for
    // itself.
    static constexpr FieldInfo fields[] = {
        opt<TextCodec, &C::locale>("locale"),
        opt<BoolCodec, &C::high_context>("high_context"),
        opt<UsizeCodec, &C::short_reply_threshold>("short_reply_threshold"),
        opt<F64Codec, &C::silence_as_agreement_weight>("silence_as_agreement_weight"),
        opt<F64Codec, &C::indirect_disagreement_weight>("indirect_disagreement_weight"),
    };
};

// This schema and the record's struct must change together: a member added to PtcConfig without a
// line here is neither read from a file nor written by to_toml, so its value would be lost on the
// next rewrite.
template <>
struct Schema<PtcConfig> {
    static constexpr std::string_view name = "PtcConfig";
    static constexpr FieldInfo fields[] = {
        opt<BoolCodec, &PtcConfig::enabled>("enabled"),
        opt<TextListCodec, &PtcConfig::allowed_tools>("allowed_tools"),
        opt<UsizeCodec, &PtcConfig::max_output_tokens>("max_output_tokens"),
        opt<U32Codec, &PtcConfig::timeout_seconds>("timeout_seconds"),
    };
};

template <>
struct Schema<StickerConfig> {
    static constexpr std::string_view name = "StickerConfig";
    // probability and intensity_threshold are read as given, so 1.5 passes here; callers that load
    // agents apply StickerConfig::sanitize afterwards. They also use the 32-bit float codec,
    // unlike the other fractional keys of the schema.
    static constexpr FieldInfo fields[] = {
        opt<BoolCodec, &StickerConfig::enabled>("enabled"),
        opt<F32Codec, &StickerConfig::probability>("probability"),
        opt<F32Codec, &StickerConfig::intensity_threshold>("intensity_threshold"),
        opt<U32Codec, &StickerConfig::cooldown_messages>("cooldown_messages"),
        opt<EnumCodec<Expressiveness>, &StickerConfig::expressiveness>("expressiveness"),
    };
};

template <>
struct Schema<MemoryConfig> {
    using M = MemoryConfig;
    static constexpr std::string_view name = "MemoryConfig";
    // The token limits are independent numbers: nothing compares them with each other or with a
    // total. A table that states only core_tokens leaves the other five keys at the record's
    // defaults.
    static constexpr FieldInfo fields[] = {
        opt<BoolCodec, &M::enabled>("enabled"),
        opt<U32Codec, &M::core_tokens>("core_tokens"),
        opt<U32Codec, &M::recall_tokens>("recall_tokens"),
        opt<U32Codec, &M::archival_tokens>("archival_tokens"),
        opt<U32Codec, &M::recall_auto_inject>("recall_auto_inject"),
        opt<U32Codec, &M::archival_auto_retrieve>("archival_auto_retrieve"),
    };
};

template <>
struct Schema<PromptConfig> {
    static constexpr std::string_view name = "PromptConfig";
    // minimal_core_kb is read whatever mode says, so a file may hold it beside mode = "full" and
    // it is kept when the record is written back.
    static constexpr FieldInfo fields[] = {
        opt<EnumCodec<PromptMode>, &PromptConfig::mode>("mode"),
        opt<U32Codec, &PromptConfig::minimal_core_kb>("minimal_core_kb"),
        opt<BoolCodec, &PromptConfig::cli_bare_mode>("cli_bare_mode"),
    };
};

// The root record, and the one that record_info is asked for by both read and to_toml, so a
// section missing from this list would be ignored on reading and dropped on writing. It comes last
// because it names the records above.
template <>
struct Schema<AgentConfig> {
    using A = AgentConfig;
    static constexpr std::string_view name = "AgentConfig";
    // Seven sections are required and eight optional. The codec decides what an absent optional
    // section becomes: RecordCodec leaves a record of defaults, OptionalRecordCodec, used for
    // channels alone at this level, leaves none. A required section cannot be omitted even if all
    // its values would be usual ones.
    static constexpr FieldInfo fields[] = {
        req<RecordCodec<AgentInfo>, &A::agent>("agent"),
        req<RecordCodec<ModelConfig>, &A::model>("model"),
        req<RecordCodec<ContainerConfig>, &A::container>("container"),
        req<RecordCodec<HeartbeatConfig>, &A::heartbeat>("heartbeat"),
        req<RecordCodec<BudgetConfig>, &A::budget>("budget"),
        req<RecordCodec<PermissionsConfig>, &A::permissions>("permissions"),
        req<RecordCodec<EvolutionConfig>, &A::evolution>("evolution"),
        opt<RecordCodec<CapabilitiesConfig>, &A::capabilities>("capabilities"),
        opt<RecordCodec<ProactiveConfig>, &A::proactive>("proactive"),
        // Holds credentials: a token misplaced there must not be quoted in the registry's log.
        opt<OptionalRecordCodec<ChannelsConfig>, &A::channels>("channels").concealed(),
        opt<RecordCodec<CulturalContextConfig>, &A::cultural_context>("cultural_context"),
        opt<RecordCodec<PtcConfig>, &A::ptc>("ptc"),
        opt<RecordCodec<StickerConfig>, &A::sticker>("sticker"),
        opt<RecordCodec<MemoryConfig>, &A::memory>("memory"),
        opt<RecordCodec<PromptConfig>, &A::prompt>("prompt"),
    };
};

}  // namespace vellomar::core::record
