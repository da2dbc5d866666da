#pragma once
// Process-wide settings, all of which the entry point fills in from the command line and
// the environment. Each is declared on the lowest floor that reads it, so that no lower
// module needs the daemon's entry point to learn them.

#include "server/ServerSettings.h"
#include "transport/TransportSettings.h"
#include "util/Endpoint.h"
#include "util/TestTimeLimits.h"
