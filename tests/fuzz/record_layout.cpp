/*
 * Turns an index file's record into a flat list of Field values, in the order each kind's decoder
 * reads them, and writes such a list back as bytes. parse_index_file checks the header and finds
 * the kind's layout function in LAYOUTS. That function drives a Parser, which appends Fields to
 * whichever vector set_out last named: a list item's own vector while the item is read, or a
 * scratch vector for a nested record, which is then renamed and flattened into its owner.
 * rewrite_counts changes chosen top-level fields through set_field. serialise then re-encodes the
 * header, the fields and the unread tail with put_fields and put_varint, in the varint form that
 * Parser::varint reads.
 */
#include "record_layout.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

namespace brevanta::fuzz {

namespace {

// Reads fields in the decoders' order; any shortfall or unknown tag marks the
// parse failed and every later read returns nothing.
class Parser {
public:
    // width is the byte size of one stored float, 4 or 8, as taken from the header.
    Parser(const std::uint8_t* p, std::size_t left, std::size_t width) : p_(p), left_(left), width_(width) {}

    bool ok() const { return ok_; }
    std::size_t left() const { return left_; }
    const std::uint8_t* at() const { return p_; }
    std::size_t width() const { return width_; }
    // Dereferences out_, so set_out must be called before any field is read.
    std::vector<Field>& out() { return *out_; }
    void set_out(std::vector<Field>* out) { out_ = out; }

    // A size or count of the record (rewritten by the mutator).
    void size(const char* name, unsigned bits = 64) { scalar(name, bits, true); }
    // A tag, metric or flag varint (left alone).
    std::uint64_t tag(const char* name, unsigned bits = 32) { return scalar(name, bits, false); }
    void bytes(const char* name, std::size_t n) {
        Field f;
        f.type = Field::Type::Bytes;
        f.name = name;
        if (!take(n, &f.raw)) return;
        out_->push_back(std::move(f));
    }
    void floats(const char* name) { raw_list(name, width_); }
    void byte_list(const char* name) { raw_list(name, 1); }
    void varints(const char* name, unsigned bits) {
        items(name, [bits](Parser& in) { in.scalar("item", bits, false); });
    }
    // Every item is read into its own vector inside f.items; out_ is swapped for the item and then
    // restored, so nested lists nest the same way. On a failure part way through, the list is not
    // pushed.
    void items(const char* name, const std::function<void(Parser&)>& item) {
        Field f;
        f.type = Field::Type::List;
        f.name = name;
        f.target = true;
        f.value = varint(64);
        for (std::uint64_t i = 0; ok_ && i < f.value; ++i) {
            // Each item reads at least one byte, and this check stops before each item once the
            // input is used up. A claimed count of 2^60 therefore ends with a failed parse when
            // the bytes run out, rather than looping that many times.
            if (left_ == 0) return fail();
            std::vector<Field>* saved = out_;
            f.items.emplace_back();
            out_ = &f.items.back();
            item(*this);
            out_ = saved;
        }
        if (ok_) out_->push_back(std::move(f));
    }

private:
    // On failure the field is not pushed and 0 is returned, so a tag read after a failure reads as
    // 0.
    std::uint64_t scalar(const char* name, unsigned bits, bool target) {
        Field f;
        f.name = name;
        f.bits = bits;
        f.target = target;
        f.value = varint(bits);
        if (ok_) out_->push_back(f);
        return f.value;
    }
    void raw_list(const char* name, std::size_t item_size) {
        Field f;
        f.type = Field::Type::RawList;
        f.name = name;
        f.target = true;
        f.item_size = item_size;
        f.value = varint(64);
        // Comparing the count with left_ / item_size avoids overflow in count * item_size. For
        // example, with width 4 and 10 bytes left, at most 2 floats are accepted.
        if (!ok_ || f.value > left_ / item_size) return fail();
        take(static_cast<std::size_t>(f.value) * item_size, &f.raw);
        if (ok_) out_->push_back(std::move(f));
    }
    // A first byte of 0..250 is the value itself. 0xFB, 0xFC and 0xFD announce a little-endian 2,
    // 4 or 8 byte value, and any other marker fails. A form wider than the field's bits also
    // fails, so a 16-bit field rejects 0xFC. For example, FB 2C 01 gives 0x012C = 300.
    std::uint64_t varint(unsigned bits) {
        std::vector<std::uint8_t> b;
        if (!take(1, &b)) return 0;
        if (b[0] <= 250) return b[0];
        const std::size_t len = b[0] == 0xFB ? 2 : b[0] == 0xFC ? 4 : b[0] == 0xFD ? 8 : 0;
        if (len == 0 || len * 8 > bits || !take(len, &b)) {
            fail();
            return 0;
        }
        std::uint64_t v = 0;
        // b[0] holds the marker, so the value bytes begin at b[1].
        for (std::size_t i = 0; i < len; ++i) v |= std::uint64_t{b[1 + i]} << (8 * i);
        return v;
    }
    // Takes nothing once the parse has failed, which makes every later read a no-op.
    bool take(std::size_t n, std::vector<std::uint8_t>* into) {
        if (!ok_ || n > left_) {
            fail();
            return false;
        }
        into->insert(into->end(), p_, p_ + n);
        p_ += n;
        left_ -= n;
        return true;
    }
    void fail() { ok_ = false; }

    const std::uint8_t* p_;
    std::size_t left_;
    std::size_t width_;
    bool ok_ = true;
    std::vector<Field>* out_ = nullptr;
};

// The leading fields most records share.
void rows(Parser& in, bool norms = true) {
    in.floats("vectors_flat");
    in.size("dim");
    in.size("n");
    if (norms) in.floats("norms");
    in.tag("metric");
}

void annoy(Parser& in) {
    rows(in);
    in.items("nodes", [](Parser& node) {
        // Each node holds four 32-bit counts and indices, read as targets.
        for (const char* f : {"n_descendants", "child_a", "child_b", "split_idx"}) node.size(f, 32);
    });
    in.varints("roots", 32);
    in.floats("split_data");
    in.varints("leaf_indices", 64);
    in.size("n_trees");
    in.varints("original_ids", 64);
}

void kd_forest(Parser& in) {
    rows(in);
    in.items("nodes", [](Parser& node) {
        for (const char* f : {"n_descendants", "child_a", "child_b"}) node.size(f, 32);
        node.size("split_dim", 16);
        node.tag("pad", 16);
        // The split value is kept as raw bytes of one float's width, so it is never rewritten.
        node.bytes("split_val", node.width());
    });
    in.varints("roots", 32);
    in.varints("leaf_indices", 64);
    in.size("n_trees");
    in.varints("original_ids", 64);
}

void ball_tree(Parser& in) {
    rows(in);
    in.items("nodes", [](Parser& node) {
        for (const char* f : {"n_descendants", "child_a", "child_b", "center_idx"}) node.size(f, 32);
        node.bytes("radius", node.width());
    });
    in.size("root", 32);
    in.floats("centers_data");
    in.floats("centers_data_norm");
    in.varints("leaf_indices", 64);
    in.varints("original_ids", 64);
}

void exhaustive(Parser& in) { rows(in); }

void kmknn(Parser& in) {
    rows(in, false);
    in.floats("centroids");
    in.varints("offsets", 64);
    in.size("nlist");
    in.varints("original_ids", 64);
    in.floats("point_to_centroid_sq");
    in.floats("cluster_radii_sq");
    in.bytes("max_cluster_radius_sq", in.width());
}

void hnsw(Parser& in) {
    rows(in);
    in.byte_list("layer_assignments");
    in.varints("neighbours_flat", 32);
    in.varints("neighbour_offsets", 64);
    in.size("entry_point", 32);
    // max_layer is a single raw byte, not a varint.
    in.bytes("max_layer", 1);
    in.size("m");
    in.size("ef_construction");
    in.varints("original_ids", 64);
}

void ivf(Parser& in) {
    rows(in);
    in.floats("centroids");
    in.floats("centroids_norm");
    in.varints("all_indices", 64);
    in.varints("offsets", 64);
    in.size("nlist");
    in.varints("original_ids", 64);
}

void soar(Parser& in) {
    rows(in);
    in.floats("centroids");
    in.floats("centroids_norm");
    in.varints("offsets", 64);
    in.varints("spill_members", 32);
    in.varints("spill_primary", 32);
    in.varints("spill_offsets", 64);
    in.size("nlist");
    // rule_parameter is present only when rule is non-zero.
    if (in.tag("rule") != 0) in.bytes("rule_parameter", 8);
    in.varints("original_ids", 64);
}

void lsh(Parser& in) {
    rows(in);
    in.floats("random_vecs");
    in.floats("boundaries");
    in.varints("bucket_offsets", 32);
    in.varints("bucket_ids", 32);
    for (const char* f : {"num_tables", "bits_per_hash", "n_proj", "slot_bits", "n_buckets"}) in.size(f);
    in.varints("original_ids", 64);
}

// A nested record's fields follow its owner's, named "forest.<field>".
void nested(Parser& in, void (*layout)(Parser&)) {
    // Fields of the nested record go to a scratch vector so they can be prefixed before joining
    // the owner's list. The owner gains nothing while the nested record is read, so the order is
    // kept.
    std::vector<Field>& owner = in.out();
    std::vector<Field> inner;
    in.set_out(&inner);
    layout(in);
    in.set_out(&owner);
    for (Field& f : inner) {
        f.name = "forest." + f.name;
        owner.push_back(std::move(f));
    }
}

// k sits between n and norms, so rows cannot be used here.
void nndescent(Parser& in) {
    in.floats("vectors_flat");
    in.size("dim");
    in.size("n");
    in.size("k");
    in.floats("norms");
    in.tag("metric");
    const std::uint64_t kind = in.tag("forest");
    // Asks for one byte more than remains, which fails the parse for any forest tag other than 0
    // or 1.
    if (kind > 1) return in.bytes("unknown forest", in.left() + 1);
    // Tag 0 selects the annoy layout and 1 the kd_forest layout.
    nested(in, kind == 0 ? annoy : kd_forest);
    in.items("graph", [](Parser& e) {
        e.size("id", 32);
        e.bytes("distance", e.width());
    });
    in.varints("query_graph", 32);
    in.bytes("converged", 1);
    in.varints("original_ids", 64);
}

void vamana(Parser& in) {
    rows(in);
    in.varints("graph", 32);
    in.size("medoid", 32);
    in.size("r");
    in.size("l_build");
    in.varints("original_ids", 64);
}

void nsg(Parser& in) {
    // n comes before dim here, the reverse of rows.
    in.floats("vectors_flat");
    in.size("n");
    in.size("dim");
    in.floats("norms");
    in.tag("metric");
    in.varints("graph", 32);
    for (const char* f : {"max_degree", "r", "l_build", "c"}) in.size(f);
    in.size("navigating_node", 32);
    in.varints("original_ids", 64);
}

// metric comes before norms, the reverse of rows.
void rnn_descent(Parser& in) {
    in.floats("vectors_flat");
    in.size("dim");
    in.size("n");
    in.size("r");
    in.tag("metric");
    in.floats("norms");
    in.varints("graph", 32);
    nested(in, kd_forest);
    in.varints("original_ids", 64);
}

struct Layout {
    std::string_view tag;
    void (*parse)(Parser&);
};
// The header's kind tag is matched against these names by exact comparison.
constexpr Layout LAYOUTS[] = {{"exhaustive", exhaustive},
                              {"kmknn", kmknn},
                              {"annoy", annoy},
                              {"kd_forest", kd_forest},
                              {"ball_tree", ball_tree},
                              {"hnsw", hnsw},
                              {"ivf", ivf},
                              {"soar", soar},
                              {"lsh", lsh},
                              {"nndescent", nndescent},
                              {"vamana", vamana},
                              {"nsg", nsg},
                              {"rnn_descent", rnn_descent}};

// Always emits the shortest form. For example, 250 gives one byte, while 300 gives FB 2C 01.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::size_t len = 0;
    if (v <= 250) {
        out.push_back(static_cast<std::uint8_t>(v));
        return;
    }
    if (v <= 0xFFFF) {
        out.push_back(0xFB);
        len = 2;
    } else if (v <= 0xFFFFFFFFu) {
        out.push_back(0xFC);
        len = 4;
    } else {
        out.push_back(0xFD);
        len = 8;
    }
    for (std::size_t i = 0; i < len; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Bytes fields are written with no count. Lists write their count and then recurse into each item,
// so a rewritten count is written even when the items disagree with it.
void put_fields(std::vector<std::uint8_t>& out, const std::vector<Field>& fields) {
    for (const Field& f : fields) {
        switch (f.type) {
        case Field::Type::Scalar:
            put_varint(out, f.value);
            break;
        case Field::Type::Bytes:
            out.insert(out.end(), f.raw.begin(), f.raw.end());
            break;
        case Field::Type::RawList:
            put_varint(out, f.value);
            out.insert(out.end(), f.raw.begin(), f.raw.end());
            break;
        case Field::Type::List:
            put_varint(out, f.value);
            for (const std::vector<Field>& item : f.items) put_fields(out, item);
            break;
        }
    }
}

std::string_view base_name(std::string_view name) {
    // 7 is the length of "forest.", so "forest.n" and "n" share a base name.
    return name.starts_with("forest.") ? name.substr(7) : name;
}

// Unsigned arithmetic wraps. With n = 0, "n - 1" becomes UINT64_MAX, and a current value of 0
// makes "current - 1" UINT64_MAX as well.
std::uint64_t edge_value(std::mt19937_64& rng, std::uint64_t n, std::uint64_t current) {
    const std::uint64_t values[] = {0,
                                    1,
                                    n - 1,
                                    n + 1,
                                    std::uint64_t{1} << 31,
                                    std::uint64_t{1} << 32,
                                    std::uint64_t{1} << 60,
                                    std::uint64_t{1} << 61,
                                    std::uint64_t{1} << 63,
                                    UINT64_MAX,
                                    current - 1,
                                    current + 1};
    return values[rng() % std::size(values)];
}

// Measures an item by encoding it into a scratch buffer; set_field uses this as the cost of each
// repeated item.
std::size_t encoded_size(const std::vector<Field>& item) {
    std::vector<std::uint8_t> b;
    put_fields(b, item);
    return b.size();
}

// Sets a field to `v`: a scalar within its width; a list's count, its items
// cut or repeated to match when `fit` and the growth fits in `room`.
void set_field(Field& f, std::uint64_t v, bool fit, std::size_t& room) {
    // Clamps to the field's width. For example, 2^60 set into a 32-bit field becomes 4294967295.
    if (f.type == Field::Type::Scalar) {
        f.value = f.bits >= 64 ? v : std::min(v, (std::uint64_t{1} << f.bits) - 1);
        return;
    }
    if (fit) {
        // item_size is 1 or the float width here, so the division is defined. Cutting is free,
        // while growth is zero-filled and charged to room. For example, with 4-byte items, 2 held,
        // v = 10 and room = 100, growth costs 32 and leaves room at 68.
        if (f.type == Field::Type::RawList) {
            const std::uint64_t have = f.raw.size() / f.item_size;
            if (v <= have) {
                f.raw.resize(static_cast<std::size_t>(v) * f.item_size);
            } else if (v - have <= room / f.item_size) {
                room -= static_cast<std::size_t>(v - have) * f.item_size;
                f.raw.resize(static_cast<std::size_t>(v) * f.item_size, 0);
            }
        } else if (v <= f.items.size()) {
            f.items.resize(static_cast<std::size_t>(v));
        } else if (!f.items.empty()) {
            const std::size_t each = encoded_size(f.items.back());
            if (v - f.items.size() <= room / std::max<std::size_t>(each, 1)) {
                room -= static_cast<std::size_t>(v - f.items.size()) * each;
                f.items.resize(static_cast<std::size_t>(v), f.items.back());
            }
        }
    }
    // The count is always set, so when fit is false or growth was refused the count disagrees with
    // the items.
    f.value = v;
}

}  // namespace

std::optional<ParsedFile> parse_index_file(const std::uint8_t* data, std::size_t size) {
    // Needs at least 14 header bytes beginning with the 8-byte magic. Bytes 8 to 11 are not
    // inspected and are kept in header unchanged.
    if (size < 14 || std::memcmp(data, "BRVNTA\0\0", 8) != 0) return std::nullopt;
    // Byte 12 is the float width and byte 13 is the length of the kind tag that follows from byte
    // 14.
    const std::size_t width = data[12], tag_len = data[13];
    if ((width != 4 && width != 8) || size < 14 + tag_len) return std::nullopt;
    const std::string_view tag(reinterpret_cast<const char*>(data + 14), tag_len);
    const auto layout =
        std::find_if(std::begin(LAYOUTS), std::end(LAYOUTS), [&](const Layout& l) { return l.tag == tag; });
    if (layout == std::end(LAYOUTS)) return std::nullopt;
    ParsedFile file;
    file.header.assign(data, data + 14 + tag_len);
    Parser in(data + 14 + tag_len, size - 14 - tag_len, width);
    in.set_out(&file.fields);
    layout->parse(in);
    if (!in.ok()) return std::nullopt;
    // Whatever the layout did not read is kept as rest and appended unchanged by serialise.
    file.rest.assign(in.at(), in.at() + in.left());
    return file;
}

std::vector<std::uint8_t> serialise(const ParsedFile& file) {
    std::vector<std::uint8_t> out = file.header;
    put_fields(out, file.fields);
    out.insert(out.end(), file.rest.begin(), file.rest.end());
    return out;
}

void rewrite_counts(ParsedFile& file, std::mt19937_64& rng, std::size_t room) {
    std::vector<Field*> targets;
    std::uint64_t n = 0;
    // Only top-level fields are collected, flattened nested ones included; fields inside list
    // items are never rewritten. n is the value of the field named exactly "n", or 0 if there is
    // none.
    for (Field& f : file.fields) {
        if (f.target) targets.push_back(&f);
        if (f.name == "n") n = f.value;
    }
    // Two distinct targets are needed to form a pair.
    if (targets.size() < 2) return;
    const int pairs = 1 + static_cast<int>(rng() % 2);
    for (int p = 0; p < pairs; ++p) {
        const std::size_t a = rng() % targets.size();
        // b is drawn from one fewer slot and shifted past a, so it always differs from a. For
        // example, with 5 targets, a = 2 and a draw of 2, b becomes 3.
        std::size_t b = rng() % (targets.size() - 1);
        if (b >= a) ++b;
        for (const std::size_t t : {a, b}) {
            const std::uint64_t v = edge_value(rng, n, targets[t]->value);
            const bool fit = rng() % 2 == 0;
            const bool together = rng() % 2 == 0;
            // With together, every target sharing the base name gets the same value, such as n and
            // forest.n. room is shared by all these calls and only shrinks.
            for (Field* f : targets)
                if (f == targets[t] || (together && base_name(f->name) == base_name(targets[t]->name)))
                    set_field(*f, v, fit, room);
        }
    }
}

}  // namespace brevanta::fuzz
