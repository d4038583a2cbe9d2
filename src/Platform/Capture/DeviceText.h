// Texts that come from devices (a camera's card name, a sound server's description): not trusted to be
// UTF-8, and possibly cut in the middle of a character. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace brevant {

// The text as valid UTF-8: each byte that starts no well-formed sequence (an overlong form, a surrogate,
// a code point above U+10FFFF, a stray continuation byte) becomes U+FFFD; a sequence cut off at the end
// is dropped. Stops at the first NUL.
std::string validUtf8(std::string_view text);

}  // namespace brevant
