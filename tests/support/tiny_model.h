// A tiny random language model written as a GGUF file (llama architecture, a byte-fallback
// vocabulary, a chat template), for the local engine's tests and benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelmar::test {

inline constexpr const char *chatMLTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + "
    "'\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

struct TinyModelShape {
    int embedding = 64;
    int layers = 2;
    int feedForward = 128;
    int heads = 4;
    int context = 512;
    std::uint32_t seed = 7;
    // Empty: no template in the file.
    std::string chatTemplate = chatMLTemplate;
};

// Writes the model; false when the file could not be written.
bool writeTinyModel(const std::filesystem::path &file, const TinyModelShape &shape = {});

// A random model writes any bytes: its answers are compared on their printable ASCII characters.
inline std::string printableASCII(const std::string &text)
{
    std::string kept;
    for (const char c : text)
        if (c > 0x20 && c < 0x7F)
            kept += c;
    return kept;
}

} // namespace pelmar::test
