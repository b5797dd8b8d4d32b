// Version-4 UUID text, the id form of every store.
#pragma once

#include <string>

namespace vellomar::core {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case, from the system's random source.
std::string uuid_v4();

// A uuid_v4 made once for this process: what a gateway says it is, so that a record naming it
// is told from another process that answers on the same port.
const std::string& process_instance_id();

// Fills the buffer from the system's cryptographic random source (getrandom).
void random_bytes(void* out, std::size_t len);

}  // namespace vellomar::core
