// The tiny model: llama.cpp's GGUF writer over tensors of a fixed-seed generator.
#include "tests/support/tiny_model.h"

#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace pelmar::test {

bool writeTinyModel(const std::filesystem::path &file, const TinyModelShape &shape)
{
    // A token's position here is its id: the unknown, bos and eos ids 0, 1 and 2 set below mean
    // the first three entries. The types and scores run parallel to this list, so each push needs
    // its partner.
    std::vector<std::string> tokens{"<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>"};
    std::vector<std::int32_t> types{2, 3, 3, 3, 3};
    char byte[8];
    // One token per byte value lets the tokenizer fall back to bytes for text no piece covers.
    // Byte b gets id 5 + b, so 0x0A is id 15.
    for (int b = 0; b < 256; ++b) {
        std::snprintf(byte, sizeof byte, "<0x%02X>", b);
        tokens.emplace_back(byte);
        types.push_back(6);
    }
    // The leading three bytes are U+2581, SentencePiece's mark for a space. The literals before
    // FROM and ciao are split because F and c are hex digits and would otherwise be read into the
    // \x81 escape.
    for (const char *piece : {"\xE2\x96\x81", "\xE2\x96\x81SELECT", "\xE2\x96\x81" "FROM", "\xE2\x96\x81" "ciao", "\xE2\x96\x81*",
                              "\xE2\x96\x81the", "a", "e", "i", "o", "s", "t", "n", "r", "l"}) {
        tokens.emplace_back(piece);
        types.push_back(1);
    }
    const int vocab = static_cast<int>(tokens.size());
    std::vector<float> scores(tokens.size());
    // Normal pieces score lower as their id grows, from -2.61 at id 261 to -2.75 at id 275, so the
    // earlier piece wins a merge; control and byte tokens stay at 0.
    for (std::size_t i = 0; i < scores.size(); ++i)
        scores[i] = types[i] == 1 ? -float(i) / 100.0f : 0.0f;

    lm_gguf_context *gguf = lm_gguf_init_empty();
    lm_gguf_set_val_str(gguf, "general.architecture", "llama");
    lm_gguf_set_val_str(gguf, "general.name", "tiny");
    lm_gguf_set_val_u32(gguf, "llama.context_length", static_cast<std::uint32_t>(shape.context));
    lm_gguf_set_val_u32(gguf, "llama.embedding_length", static_cast<std::uint32_t>(shape.embedding));
    lm_gguf_set_val_u32(gguf, "llama.block_count", static_cast<std::uint32_t>(shape.layers));
    lm_gguf_set_val_u32(gguf, "llama.feed_forward_length", static_cast<std::uint32_t>(shape.feedForward));
    lm_gguf_set_val_u32(gguf, "llama.attention.head_count", static_cast<std::uint32_t>(shape.heads));
    lm_gguf_set_val_u32(gguf, "llama.attention.head_count_kv", static_cast<std::uint32_t>(shape.heads));
    // Width of one head, 64 / 4 = 16 by default; the division is integral, so heads should divide
    // embedding.
    lm_gguf_set_val_u32(gguf, "llama.rope.dimension_count", static_cast<std::uint32_t>(shape.embedding / shape.heads));
    lm_gguf_set_val_f32(gguf, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    lm_gguf_set_val_str(gguf, "tokenizer.ggml.model", "llama");
    // Borrowed pointers into tokens, which must not change until the array is set.
    std::vector<const char *> texts;
    for (const auto &token : tokens)
        texts.push_back(token.c_str());
    lm_gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", texts.data(), texts.size());
    lm_gguf_set_arr_data(gguf, "tokenizer.ggml.scores", LM_GGUF_TYPE_FLOAT32, scores.data(), scores.size());
    lm_gguf_set_arr_data(gguf, "tokenizer.ggml.token_type", LM_GGUF_TYPE_INT32, types.data(), types.size());
    lm_gguf_set_val_u32(gguf, "tokenizer.ggml.unknown_token_id", 0);
    lm_gguf_set_val_u32(gguf, "tokenizer.ggml.bos_token_id", 1);
    lm_gguf_set_val_u32(gguf, "tokenizer.ggml.eos_token_id", 2);
    lm_gguf_set_val_bool(gguf, "tokenizer.ggml.add_bos_token", true);
    if (!shape.chatTemplate.empty())
        lm_gguf_set_val_str(gguf, "tokenizer.chat_template", shape.chatTemplate.c_str());

    const std::int64_t e = shape.embedding, f = shape.feedForward, v = vocab;
    // Sums the sizes of the tensors added below; a tensor added there needs its term here. The
    // defaults, with 276 tokens, give 35328 + 64 + 2 * 41088 = 117568 floats.
    const std::size_t floats = std::size_t(2 * e * v + e + shape.layers * (2 * e + 4 * e * e + 3 * e * f));
    // Room for 96 tensor headers at two layers, where 21 tensors are made; the surplus takes up
    // alignment padding. The final false makes ggml allocate the data in this pool, so add can
    // write to it directly.
    lm_ggml_init_params params{floats * sizeof(float) + std::size_t(64 + 16 * shape.layers) * lm_ggml_tensor_overhead(),
                               nullptr, false};
    lm_ggml_context *context = lm_ggml_init(params);
    std::mt19937 random(shape.seed);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    // An ne1 of 0 asks for a one-dimensional tensor. A filled tensor draws nothing from the
    // generator, while the others share it, so reordering the calls changes the weights for a
    // given seed.
    const auto add = [&](const std::string &name, std::int64_t ne0, std::int64_t ne1, std::optional<float> fill) {
        lm_ggml_tensor *tensor = ne1 > 0 ? lm_ggml_new_tensor_2d(context, LM_GGML_TYPE_F32, ne0, ne1)
                                         : lm_ggml_new_tensor_1d(context, LM_GGML_TYPE_F32, ne0);
        lm_ggml_set_name(tensor, name.c_str());
        auto *data = static_cast<float *>(tensor->data);
        for (std::int64_t i = 0; i < lm_ggml_nelements(tensor); ++i)
            data[i] = fill ? *fill : normal(random);
        lm_gguf_add_tensor(gguf, tensor);
    };
    add("token_embd.weight", e, v, std::nullopt);
    add("output_norm.weight", e, 0, 1.0f);
    add("output.weight", e, v, std::nullopt);
    for (int layer = 0; layer < shape.layers; ++layer) {
        const std::string block = "blk." + std::to_string(layer) + ".";
        add(block + "attn_norm.weight", e, 0, 1.0f);
        add(block + "attn_q.weight", e, e, std::nullopt);
        add(block + "attn_k.weight", e, e, std::nullopt);
        add(block + "attn_v.weight", e, e, std::nullopt);
        add(block + "attn_output.weight", e, e, std::nullopt);
        add(block + "ffn_norm.weight", e, 0, 1.0f);
        add(block + "ffn_gate.weight", e, f, std::nullopt);
        // Shapes are input width first, so this one, leading back from f to e, is the reverse of
        // its neighbours.
        add(block + "ffn_down.weight", f, e, std::nullopt);
        add(block + "ffn_up.weight", e, f, std::nullopt);
    }
    // The tensor data is read from the ggml context here, so that context is freed after the
    // write; false asks for the data too, not the metadata alone.
    const bool written = lm_gguf_write_to_file(gguf, file.c_str(), false);
    lm_gguf_free(gguf);
    lm_ggml_free(context);
    return written;
}

} // namespace pelmar::test
