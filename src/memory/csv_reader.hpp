// A small CSV reader for memory imports: comma separated, double-quoted fields with "" for a
// quote, CRLF, LF or CR line ends, blank lines skipped, and every record as wide as the header.
// Errors name the line they were found on.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory {

struct CsvRecord {
    std::vector<std::string> fields;
    // 1-based line on which the record starts.
    std::size_t line = 0;
};

class CsvReader {
public:
    explicit CsvReader(std::string_view text);

    // The header record; none for a file without one. Read it before any record.
    std::expected<std::optional<CsvRecord>, std::string> header();
    // The next record, none at the end of the text.
    std::expected<std::optional<CsvRecord>, std::string> next();

private:
    std::expected<std::optional<CsvRecord>, std::string> read_record();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t width_ = 0;
    bool header_read_ = false;
};

}  // namespace vellomar::memory
