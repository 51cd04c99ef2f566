// Listings into blocks, and the plan of each listed entry. Invariant: an entry is kept only when
// it is offered or may be a directory, and queried only when offered with a status or when the
// walk needs its type or device; a block holds exactly what one getdents64 call kept.
#include "search/listing.hpp"

#include <dirent.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "search/system_calls.hpp"

namespace mordavine {

namespace {

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The smallest record getdents64 writes: header, one character and its NUL, padded.
constexpr std::size_t kSmallestRecord = 24;

}  // namespace

EntryPlanner::EntryPlanner(const EntrySelector& selector, bool xdev)
    : selector_(selector), xdev_(xdev), by_type_(selector.selects_by_type_only()) {
    SelectionScratch unused;
    for (unsigned type = 0; by_type_ && type < type_plans_.size(); ++type) {
        const auto listed = static_cast<unsigned char>(type);
        type_plans_[type] = plan_for(selector_.select({}, listed, unused), listed);
    }
}

std::uint8_t EntryPlanner::plan_for(Selection selection, unsigned char type) const {
    const bool maybe_directory = type == DT_DIR || type == DT_UNKNOWN;
    const bool offer = selection != Selection::Skip;
    const bool query =
        selection == Selection::OfferStatus || type == DT_UNKNOWN || (type == DT_DIR && xdev_);
    if (!offer && !maybe_directory) return 0;
    return static_cast<std::uint8_t>(kPlanKeep | (offer ? kPlanOffer : 0) |
                                     (query ? kPlanQuery : 0));
}

ListingBlock* ListingBlock::make(std::uint32_t count, std::size_t name_bytes) {
    // The entries are made by whoever fills the block, each once.
    const std::size_t size = sizeof(ListingBlock) + count * sizeof(ListedEntry) + name_bytes;
    void* memory = ::operator new(size);
    auto* block = new (memory) ListingBlock;
    block->count = count;
    block->bytes = static_cast<std::uint32_t>(size);
    return block;
}

void ListingBlock::destroy(ListingBlock* block) {
    // Entries and the header hold nothing to release.
    ::operator delete(static_cast<void*>(block));
}

DirNode::DirNode(DirNode* parent_node, std::string_view entry_name)
    : parent(parent_node),
      depth(parent_node != nullptr ? parent_node->depth + 1 : 0),
      name(entry_name) {
    begin.node = end.node = this;
    end.is_end = true;
}

DirNode::~DirNode() {
    while (first != nullptr) {
        ListingBlock* next = first->next;
        ListingBlock::destroy(first);
        first = next;
    }
    if (handle != nullptr) handle->release();
}

void DirNode::append(ListingBlock* block) {
    if (last != nullptr)
        last->next = block;
    else
        first = block;
    last = block;
    bytes += block->bytes;
}

void DirNode::pass_first_block() {
    ListingBlock* passed = first;
    first = passed->next;
    if (first == nullptr) last = nullptr;
    bytes -= passed->bytes;
    for (ListingCursor* cursor : {&queries, &children})
        if (cursor->block == passed) *cursor = ListingCursor{};
    ListingBlock::destroy(passed);
}

void append_directory_prefix(const DirNode& node, std::string& out) {
    std::vector<const DirNode*> chain;
    for (const DirNode* n = &node; n != nullptr; n = n->parent) chain.push_back(n);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += (*it)->name;
        if (out.empty() || out.back() != '/') out += '/';
    }
}

ListingReader::ListingReader()
    : buffer_(new char[kBufferSize]),
      kept_(new Kept[kBufferSize / kSmallestRecord + 1]),
      names_(new char[kBufferSize]) {}

ListingReader::Piece ListingReader::read(DirHandle& handle, const EntryPlanner& planner,
                                         std::string_view prefix) {
    Piece piece;
    const ssize_t n = sys_getdents64(handle.fd(), buffer_.get(), kBufferSize);
    if (n <= 0) {
        piece.ended = true;
        piece.error = n < 0 ? errno : 0;
        return piece;
    }
    if (planner.needs_prefix()) planner.set_prefix(prefix, scratch_);
    char* const names = names_.get();
    std::size_t names_size = 0;
    std::uint32_t count = 0;
    std::uint32_t listed = 0;
    for (std::size_t pos = 0; pos < static_cast<std::size_t>(n);) {
        const auto* record = reinterpret_cast<const dirent64*>(buffer_.get() + pos);
        pos += record->d_reclen;
        if (is_dot_or_dot_dot(record->d_name)) continue;
        ++listed;
        const std::size_t len = std::strlen(record->d_name);
        const std::uint8_t plan =
            planner.plan(std::string_view(record->d_name, len), record->d_type, scratch_);
        if (plan == 0) continue;
        kept_[count++] = {static_cast<std::uint32_t>(names_size), static_cast<std::uint16_t>(len),
                          record->d_type, plan};
        // The names take no more room than the records they come from.
        std::memcpy(names + names_size, record->d_name, len + 1);
        names_size += len + 1;
    }
    // A piece that kept nothing still counts what it listed.
    if (listed == 0) return piece;
    ListingBlock* block = ListingBlock::make(count, names_size);
    block->listed = listed;
    std::memcpy(block->names(), names, names_size);
    for (std::uint32_t i = 0; i < count; ++i) {
        const Kept& kept = kept_[i];
        ListedEntry& entry = *new (block->entries() + i) ListedEntry;
        entry.name_offset = kept.name_offset;
        entry.name_len = kept.name_len;
        entry.type = kept.type;
        entry.plan = kept.plan;
        piece.queries += (kept.plan & kPlanQuery) != 0;
    }
    piece.block = block;
    return piece;
}

}  // namespace mordavine
