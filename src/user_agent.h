// The User-Agent the client names itself by: composed once, on first use.
#pragma once

#include <string>

/// "hello-model/<version> <client>/<version> <compiler>/<version> (linux <architecture>)".
const std::string& userAgent();
