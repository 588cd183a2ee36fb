// Native JPEG encoding of camera frames (libjpeg-turbo, TurboJPEG API). No Python here: the
// callers hold the image's buffer and release the GIL around `encode_rgb`.
#pragma once

#include <cstddef>

namespace kx::jpeg {

// Largest width or height a baseline JPEG can carry.
constexpr int kMaxDimension = 65500;

struct Encoded {
    const unsigned char *data = nullptr;  // valid until the next encode on the same thread
    std::size_t size = 0;
};

// Encode `height` rows of `width` packed RGB pixels (red first, rows `width * 3` bytes apart)
// as a baseline JPEG with 4:2:0 chroma subsampling at `quality`. Returns false when the encoder
// fails. Thread-safe: each thread has its own encoder and output buffer.
bool encode_rgb(const unsigned char *rgb, int width, int height, int quality, Encoded &out);

}  // namespace kx::jpeg
