// Decimal integers as the configuration files and the command line write them.
#pragma once

#include <cstdint>
#include <string>

// Parses a whole word as a signed 32-bit decimal integer: an optional sign and digits, a
// leading zero meaning nothing. False, leaving `value` as it was, if it is not one.
bool parseInt32(const std::string& word, int32_t& value);
