// Making a directory appear whole or not at all: it is filled under a temporary sibling name
// (".<name>.new-<8 hex>", which no scan of agents/ takes for an agent) and renamed into place
// without replacing anything. The builder holds a lock on its temporary while it lives (taken
// before the temporary has that name), so a run that died (kill -9 included) leaves only a
// temporary that the next build in the same directory, or the gateway's start, clears away; a
// live run's is never touched. Of two builders of one name exactly one wins.
#pragma once

#include "core/error.hpp"
#include "core/unique_fd.hpp"

#include <filesystem>
#include <functional>

namespace vellomar::core {

// rename(2) that never replaces (a plain rename puts a directory over an empty one): EEXIST (or
// ENOTEMPTY) when anything is at `to`. 0 on success,
// else the errno. Where the file system lacks the flag the check and the rename are apart, the
// best it allows.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

enum class DirBuild { Created, AlreadyExists };

// Removes the staging directories in `dir` whose builders are gone; those of live builds stay.
void remove_abandoned_builds(const std::filesystem::path& dir);

// Makes everything under `root` (which is included) reach the disk: every regular file's
// writeback is started, then every file and directory is fsynced, side by side on several
// threads, so the disk's cache flushes and the journal commits are shared instead of paid one
// after another. For a staged directory whose files were written without syncing each: call it
// before the rename. Symbolic links are not followed. Error::io naming the path of the first
// failure.
Result<void> sync_tree(const std::filesystem::path& root);

// Creates `target` (whose parent must exist) by running `fill` on an empty temporary sibling
// and renaming it into place. AlreadyExists when something is at `target` when the rename comes
// (the temporary is discarded). A failing `fill` discards the temporary and gives its error;
// failures to create or move give Error::io naming the path. The parent is fsynced after the
// rename, so an agent reported created survives a crash.
Result<DirBuild> build_dir(const std::filesystem::path& target,
                           const std::function<Result<void>(const std::filesystem::path& temp)>& fill);

// build_dir in two halves, so that filling and syncing can run ahead of the moment the directory
// may appear: `stage` fills the temporary (a failing fill discards it), `publish` renames it into
// place. A staged directory never published is removed when it goes.
class StagedDir {
public:
    static Result<StagedDir> stage(const std::filesystem::path& target,
                                   const std::function<Result<void>(const std::filesystem::path& temp)>& fill);
    StagedDir(StagedDir&& o) noexcept;
    StagedDir& operator=(StagedDir&&) = delete;
    ~StagedDir();
    Result<DirBuild> publish();

private:
    StagedDir() = default;
    std::filesystem::path target_;
    std::filesystem::path temp_;
    UniqueFd lock_;  // on temp_, until it is published or removed
};

}  // namespace vellomar::core
