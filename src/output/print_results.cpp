// The three output forms and the one write of the whole output.
// Invariant: fields keep their fixed order whatever order the letters were given in.
#include "output/print_results.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "base/write_all.hpp"
#include "output/iso_time.hpp"
#include "output/json_record.hpp"
#include "output/path_rendering.hpp"

namespace mordavine {

namespace {

template <class Integer>
void append_decimal(std::string& out, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

std::string nul_separated_text(std::span<const ResultEntry> entries) {
    // The exact bytes, not the plain text: the readers of this form (xargs -0 and the like)
    // open the files, and a name with U+FFFD in place of its bytes names another file or none.
    std::size_t size = 0;
    for (const ResultEntry& entry : entries) size += entry.path_bytes.size() + 1;
    std::string out;
    out.reserve(size);
    for (const ResultEntry& entry : entries) {
        out.append(entry.path_bytes);
        out.push_back('\0');
    }
    return out;
}

using FieldWriter = void (*)(std::string& out, const ResultEntry& entry, const Cfg& cfg);

void write_size(std::string& out, const ResultEntry& entry, const Cfg&) {
    append_decimal(out, entry.size_b);
}

void write_iso_time(std::string& out, const ResultEntry& entry, const Cfg&) {
    append_iso_time(out, entry.timeattr);
}

// Signed whole seconds, so a time before 1970 never reads as the epoch; the nanoseconds count
// forward from them, so dropping them goes towards the past (half a second before gives -1).
void write_unix_time(std::string& out, const ResultEntry& entry, const Cfg&) {
    append_decimal(out, entry.timeattr.tv_sec);
}

void write_path(std::string& out, const ResultEntry& entry, const Cfg& cfg) {
    append_rendered_path(out, entry.path, cfg.unicode_supported);
}

struct LineField {
    OutputItem item;
    FieldWriter write;
};

// The line fields in their fixed order.
constexpr std::array<LineField, 4> line_fields = {{
    {OutputItem::SizeBytes, write_size},
    {OutputItem::TimeISO, write_iso_time},
    {OutputItem::TimeUnix, write_unix_time},
    {OutputItem::Path, write_path},
}};

// Room for a line of every field, so that a long list rarely grows the buffer again.
constexpr std::size_t line_room_besides_path = 80;

std::string line_text(const Cfg& cfg, std::span<const ResultEntry> entries) {
    std::size_t size = 0;
    for (const ResultEntry& entry : entries) size += entry.path.size() + line_room_besides_path;
    std::string out;
    out.reserve(size);
    for (const ResultEntry& entry : entries) {
        bool first = true;
        for (const LineField& field : line_fields) {
            if (!cfg.output_combo.contains(field.item)) continue;
            if (!first) out.push_back(' ');
            first = false;
            field.write(out, entry, cfg);
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace

Result<std::string> build_output_text(const Cfg& cfg, std::span<const ResultEntry> entries) {
    // The first whole-output item wins and the others are ignored.
    if (cfg.output_combo.contains(OutputItem::Json)) return write_json_document(entries);
    if (cfg.output_combo.contains(OutputItem::Nulls)) return nul_separated_text(entries);
    return line_text(cfg, entries);
}

Status print_results(const Cfg& cfg, std::vector<ResultEntry> entries) {
    Result<std::string> text = build_output_text(cfg, entries);
    entries.clear();
    entries.shrink_to_fit();
    if (!text) return text.error();
    // Everything goes out in this one call, tail included, so a failed write is never lost.
    return write_all(1, text.value());
}

}  // namespace mordavine
