// The fake of outside HTTP services now lives with the other fakes; this name stays for the
// suites that include it from here.
#pragma once

#include "fakes/fake_http_server.hpp"
