/*
 * Cuts the text into records in one forward pass: read_record moves a single cursor over it, while
 * header and next decide what a record means. The header's field count becomes the width that next
 * holds every later record to. The reader keeps only a view, so the caller's text must outlive it.
 */
#include "memory/csv_reader.hpp"

#include <fmt/core.h>

namespace vellomar::memory {

CsvReader::CsvReader(std::string_view text) : text_(text) {
    // Spreadsheet programs write a byte-order mark that would otherwise stick to the first name.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

// Consumes one record, so a call after next would take a data row as the header and replace the
// width.
std::expected<std::optional<CsvRecord>, std::string> CsvReader::header() {
    auto h = read_record();
    header_read_ = true;
    if (h && *h) width_ = (*h)->fields.size();
    return h;
}

std::expected<std::optional<CsvRecord>, std::string> CsvReader::next() {
    if (!header_read_) {
        if (auto h = header(); !h) return h;
    }
    auto r = read_record();
    if (r && *r && (*r)->fields.size() != width_) {
        return std::unexpected(fmt::format("line {}: found a record with {} fields, but the header has {} fields",
                                           (*r)->line, (*r)->fields.size(), width_));
    }
    return r;
}

std::expected<std::optional<CsvRecord>, std::string> CsvReader::read_record() {
    auto at_line_end = [&] { return pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r'); };
    // Reads text_[pos_] unchecked, so call it only when at_line_end holds. CRLF moves the cursor
    // by two but counts as one line.
    auto skip_line_end = [&] {
        if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
        ++line_;
    };
    while (at_line_end()) skip_line_end();
    if (pos_ >= text_.size()) return std::optional<CsvRecord>{};

    CsvRecord rec;
    rec.line = line_;
    for (;;) {
        std::string field;
        if (pos_ < text_.size() && text_[pos_] == '"') {
            // Kept apart because line_ moves on when the field spans lines, and the error should
            // point at the opening quote.
            const std::size_t opened_on = line_;
            ++pos_;
            for (;;) {
                if (pos_ >= text_.size()) {
                    return std::unexpected(fmt::format("line {}: quoted field is never closed", opened_on));
                }
                const char c = text_[pos_];
                if (c == '"') {
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
                        field += '"';
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                // The CR of a CRLF is not counted here because its LF is counted on the next
                // round. Both bytes stay in the field.
                if (c == '\n' || (c == '\r' && !(pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n'))) ++line_;
                field += c;
                ++pos_;
            }
            if (pos_ < text_.size() && text_[pos_] != ',' && !at_line_end()) {
                return std::unexpected(fmt::format("line {}: unexpected text after a closing quote", line_));
            }
        } else {
            const auto end = text_.find_first_of(",\r\n", pos_);
            const auto stop = end == std::string_view::npos ? text_.size() : end;
            field.assign(text_.substr(pos_, stop - pos_));
            pos_ = stop;
        }
        rec.fields.push_back(std::move(field));
        // A comma promises another field even at the end of the text: "a," gives "a" and an empty
        // second field.
        if (pos_ < text_.size() && text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        if (at_line_end()) skip_line_end();
        return std::optional<CsvRecord>(std::move(rec));
    }
}

}  // namespace vellomar::memory
