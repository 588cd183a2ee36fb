#include "recording/jpeg.hpp"

#include <turbojpeg.h>

namespace kx::jpeg {
namespace {

// One compressor and one growing output buffer per thread, freed when the thread ends.
struct ThreadEncoder {
    tjhandle handle = nullptr;
    unsigned char *buffer = nullptr;
    unsigned long capacity = 0;

    ~ThreadEncoder() {
        if (buffer) tjFree(buffer);
        if (handle) tjDestroy(handle);
    }
};

thread_local ThreadEncoder t_encoder;

}  // namespace

bool encode_rgb(const unsigned char *rgb, int width, int height, int quality, Encoded &out) {
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return false;
    ThreadEncoder &enc = t_encoder;
    if (!enc.handle && !(enc.handle = tjInitCompress())) return false;

    // The worst-case size for these dimensions: the encoder never has to reallocate.
    unsigned long needed = tjBufSize(width, height, TJSAMP_420);
    if (needed == static_cast<unsigned long>(-1) || needed > 0x7fffffffUL) return false;
    if (needed > enc.capacity) {
        if (enc.buffer) tjFree(enc.buffer);
        enc.capacity = 0;
        enc.buffer = tjAlloc(static_cast<int>(needed));
        if (!enc.buffer) return false;
        enc.capacity = needed;
    }

    unsigned char *dst = enc.buffer;
    unsigned long size = enc.capacity;
    // Baseline (no progressive flag), 4:2:0, RGB input read in place.
    if (tjCompress2(enc.handle, rgb, width, width * 3, height, TJPF_RGB, &dst, &size, TJSAMP_420,
                    quality, TJFLAG_NOREALLOC) != 0)
        return false;
    out.data = dst;
    out.size = size;
    return true;
}

}  // namespace kx::jpeg
