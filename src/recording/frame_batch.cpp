/*
 * Builds a frame's one-row Arrow record batch, and its schema, through the Arrow C data interface.
 * columns_of picks the columns from which fields are present. schema_key writes that list as a
 * string, and export_schema reads it back into a struct schema, so frames with equal keys share
 * one schema. export_batch pushes children in the same order as columns_of, so a new column must
 * be added to both. Each exported tree is owned by one owner object on its root, whose release
 * frees every node at once.
 */
#include "recording/frame_batch.hpp"

#include "recording/jpeg.hpp"

#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>

namespace kx::recording {
namespace {

// Each enumerator's position goes into the schema key as the digit '0' + value, and export_schema
// reads it back the same way, so reordering these changes every key.
enum class Type { Float64, ListOfFloat64, Bool, Utf8, Binary };

struct Column {
    std::string_view name;
    Type type;
};

// The record's columns in their order.
std::vector<Column> columns_of(const FrameRecord &r) {
    std::vector<Column> cols;
    // Seven named columns at most (timestamp to robot_type, plus state), and one more per image.
    cols.reserve(7 + r.images.size());
    if (r.timestamp) cols.push_back({"timestamp", Type::Float64});
    if (!r.action.empty()) cols.push_back({"action", Type::ListOfFloat64});
    cols.push_back({"episode_end", Type::Bool});
    cols.push_back({"user_id", Type::Utf8});
    if (r.fps) cols.push_back({"fps", Type::Float64});
    if (r.robot_type) cols.push_back({"robot_type", Type::Utf8});
    // An image whose encoding failed gets no column; export_batch skips the same images, so key
    // and batch agree.
    for (const Image &im : r.images)
        if (im.encoded) cols.push_back({im.column, Type::Binary});
    cols.push_back({"state", Type::ListOfFloat64});
    return cols;
}

// The release callbacks of the interface. Every node's memory belongs to the owner of the root
// (its private data): a child only marks itself released; the root releases the children not
// yet released, then frees the owner.
template <typename Node>
void release_child(Node *node) {
    // A child owns nothing: clearing release only marks it as released.
    node->release = nullptr;
}

template <typename Node, typename Owner>
void release_root(Node *node) {
    // Children whose release is already null are skipped, so a child released on its own is not
    // released twice.
    for (int64_t i = 0; i < node->n_children; ++i)
        if (node->children[i]->release) node->children[i]->release(node->children[i]);
    // Deleting the owner frees every node, name and child list that the root and its children
    // point into.
    delete static_cast<Owner *>(node->private_data);
    node->release = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Schema

struct SchemaOwner {
    // Deques keep element addresses stable as they grow, so the pointers handed to nodes stay
    // valid.
    std::deque<std::string> text;
    std::deque<ArrowSchema> nodes;
    std::deque<std::vector<ArrowSchema *>> child_lists;
};

ArrowSchema *schema_node(SchemaOwner &o, const char *format, std::string_view name, int64_t flags) {
    const std::string &n = o.text.emplace_back(name);
    ArrowSchema &s = o.nodes.emplace_back();
    // The name points into the owner's text, and the format is a string literal, so both live as
    // long as the owner.
    s = ArrowSchema{format, n.c_str(), nullptr, flags, 0, nullptr, nullptr, &release_child<ArrowSchema>, nullptr};
    return &s;
}

// ---------------------------------------------------------------------------------------------
// Array

struct ArrayOwner {
    // bytes sums the payload of every kept buffer and feeds export_batch's size estimate.
    std::deque<std::vector<unsigned char>> data;
    std::deque<ArrowArray> nodes;
    std::deque<std::vector<const void *>> buffer_lists;
    std::deque<std::vector<ArrowArray *>> child_lists;
    std::size_t bytes = 0;

    const void *keep(std::vector<unsigned char> &&buffer) {
        bytes += buffer.size();
        // For example, an empty user_id still yields a non-null values buffer; the size is counted
        // before this, so it adds 0.
        if (buffer.empty()) buffer.reserve(1);  // an empty buffer still has an address
        return data.emplace_back(std::move(buffer)).data();
    }
    template <typename T>
    const void *keep_values(const T *values, std::size_t n) {
        std::vector<unsigned char> b(n * sizeof(T));
        if (n) std::memcpy(b.data(), values, b.size());
        return keep(std::move(b));
    }
};

ArrowArray *array_node(ArrayOwner &o, int64_t length, std::vector<const void *> buffers) {
    auto &list = o.buffer_lists.emplace_back(std::move(buffers));
    ArrowArray &a = o.nodes.emplace_back();
    // A null count of 0 and no dictionary; n_buffers follows the list, so each caller passes the
    // full buffer layout.
    a = ArrowArray{length, 0, 0, static_cast<int64_t>(list.size()), 0, list.data(), nullptr, nullptr,
                   &release_child<ArrowArray>, nullptr};
    return &a;
}

ArrowArray *float64_array(ArrayOwner &o, const double *values, std::size_t n) {
    // Buffer 0 is null, so there is no validity bitmap and every value counts as valid.
    return array_node(o, static_cast<int64_t>(n), {nullptr, o.keep_values(values, n)});
}

ArrowArray *list_of_float64(ArrayOwner &o, const std::vector<double> &values) {
    // A one-row 32-bit list: the offsets {0, n} say row 0 spans all n items. For example, an
    // action of 3 values gives {0, 3} and an item child of length 3.
    const int32_t offsets[2] = {0, static_cast<int32_t>(values.size())};
    ArrowArray *item = float64_array(o, values.data(), values.size());
    ArrowArray *list = array_node(o, 1, {nullptr, o.keep_values(offsets, 2)});
    auto &children = o.child_lists.emplace_back(std::vector<ArrowArray *>{item});
    list->n_children = 1;
    list->children = children.data();
    return list;
}

ArrowArray *bytes_array(ArrayOwner &o, std::vector<unsigned char> &&bytes) {
    // Binary and UTF-8 share a layout: the offsets {0, size}, then the bytes of the single row.
    const int32_t offsets[2] = {0, static_cast<int32_t>(bytes.size())};
    const void *off = o.keep_values(offsets, 2);
    return array_node(o, 1, {nullptr, off, o.keep(std::move(bytes))});
}

ArrowArray *bytes_array(ArrayOwner &o, const std::string &text) {
    return bytes_array(o, std::vector<unsigned char>(text.begin(), text.end()));
}

}  // namespace

void encode(Image &image) {
    jpeg::Encoded out;
    image.encoded = jpeg::encode_rgb(image.rgb, image.width, image.height, kJpegQuality, out);
    if (image.encoded) image.jpeg.assign(out.data, out.data + out.size);
}

std::string schema_key(const FrameRecord &record) {
    // Per column: its type, the length of its name (4 bytes), the name.
    std::string key;
    for (const Column &c : columns_of(record)) {
        // For example, a timestamp column becomes '0', then 9 as four bytes in the machine's byte
        // order, then "timestamp".
        key += static_cast<char>('0' + static_cast<int>(c.type));
        auto n = static_cast<std::uint32_t>(c.name.size());
        key.append(reinterpret_cast<const char *>(&n), sizeof n);
        key += c.name;
    }
    return key;
}

void export_schema(const std::string &key, ArrowSchema *out) {
    auto *o = new SchemaOwner;
    auto &children = o->child_lists.emplace_back();
    // Each step consumes 1 + 4 + n bytes. This expects a key made by schema_key.
    for (std::size_t at = 0; at < key.size();) {
        auto type = static_cast<Type>(key[at] - '0');
        std::uint32_t n;
        std::memcpy(&n, key.data() + at + 1, sizeof n);
        std::string_view name(key.data() + at + 1 + sizeof n, n);
        at += 1 + sizeof n + n;
        ArrowSchema *s = nullptr;
        switch (type) {
        case Type::Float64: s = schema_node(*o, "g", name, ARROW_FLAG_NULLABLE); break;
        case Type::Bool: s = schema_node(*o, "b", name, ARROW_FLAG_NULLABLE); break;
        case Type::Utf8: s = schema_node(*o, "u", name, ARROW_FLAG_NULLABLE); break;
        case Type::Binary: s = schema_node(*o, "z", name, ARROW_FLAG_NULLABLE); break;
        case Type::ListOfFloat64: {
            // Arrow's inferred type for a list of floats: list<item: double>, both nullable.
            s = schema_node(*o, "+l", name, ARROW_FLAG_NULLABLE);
            // The list's single child is named "item".
            auto &items = o->child_lists.emplace_back(
                std::vector<ArrowSchema *>{schema_node(*o, "g", "item", ARROW_FLAG_NULLABLE)});
            s->n_children = 1;
            s->children = items.data();
            break;
        }
        }
        children.push_back(s);
    }
    *out = ArrowSchema{"+s", "", nullptr, 0, static_cast<int64_t>(children.size()), children.data(),
                       nullptr, &release_root<ArrowSchema, SchemaOwner>, o};
}

std::size_t export_batch(FrameRecord &&r, ArrowArray *out) {
    auto *o = new ArrayOwner;
    auto &children = o->child_lists.emplace_back();
    // keep_values copies the value held in the optional into the owner.
    if (r.timestamp) children.push_back(float64_array(*o, &*r.timestamp, 1));
    if (!r.action.empty()) children.push_back(list_of_float64(*o, r.action));
    // Arrow bools are bit-packed: the byte 1 sets row 0's bit, and 0 clears it.
    children.push_back(array_node(*o, 1, {nullptr, o->keep({r.episode_end ? uint8_t{1} : uint8_t{0}})}));
    children.push_back(bytes_array(*o, r.user_id));
    if (r.fps) children.push_back(float64_array(*o, &*r.fps, 1));
    if (r.robot_type) children.push_back(bytes_array(*o, *r.robot_type));
    for (Image &im : r.images)
        if (im.encoded) children.push_back(bytes_array(*o, std::move(im.jpeg)));
    children.push_back(list_of_float64(*o, r.state));

    // The struct root has only a validity buffer, and it is null, so the single row is valid.
    auto &root_buffers = o->buffer_lists.emplace_back(std::vector<const void *>{nullptr});
    // For example, a record with only the required columns has 4 nodes (episode_end, user_id, and
    // the state list with its item). The root makes 5, so 320 bytes are added to the payload.
    std::size_t bytes = o->bytes + 64 * (o->nodes.size() + 1);
    *out = ArrowArray{1, 0, 0, 1, static_cast<int64_t>(children.size()), root_buffers.data(),
                      children.data(), nullptr, &release_root<ArrowArray, ArrayOwner>, o};
    return bytes;
}

}  // namespace kx::recording
