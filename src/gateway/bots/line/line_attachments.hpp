// Media a LINE user sends are kept like every bot's: the shared attachment store of the channels.
#pragma once

#include "gateway/bots/media.hpp"

namespace vellomar::gateway::bots::line {

using bots::detect_mime;
using bots::download_url;
using bots::extension_from_mime;
using bots::format_attachment_ref;
using bots::is_public_address;
using bots::media_type_from_mime;
using bots::MediaType;
using bots::safe_attachment_name;
using bots::save_attachment_to_disk;

}  // namespace vellomar::gateway::bots::line
