// The digest under which the job manager keeps a job token (SHA-256, hex):
// the token itself is never stored. Pure; any thread.
#pragma once

#include <string>

std::string JobTokenDigest(const std::string& token);
// Compares a token with a stored digest in constant time.
bool JobTokenMatches(const std::string& token, const std::string& digest);
