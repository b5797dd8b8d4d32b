// The rank of memory search: FTS5's bm25 over the indexed words, without the inverse document
// frequency. Memory queries are one phrase, so that factor is the same for every row and cannot
// change the order; computing it costs a pass over every row holding the phrase, in all agents,
// while this rank only ever looks at the rows it is asked about.
#pragma once

#include "core/error.hpp"
#include "core/sqlite.hpp"

#include <string_view>

struct fts5_api;

namespace vellomar::memory {

// The FTS5 interface of the connection; null when SQLite was built without FTS5.
fts5_api* fts5_api_of(core::Db& db);

// Used as `memories_fts MATCH ?1 AND rank MATCH 'memory_phrase_rank()' ORDER BY rank`.
inline constexpr std::string_view PHRASE_RANK_FUNCTION = "memory_phrase_rank";

// Registers the rank function on the connection; needed before any ranked memory query.
Result<void> register_phrase_rank(core::Db& db);

}  // namespace vellomar::memory
