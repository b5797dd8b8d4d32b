#pragma once
#include "gateway/model/sdk.hpp"  // moved: the model library

namespace vellomar::gateway::channel_reply {
using model::call_python_sdk_v2;
using model::ensure_sdk_module;
using model::find_python_path;
using model::find_python_path_static;
using model::SDK_STDERR_CHARS;
using model::SDK_TIME_LIMIT;
using model::sdk_chat_module;
using model::SdkOptions;
}  // namespace vellomar::gateway::channel_reply
