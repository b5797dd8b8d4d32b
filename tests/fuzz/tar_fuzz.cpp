// The update archive reader (gzip'd tar): no archive crashes it or makes it read past its end.
// The seeds are plain tar files and each input is gzip'd here, so the mutations reach the tar
// reader instead of stopping at the gzip checksum.
#include "driver.hpp"

#include "gateway/updater/updater.hpp"

#include <zlib.h>

#include <cstdlib>
#include <string>

namespace {

std::string gzip(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void check(std::string_view input) {
    (void)vellomar::gateway::updater::extract_binary_from_archive(gzip(input));
    // A stream cut short or not gzip at all is refused, not read.
    (void)vellomar::gateway::updater::extract_binary_from_archive(input);
}

}  // namespace

int main() { return vellomar::fuzz::run("tar", check); }
