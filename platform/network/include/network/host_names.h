// Mangled host names: one text that carries a machine's host name, its
// client name and two numbers, as the launcher and the connection pool take
// them. In this world a machine's host name is its client name.
//
// Form: host "*" client "*" number "*" number, with "%" and "*" inside the
// names written as "%25" and "%2A", so the parts always split back. A text
// without "*" is read as a plain name: host and client are the text, both
// numbers 0. Pure functions; safe from any thread.
#pragma once

#include <string>

#include "foundation/error.h"

std::string MangleHostName(const std::string& host, const std::string& client, int first,
                           int second);

// Splits a mangled host name; error 22 (outputs untouched) when the text is
// empty or not of the form above.
CZuError DemangleHostName(const std::string& text, std::string& host, std::string& client,
                          int& first, int& second);
