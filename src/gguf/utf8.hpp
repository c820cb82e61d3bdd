// Strict UTF-8 validation for names and strings read from files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelmor {

// Nothing when `s` is valid UTF-8; otherwise a description of the first fault
// ("invalid utf-8 sequence of 1 bytes from index 3",
//  "incomplete utf-8 byte sequence from index 5"). Rejects overlong forms,
// surrogates and code points above U+10FFFF.
std::optional<std::string> utf8_fault(std::string_view s);

}  // namespace zelmor
