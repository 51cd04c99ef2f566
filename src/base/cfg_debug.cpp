// Debug text of Cfg and of the values it carries.
// Invariant: every variant has exactly one name, and a name table entry per enumerator.
#include "base/cfg_debug.hpp"

#include <array>

#include "base/debug_text.hpp"

namespace mordavine {

namespace {

constexpr std::array<std::string_view, 4> kTimeAttributeNames = {"Accessed", "Created", "Modified",
                                                                 "Unset"};
constexpr std::array<std::string_view, 4> kResultOrderNames = {"Oldest", "Youngest", "Largest",
                                                               "Smallest"};
constexpr std::array<std::string_view, 6> kOutputItemNames = {"Nulls",     "Json",    "Path",
                                                              "SizeBytes", "TimeISO", "TimeUnix"};

template <std::size_t N, class Enum>
std::string_view lookup(const std::array<std::string_view, N>& names, Enum value) {
    return names.at(static_cast<std::size_t>(value));
}

}  // namespace

std::string_view name_of(TimeAttribute attribute) {
    return lookup(kTimeAttributeNames, attribute);
}
std::string_view name_of(ResultOrder order) {
    return lookup(kResultOrderNames, order);
}
std::string_view name_of(OutputItem item) {
    return lookup(kOutputItemNames, item);
}

void append_debug(std::string& out, const OutputCombo& combo) {
    DebugRecord record(out, "OutputCombo");
    std::string& items = record.field("output_items");
    items += '{';
    bool first = true;
    // A set has no order; listing from the last item to the first is as good as any, and fixed,
    // so the line of the default output, {TimeISO, Path}, never varies between runs.
    for (std::size_t i = kOutputItemNames.size(); i-- > 0;) {
        const auto item = static_cast<OutputItem>(i);
        if (!combo.contains(item)) continue;
        if (!first) items += ", ";
        first = false;
        items += name_of(item);
    }
    items += '}';
    record.close();
}

void append_debug(std::string& out, const Regex& regex) {
    out += "Regex(";
    append_debug_text(out, regex.source);
    out += ')';
}

void append_debug(std::string& out, const Cfg& cfg) {
    const auto append_regex = [](std::string& o, const Regex& r) { append_debug(o, r); };
    const auto boolean = [](bool b) { return b ? "true" : "false"; };
    DebugRecord record(out, "Cfg");
    record.field("directories") += boolean(cfg.directories);
    append_debug_optional(record.field("exclude"), cfg.exclude, append_regex);
    append_debug_optional(record.field("include"), cfg.include, append_regex);
    record.field("number") += std::to_string(cfg.number);
    append_debug(record.field("output_combo"), cfg.output_combo);
    record.field("result_order") += name_of(cfg.result_order);
    append_debug_path_list(record.field("startdirs"), cfg.startdirs);
    record.field("time_attribute") += name_of(cfg.time_attribute);
    record.field("unicode_supported") += boolean(cfg.unicode_supported);
    record.field("weird") += boolean(cfg.weird);
    record.field("xdev") += boolean(cfg.xdev);
    record.close();
}

std::string cfg_debug_text(const Cfg& cfg) {
    std::string out;
    append_debug(out, cfg);
    return out;
}

}  // namespace mordavine
