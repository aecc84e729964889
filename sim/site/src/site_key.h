// The site's TLS pre-shared key, made fresh for every site from the
// system's random source. There is no built-in key.
#pragma once

#include <string>

#include "foundation/error.h"

namespace lmsite {

// 64 hexadecimal digits (32 random bytes) read from /dev/urandom.
CZuError NewSiteKey(std::string& key);

}  // namespace lmsite
