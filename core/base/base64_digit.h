// The standard Base64 alphabet and the value of one of its digits.
#pragma once

namespace pelmar {

inline constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of one of A-Z, a-z, 0-9, '+', '/'; -1 for any other character (padding included).
int base64DigitValue(char c);

} // namespace pelmar
