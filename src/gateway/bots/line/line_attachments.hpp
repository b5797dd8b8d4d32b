// Media a LINE user sends are kept like every bot's: the shared attachment store of the channels.
#pragma once

#include "gateway/channels/media.hpp"

namespace vellomar::gateway::bots::line {

using channels::detect_mime;
using channels::download_url;
using channels::extension_from_mime;
using channels::format_attachment_ref;
using channels::is_public_address;
using channels::media_type_from_mime;
using channels::MediaType;
using channels::safe_attachment_name;
using channels::save_attachment_to_disk;

}  // namespace vellomar::gateway::bots::line
