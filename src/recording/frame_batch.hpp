// The one-row record batch of a recorded frame, built natively through the Arrow C data interface.
//
// The recording client reads a frame's values from its Python objects on the caller's thread
// (FrameRecord); the images are encoded to JPEG and the batch's memory is laid out here, with no
// Python and no GIL. pyarrow then takes the batch over without a copy (the batch's memory is
// freed when pyarrow releases it). Columns, their order and types are those of the frame record:
// timestamp, action, episode_end, user_id, fps, robot_type, one binary column per image, state.
#pragma once

#include "recording/arrow_c.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kx::recording {

// One camera image of a frame: packed RGB rows read in place from the caller's array (whose
// buffer the client holds until the image is encoded), and its JPEG bytes once encoded.
struct Image {
    std::string column;  // the frame's key for the image, UTF-8
    const unsigned char *rgb = nullptr;
    int width = 0;
    int height = 0;
    std::vector<unsigned char> jpeg;
    bool encoded = false;  // false after encoding: the encoder declined, the image has no column

    std::size_t raw_bytes() const { return static_cast<std::size_t>(width) * height * 3; }
};

// A frame's values, read from its Python objects.
struct FrameRecord {
    std::optional<double> timestamp;
    std::vector<double> action;  // empty: no "action" column
    bool episode_end = false;
    std::string user_id;
    std::optional<double> fps;
    std::optional<std::string> robot_type;
    std::vector<Image> images;
    std::vector<double> state;
};

// JPEG quality of recorded images.
constexpr int kJpegQuality = 95;

// Encode one image (any thread, no GIL). On failure the image is left without a column.
void encode(Image &image);

// The batch's columns and types as a key: frames with equal keys have equal schemas.
std::string schema_key(const FrameRecord &record);

// Fill `out` with the schema that `key` describes (the consumer releases it).
void export_schema(const std::string &key, ArrowSchema *out);

// Move the record's values into a one-row struct array in `out` (the consumer releases it) and
// return the bytes it holds. Images must have been encoded.
std::size_t export_batch(FrameRecord &&record, ArrowArray *out);

}  // namespace kx::recording
