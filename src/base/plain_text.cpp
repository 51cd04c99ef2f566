// Lossy UTF-8 decoding with the "maximal subpart" replacement practice.
// Invariant: one U+FFFD per maximal subpart of an ill-formed sequence, as the Unicode standard
// and the WHATWG Encoding Standard both recommend.
#include "base/plain_text.hpp"

namespace mordavine {

namespace {

// Checks, repairs, decodes and encodes UTF-8 one sequence at a time. utf8_sequence_length is the
// judge the others share: is_valid_utf8 stops at its first 0, and append_plain_text copies what it
// accepts and writes this replacement for each stretch it rejects. Both plain_text forms validate
// first and repair only when that fails. decode_utf8 does no checking, so its input must already
// have passed.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The cast matters where char is signed: 0xC3 would otherwise be negative and fall below every
// range limit.
unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// The accepted range of the second byte depends on the lead byte (Unicode table 3-7);
// every later continuation byte is 80..BF.
struct LeadRule {
    std::size_t length;
    unsigned char second_low;
    unsigned char second_high;
};

// The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
// above U+10FFFF (F4). Length 0 marks a byte that cannot lead a sequence.
LeadRule lead_rule(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead >= 0xE1 && lead <= 0xEC) return {3, 0x80, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xEE && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at,
                                 std::size_t* invalid_length) {
    const unsigned char lead = byte_at(bytes, at);
    if (lead < 0x80) return 1;
    const LeadRule rule = lead_rule(lead);
    std::size_t good = 1;  // bytes of the maximal subpart seen so far
    if (rule.length != 0) {
        for (std::size_t k = 1; k < rule.length; ++k) {
            // Input cut short ends the subpart here: a final E2 82 leaves good at 2, so both bytes
            // become one replacement.
            if (at + k >= bytes.size()) break;
            const unsigned char b = byte_at(bytes, at + k);
            const unsigned char low = k == 1 ? rule.second_low : 0x80;
            const unsigned char high = k == 1 ? rule.second_high : 0xBF;
            if (b < low || b > high) break;
            ++good;
        }
        if (good == rule.length) return rule.length;
    }
    // good starts at 1, so a caller that skips this many bytes always moves forward.
    if (invalid_length != nullptr) *invalid_length = good;
    return 0;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (byte_at(bytes, i) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_plain_text(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence_length(bytes, i, &bad);
        if (n != 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
}

std::string_view plain_text(std::string_view bytes, std::string& scratch) {
    if (is_valid_utf8(bytes)) return bytes;
    // bytes must not be a view of scratch, because this would destroy the input before it is read.
    scratch.clear();
    append_plain_text(scratch, bytes);
    return scratch;
}

std::string plain_text(std::string_view bytes) {
    std::string out;
    if (is_valid_utf8(bytes)) {
        out.assign(bytes);
    } else {
        append_plain_text(out, bytes);
    }
    return out;
}

char32_t decode_utf8(std::string_view text, std::size_t& at) {
    const unsigned char lead = byte_at(text, at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The shift keeps only the lead's payload bits. For E2 82 AC, n is 3 and the mask 0x0F, so c
    // goes 0x2, 0x82, 0x20AC.
    char32_t c = lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte_at(text, at + k) & 0x3F);
    at += n;
    return c;
}

// Each branch picks the shortest form that holds c: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the
// bytes C3 A9.
void append_utf8(std::string& out, char32_t c) {
    auto put = [&out](char32_t v) { out.push_back(static_cast<char>(v)); };
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | (c >> 6));
        put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        put(0xE0 | (c >> 12));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    } else {
        put(0xF0 | (c >> 18));
        put(0x80 | ((c >> 12) & 0x3F));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    }
}

}  // namespace mordavine
