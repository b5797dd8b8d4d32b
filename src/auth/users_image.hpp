// users.db of a new home: the bytes of the file with its tables and no rows, made at build time by
// the SQLite this program links, written instead of creating the tables statement by statement
// (which took most of the time a first start's sign-in waited for).
#pragma once

#include <filesystem>
#include <span>

namespace vellomar::auth {

// The file: WAL in its header, every table and index of USERS_SCHEMA, no rows.
std::span<const unsigned char> users_db_image();

enum class ImagePlacing {
    Placed,     // the file is the whole image now: its tables are there
    Left,       // a file that is more than a copy of the image (it holds rows, or is another file) stays as it was
    Unplaced,   // nothing could be written (no room, no anonymous files): the caller makes the file itself
};

// Writes the image at `path` when nothing is there, or over a torn copy of it: a file no longer
// than the image whose every page is the image's or zeros (a write the disk lost part of), since
// such a file holds nothing a store wrote. A new file is written unnamed and linked under `path`
// only once whole, so no other file there is ever replaced and a crash leaves no stray file.
ImagePlacing place_users_image(const std::filesystem::path& path);

}  // namespace vellomar::auth
