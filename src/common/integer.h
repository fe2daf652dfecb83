// Decimal integers as the configuration files and the command line write them, and as the
// names of output files hold them.
#pragma once

#include <cstdint>
#include <string>

// Parses a whole word as a signed 32-bit decimal integer: an optional sign and digits, a
// leading zero meaning nothing. False, leaving `value` as it was, if it is not one.
bool parseInt32(const std::string& word, int32_t& value);

// The value of `text` when it is a whole number as a build writes one in a file name: decimal
// digits only, no sign, no leading zero ("0" itself is one); INT64_MAX for one beyond 64 bits.
// -1 for any other text ("", "00", "07", "+1", "1a").
int64_t writtenNumber(const std::string& text);
