// One pass over a wiki's page files for the readers that take every page on every call
// (injection on each agent turn, search, listing, side-index rebuild). The walk goes through
// directory descriptors and never follows a link; a page whose identity (device, inode, size,
// change and modification times) is unchanged since the last pass is served from memory instead
// of being opened and read again.
#pragma once

#include "memory/wiki/page_format.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::memory::wiki {

// A page's text as last read, with what injection and search derive from it.
class PageText {
public:
    explicit PageText(std::string text);
    const std::string& text() const { return text_; }
    WikiLayer layer() const { return layer_; }
    bool do_not_inject() const { return do_not_inject_; }
    // Full Unicode lower case of the whole text, computed on first use.
    const std::string& lowered() const;

private:
    std::string text_;
    WikiLayer layer_;
    bool do_not_inject_;
    mutable std::once_flag lower_once_;
    mutable std::string lower_;
};

struct ScannedPage {
    std::string path;  // relative, "/" separators, lossily converted to UTF-8
    std::shared_ptr<const PageText> page;
};

// Pages that cannot be read or are not UTF-8 are left out, as by the walk's readers.
std::vector<ScannedPage> scan_pages(const std::filesystem::path& root);

namespace detail {
// A regular file's whole text when it is valid UTF-8, read without following a link at `name`.
std::optional<std::string> read_utf8_at(int dirfd, const char* name);
// The walk itself: f(relative path, descriptor of the page's directory, file name) for each
// regular ".md" file that is not reserved, depth first in listing order.
using PageVisitor = std::function<void(const std::string& rel, int dirfd, const char* name)>;
void walk_page_files(const std::filesystem::path& root, const std::filesystem::path& dir, std::size_t depth, const PageVisitor& f);
}  // namespace detail

}  // namespace vellomar::memory::wiki
