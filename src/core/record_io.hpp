// Typed reading of records from a value tree, whatever format the tree came from: agent.toml,
// KILLSWITCH.toml, CONTRACT.toml and config.toml sections (core::toml_tree), tool arguments and
// dashboard parameters (core::json_tree). A record declares its keys once (Schema<R>); reading,
// and for TOML files the program writes, writing follow that declaration, so the key order, the
// required keys and the value types cannot drift apart.
//
// Reading follows one set of rules for every record: a record is a table (in TOML a header,
// dotted keys or inline; in JSON an object) or an array of its values in key order; keys are
// read in document order and unknown ones skipped; then the first missing required key in
// declaration order is refused. Messages are "invalid type: {}, expected {}", "invalid value: {},
// expected {}", "missing field `{}`", "invalid length {}, expected {}" and "unknown variant `{}`,
// expected {}", followed by " for key `path`" below the root and " at line L column C" where the
// format has positions (TOML does, JSON does not).
//
// Declaring a record (the specialisation sits in namespace vellomar::core::record, or in one that
// encloses it, written with the qualified name):
//
//     template <> struct core::record::Schema<SearchArgs> {
//         static constexpr std::string_view name = "SearchArgs";
//         static constexpr FieldInfo fields[] = {
//             req<&SearchArgs::query>("query"),                        // codec from the type
//             opt<IntRange<std::uint32_t, 1, 100>, &SearchArgs::limit>("limit"),
//             opt<&SearchArgs::api_key>("api_key").concealed(),       // value never quoted
//         };
//     };
//     auto args = record::read<SearchArgs>(node);  // std::expected<SearchArgs, std::string>
#pragma once

#include "core/tree.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vellomar::core::record {

using tree::Node;

// Where a value sits in the document: built on the stack while reading, rendered only when a
// message needs it. The root has no parent; an array element has an empty key.
// Below a concealed key (one that holds credentials) messages name a value's kind but never
// quote it.
struct KeyPath {
    const KeyPath* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool conceal = false;

    std::string render() const;  // "container.additional_mounts[1].host"
    bool concealed() const;
};

// The outcome of a read: empty on success, else the whole message.
using Failure = std::optional<std::string>;

std::string invalid_type(const Node& value, std::string_view expected, const KeyPath& at);
std::string invalid_value(const Node& value, std::string_view expected, const KeyPath& at);
std::string missing_field(std::string_view field, const Node& table, const KeyPath& at);
std::string invalid_length(std::size_t length, std::string_view expected, const Node& array, const KeyPath& at);
std::string unknown_variant(const Node& value, std::span<const std::string_view> variants, const KeyPath& at);

// Collects the TOML text of records the program writes (agent.toml); the first failure wins and
// the text is then discarded.
struct Writer {
    std::string out;
    std::optional<std::string> error;
    std::string table;  // path of the table being written, for messages
    std::string_view key;

    void fail(std::string_view what);
    void header(std::string_view path, bool array_element);
};

// ---- plain values -----------------------------------------------------------------------------

enum class Shape : std::uint8_t { Plain, OptionalPlain, Record, OptionalRecord, RecordList };

Failure read_bool(const Node& n, bool& out, const KeyPath& at);
Failure read_text(const Node& n, std::string& out, const KeyPath& at);
Failure read_text_list(const Node& n, std::vector<std::string>& out, const KeyPath& at);
Failure read_integer(const Node& n, std::string_view expected, std::int64_t min, std::uint64_t max, std::int64_t& out,
                     const KeyPath& at);
Failure read_float(const Node& n, std::string_view expected, double& out, const KeyPath& at);
// Ranges are part of the expectation: "invalid value: integer `0`, expected an integer from 1 to 100".
Failure read_integer_in(const Node& n, std::int64_t min, std::int64_t max, std::int64_t& out, const KeyPath& at);
Failure read_number_in(const Node& n, double min, double max, double& out, const KeyPath& at);
float narrow_to_f32(double v);

void write_bool(std::string& out, bool v);
void write_text(Writer& w, std::string& out, std::string_view v);
void write_text_list(Writer& w, std::string& out, const std::vector<std::string>& v);
void write_text_list_one_line(Writer& w, std::string& out, const std::vector<std::string>& v);
void write_signed(std::string& out, std::int64_t v);
void write_unsigned(Writer& w, std::string& out, std::uint64_t v, std::string_view type_name);
void write_float(std::string& out, double v);

struct BoolCodec {
    using value_type = bool;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, bool& out, const KeyPath& at) { return read_bool(n, out, at); }
    static void write(Writer&, std::string& out, bool v) { write_bool(out, v); }
};

struct TextCodec {
    using value_type = std::string;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, std::string& out, const KeyPath& at) { return read_text(n, out, at); }
    static void write(Writer& w, std::string& out, const std::string& v) { write_text(w, out, v); }
};

// A plain value that may be absent: absent keys (and JSON nulls) leave it empty, and an empty
// one is not written.
template <class Codec>
struct Optional {
    using value_type = std::optional<typename Codec::value_type>;
    static constexpr Shape shape = Shape::OptionalPlain;
    static_assert(Codec::shape == Shape::Plain);
    static Failure read(const Node& n, value_type& out, const KeyPath& at) {
        typename Codec::value_type v{};
        if (auto f = Codec::read(n, v, at)) return f;
        out = std::move(v);
        return {};
    }
    static bool present(const value_type& v) { return v.has_value(); }
    static void write(Writer& w, std::string& out, const value_type& v) { Codec::write(w, out, *v); }
};

using OptionalTextCodec = Optional<TextCodec>;

struct TextListCodec {
    using value_type = std::vector<std::string>;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, std::vector<std::string>& out, const KeyPath& at) {
        return read_text_list(n, out, at);
    }
    static void write(Writer& w, std::string& out, const std::vector<std::string>& v) { write_text_list(w, out, v); }
};

// For a list that other code finds by scanning the file's lines: always one line.
struct OneLineTextListCodec {
    using value_type = std::vector<std::string>;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, std::vector<std::string>& out, const KeyPath& at) {
        return read_text_list(n, out, at);
    }
    static void write(Writer& w, std::string& out, const std::vector<std::string>& v) {
        write_text_list_one_line(w, out, v);
    }
};

// `Name` is the type's name in messages; usize and u64 share a C++ type but not a name.
template <class T, const std::string_view* Name>
struct IntCodec {
    using value_type = T;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, T& out, const KeyPath& at) {
        std::int64_t v = 0;
        constexpr auto min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (auto f = read_integer(n, *Name, min, max, v, at)) return f;
        out = static_cast<T>(v);
        return {};
    }
    static void write(Writer& w, std::string& out, T v) {
        if constexpr (std::is_signed_v<T>) {
            write_signed(out, v);
        } else {
            write_unsigned(w, out, v, *Name);
        }
    }
};

inline constexpr std::string_view U8_NAME = "u8";
inline constexpr std::string_view U32_NAME = "u32";
inline constexpr std::string_view U64_NAME = "u64";
inline constexpr std::string_view USIZE_NAME = "usize";
inline constexpr std::string_view I32_NAME = "i32";
inline constexpr std::string_view I64_NAME = "i64";
inline constexpr std::string_view F32_NAME = "f32";
inline constexpr std::string_view F64_NAME = "f64";

using U8Codec = IntCodec<std::uint8_t, &U8_NAME>;
using U32Codec = IntCodec<std::uint32_t, &U32_NAME>;
using U64Codec = IntCodec<std::uint64_t, &U64_NAME>;
using UsizeCodec = IntCodec<std::size_t, &USIZE_NAME>;
using I32Codec = IntCodec<std::int32_t, &I32_NAME>;
using I64Codec = IntCodec<std::int64_t, &I64_NAME>;

// An integer of type T between Min and Max inclusive.
template <class T, std::int64_t Min, std::int64_t Max>
struct IntRange {
    static_assert(Min <= Max && Min >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                  static_cast<std::uint64_t>(Max) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
    using value_type = T;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, T& out, const KeyPath& at) {
        std::int64_t v = 0;
        if (auto f = read_integer_in(n, Min, Max, v, at)) return f;
        out = static_cast<T>(v);
        return {};
    }
    static void write(Writer&, std::string& out, T v) { write_signed(out, static_cast<std::int64_t>(v)); }
};

// A number (a float, or an integer taken as one) between Min and Max inclusive; NaN is refused.
template <class T, double Min, double Max>
struct NumberRange {
    static_assert(std::is_floating_point_v<T> && Min <= Max);
    using value_type = T;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, T& out, const KeyPath& at) {
        double v = 0;
        if (auto f = read_number_in(n, Min, Max, v, at)) return f;
        out = static_cast<T>(v);
        return {};
    }
    static void write(Writer&, std::string& out, T v) { write_float(out, static_cast<double>(v)); }
};

struct F32Codec {
    using value_type = float;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, float& out, const KeyPath& at) {
        double v = 0;
        if (auto f = read_float(n, F32_NAME, v, at)) return f;
        out = narrow_to_f32(v);
        return {};
    }
    // The exact 64-bit widening: 0.3f is written 0.30000001192092896 and reads back as 0.3f.
    static void write(Writer&, std::string& out, float v) { write_float(out, static_cast<double>(v)); }
};

struct F64Codec {
    using value_type = double;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, double& out, const KeyPath& at) { return read_float(n, F64_NAME, out, at); }
    static void write(Writer&, std::string& out, double v) { write_float(out, v); }
};

// Enumerations: EnumTexts<E> lists every text the reader accepts, in the order a refusal names
// them, and the value each stands for; writing uses as_str(E), the canonical text.
template <class E>
struct EnumTexts;

template <class E>
struct EnumCodec {
    using value_type = E;
    static constexpr Shape shape = Shape::Plain;
    static Failure read(const Node& n, E& out, const KeyPath& at) {
        if (n.kind != Node::Kind::String) return invalid_type(n, "a string", at);
        const auto& names = EnumTexts<E>::names;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == n.text) {
                out = EnumTexts<E>::values[i];
                return {};
            }
        }
        return unknown_variant(n, names, at);
    }
    static void write(Writer& w, std::string& out, E v) { write_text(w, out, as_str(v)); }
};

// ---- records ----------------------------------------------------------------------------------

// One key of a record. The functions are small instantiations per field; the walks over a
// record's keys (record_io.cpp) are ordinary functions, which keeps compile times down.
struct FieldInfo {
    using ReadFn = Failure (*)(const Node& value, void* record, const KeyPath& at);
    using WriteFn = void (*)(Writer& w, std::string& out, const void* record);
    using PresentFn = bool (*)(const void* record);
    using WriteSubFn = void (*)(Writer& w, const std::string& path, const void* record);

    std::string_view key;
    Shape shape;
    bool required;
    ReadFn read;
    WriteFn write_value;     // Plain and OptionalPlain: the value after "key = "
    PresentFn present;       // OptionalPlain and OptionalRecord: has a value; RecordList: not empty
    WriteSubFn write_tables; // Record, OptionalRecord and RecordList: the tables below `path`
    bool conceal = false;    // messages at or below this key never quote a value

    // For keys that hold credentials: `opt<&R::token>("token").concealed()`.
    constexpr FieldInfo concealed() const {
        FieldInfo f = *this;
        f.conceal = true;
        return f;
    }
};

struct RecordInfo {
    std::string_view name;  // the type's name in messages: "struct AgentInfo"
    std::span<const FieldInfo> fields;
};

template <class R>
struct Schema;  // name, and fields in declaration order

inline constexpr std::size_t MAX_FIELDS = 32;  // the reader's bookkeeping of keys seen

namespace detail {

// One row of R's declaration, read at compile time: Schema<R>::fields itself is never used at run
// time. As an array of addresses it would sit in the data the loader relocates, a page written at
// the start of every vellomar process, although most processes read few of the record types.
// Member by member, each a scalar constant: a whole FieldInfo constant would be laid out as such
// data again, to be copied from.
template <class R, std::size_t I>
FieldInfo schema_field() {
    constexpr const char* key = Schema<R>::fields[I].key.data();
    constexpr std::size_t key_size = Schema<R>::fields[I].key.size();
    constexpr FieldInfo::ReadFn read = Schema<R>::fields[I].read;
    constexpr FieldInfo::WriteFn write_value = Schema<R>::fields[I].write_value;
    constexpr FieldInfo::PresentFn present = Schema<R>::fields[I].present;
    constexpr FieldInfo::WriteSubFn write_tables = Schema<R>::fields[I].write_tables;
    FieldInfo f;
    f.key = std::string_view(key, key_size);
    f.shape = Schema<R>::fields[I].shape;
    f.required = Schema<R>::fields[I].required;
    f.read = read;
    f.write_value = write_value;
    f.present = present;
    f.write_tables = write_tables;
    f.conceal = Schema<R>::fields[I].conceal;
    return f;
}

// The rows copied into a table of the running process, the first time R is read or written. Not
// constexpr, so the table is built by these instructions rather than laid out as relocated data.
template <class R, std::size_t... I>
[[gnu::noinline]] std::array<FieldInfo, sizeof...(I)> schema_fields(std::index_sequence<I...>) {
    return {schema_field<R, I>()...};
}

}  // namespace detail

template <class R>
RecordInfo record_info() {
    constexpr std::size_t count = std::size(Schema<R>::fields);
    static_assert(count <= MAX_FIELDS);
    static const std::array<FieldInfo, count> fields = detail::schema_fields<R>(std::make_index_sequence<count>());
    return {Schema<R>::name, fields};
}

// Reads a record from a table or from an array of its values in key order.
Failure read_record(const RecordInfo& info, const Node& node, void* record, const KeyPath& at);
// Plain keys first, then each sub-record as its own table. A table that holds only sub-tables gets
// no header of its own; an empty one is its header alone.
void write_table(const RecordInfo& info, Writer& w, const std::string& path, const void* record);
// One [[path]] table of an array of tables.
void write_element(const RecordInfo& info, Writer& w, const std::string& path, const void* record);

template <class R>
struct RecordCodec {
    using value_type = R;
    static constexpr Shape shape = Shape::Record;
    static Failure read(const Node& n, R& out, const KeyPath& at) { return read_record(record_info<R>(), n, &out, at); }
    static bool present(const R&) { return true; }
    static void write_tables(Writer& w, const std::string& path, const R& v) {
        write_table(record_info<R>(), w, path, &v);
    }
};

template <class R>
struct OptionalRecordCodec {
    using value_type = std::optional<R>;
    static constexpr Shape shape = Shape::OptionalRecord;
    static Failure read(const Node& n, std::optional<R>& out, const KeyPath& at) {
        R record{};
        if (auto f = read_record(record_info<R>(), n, &record, at)) return f;
        out = std::move(record);
        return {};
    }
    static bool present(const std::optional<R>& v) { return v.has_value(); }
    static void write_tables(Writer& w, const std::string& path, const std::optional<R>& v) {
        if (v) write_table(record_info<R>(), w, path, &*v);
    }
};

template <class R>
struct RecordListCodec {
    using value_type = std::vector<R>;
    static constexpr Shape shape = Shape::RecordList;
    static Failure read(const Node& n, std::vector<R>& out, const KeyPath& at) {
        if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence", at);
        std::vector<R> records(n.items.size());
        for (std::size_t i = 0; i < n.items.size(); ++i) {
            if (auto f = read_record(record_info<R>(), n.items[i], &records[i], KeyPath{&at, {}, i})) return f;
        }
        out = std::move(records);
        return {};
    }
    static bool present(const std::vector<R>& v) { return !v.empty(); }
    static void write_tables(Writer& w, const std::string& path, const std::vector<R>& v) {
        for (const auto& element : v) write_element(record_info<R>(), w, path, &element);
    }
};

namespace detail {

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
    using record = C;
    using value = T;
};

template <class Codec, auto Member>
Failure read_member(const Node& n, void* record, const KeyPath& at) {
    using R = typename member_of<decltype(Member)>::record;
    return Codec::read(n, static_cast<R*>(record)->*Member, at);
}

template <class Codec, auto Member>
void write_member(Writer& w, std::string& out, const void* record) {
    using R = typename member_of<decltype(Member)>::record;
    Codec::write(w, out, static_cast<const R*>(record)->*Member);
}

template <class Codec, auto Member>
bool member_present(const void* record) {
    using R = typename member_of<decltype(Member)>::record;
    return Codec::present(static_cast<const R*>(record)->*Member);
}

template <class Codec, auto Member>
void write_member_tables(Writer& w, const std::string& path, const void* record) {
    using R = typename member_of<decltype(Member)>::record;
    Codec::write_tables(w, path, static_cast<const R*>(record)->*Member);
}

template <class Codec, auto Member>
constexpr FieldInfo field(std::string_view key, bool required) {
    static_assert(std::is_same_v<typename Codec::value_type, typename member_of<decltype(Member)>::value>,
                  "the codec does not match the member's type");
    FieldInfo f{key, Codec::shape, required, &read_member<Codec, Member>, nullptr, nullptr, nullptr};
    if constexpr (Codec::shape == Shape::Plain || Codec::shape == Shape::OptionalPlain) {
        f.write_value = &write_member<Codec, Member>;
    } else {
        f.write_tables = &write_member_tables<Codec, Member>;
    }
    if constexpr (Codec::shape != Shape::Plain) f.present = &member_present<Codec, Member>;
    return f;
}

}  // namespace detail

// The codec a member's type implies: integers by their width (a 64-bit unsigned member reads
// as "u64"; declare UsizeCodec where the record calls it usize), enumerations with EnumTexts,
// records with a Schema, lists and optionals of those.
template <class T>
struct DefaultCodec;

namespace detail {

template <class R>
concept declared_record = requires { Schema<R>::fields; };

// The first plain codec whose value type is T.
template <class T, class... Codecs>
struct plain_codec {};
template <class T, class C, class... Rest>
struct plain_codec<T, C, Rest...>
    : std::conditional_t<std::is_same_v<typename C::value_type, T>, std::type_identity<C>, plain_codec<T, Rest...>> {};

template <class T>
struct default_codec : plain_codec<T, BoolCodec, TextCodec, TextListCodec, U8Codec, U32Codec, U64Codec, I32Codec,
                                   I64Codec, F32Codec, F64Codec> {};
template <class T>
    requires std::is_enum_v<T>
struct default_codec<T> {
    using type = EnumCodec<T>;
};
template <declared_record R>
struct default_codec<R> {
    using type = RecordCodec<R>;
};
template <declared_record R>
struct default_codec<std::vector<R>> {
    using type = RecordListCodec<R>;
};
template <class T>
struct default_codec<std::optional<T>> {
    using type = Optional<typename DefaultCodec<T>::type>;
};
template <declared_record R>
struct default_codec<std::optional<R>> {
    using type = OptionalRecordCodec<R>;
};

}  // namespace detail

template <class T>
struct DefaultCodec : detail::default_codec<T> {};

template <class Codec, auto Member>
constexpr FieldInfo req(std::string_view key) {
    return detail::field<Codec, Member>(key, true);
}

template <class Codec, auto Member>
constexpr FieldInfo opt(std::string_view key) {
    return detail::field<Codec, Member>(key, false);
}

template <auto Member>
constexpr FieldInfo req(std::string_view key) {
    return req<typename DefaultCodec<typename detail::member_of<decltype(Member)>::value>::type, Member>(key);
}

template <auto Member>
constexpr FieldInfo opt(std::string_view key) {
    return opt<typename DefaultCodec<typename detail::member_of<decltype(Member)>::value>::type, Member>(key);
}

// ---- entry points -----------------------------------------------------------------------------

// Reads a whole document (or one value of it) as the record R, over R's defaults: absent
// optional keys keep the values R starts with.
template <class R>
std::expected<R, std::string> read(const Node& node) {
    R out{};
    if (auto f = read_record(record_info<R>(), node, &out, KeyPath{})) return std::unexpected(std::move(*f));
    return out;
}

// Key-by-key look-ups, for readers whose keys are only known at run time or that take what fits
// and pass over the rest: nullptr when a step is missing or not a table (or, for find_text, the
// value is not a string).
const Node* find(const Node& table, std::string_view key);
const Node* find(const Node& root, std::initializer_list<std::string_view> path);
const std::string* find_text(const Node& root, std::initializer_list<std::string_view> path);

}  // namespace vellomar::core::record
