// Listings into blocks, and the plan of each listed entry. Invariant: an entry is kept only when
// it is offered or may be a directory, and queried only when offered with a status or when the
// walk needs its type or device; a block holds exactly what one getdents64 call kept.
#include "engine/listing.hpp"

#include <dirent.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/invariant.hpp"
#include "engine/system_calls.hpp"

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

namespace {

// The edges of a node's life (listing.hpp), as data: a move not listed here is refused.
struct NodeEdge {
    NodeState from;
    NodeState to;
};
constexpr NodeEdge kNodeEdges[] = {
    {NodeState::Opening, NodeState::Open},    {NodeState::Opening, NodeState::Failed},
    {NodeState::Open, NodeState::Parked},     {NodeState::Parked, NodeState::Open},
    {NodeState::Opening, NodeState::Dropped}, {NodeState::Open, NodeState::Dropped},
    {NodeState::Parked, NodeState::Dropped},  {NodeState::Failed, NodeState::Dropped},
};

}  // namespace

void DirNode::move_to(NodeState to) {
    bool listed = false;
    for (const NodeEdge& edge : kNodeEdges)
        listed = listed || (edge.from == state && edge.to == to);
    check_always(listed, "a directory node moved along no edge of its life");
    // Only the read-ahead parks (the walk's frames keep their handles until it closes them),
    // and only the walk makes a parked node open again.
    check_always(to != NodeState::Parked || !walk_owned(), "a frame of the walk parked");
    check_always(state != NodeState::Parked || to != NodeState::Open || walk_owned(),
                 "a parked node opened again by the read-ahead");
    state = to;
}

void DirNode::take_over() {
    check_always(!walk_owned() && state != NodeState::Dropped,
                 "a directory node taken over twice, or after it was dropped");
    owner = NodeOwner::Walk;
    if (state == NodeState::Parked) move_to(NodeState::Open);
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

void DirNode::take_piece(const ListingPiece& piece) {
    if (piece.block != nullptr) append(piece.block);
    ended = piece.ended;
    listing_error = piece.error;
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

ListingBlock* block_of_names(std::string_view names, const EntryPlanner& planner,
                             std::string_view prefix, SelectionScratch& scratch) {
    std::uint32_t count = 0;
    for (std::size_t at = 0; at < names.size(); ++count)
        at = names.find('\0', at + 1) + 1;  // past the type byte, the name and its NUL
    ListingBlock* block = ListingBlock::make(count, names.size() - count);
    block->listed = count;
    if (planner.needs_prefix()) planner.set_prefix(prefix, scratch);
    char* const out = block->names();
    std::uint32_t offset = 0;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto type = static_cast<unsigned char>(names[at]);
        const char* name = names.data() + at + 1;
        const std::size_t len = std::strlen(name);
        ListedEntry& entry = *new (block->entries() + i) ListedEntry;
        entry.name_offset = offset;
        entry.name_len = static_cast<std::uint16_t>(len);
        entry.type = type;
        entry.plan = planner.plan(std::string_view(name, len), type, scratch);
        std::memcpy(out + offset, name, len + 1);
        offset += static_cast<std::uint32_t>(len + 1);
        at += len + 2;
    }
    return block;
}

ListingReader::ListingReader()
    : buffer_(new char[kBufferSize]),
      kept_(new Kept[kBufferSize / kSmallestRecord + 1]),
      names_(new char[kBufferSize]) {}

ListingReader::Piece ListingReader::read(DirHandle& handle, const EntryPlanner& planner,
                                         std::string_view prefix, OnFailure on_failure) {
    // Everything that may allocate before the call, which takes the entries from the directory.
    if (planner.needs_prefix()) planner.set_prefix(prefix, scratch_);
    off_t start = 0;
    if (on_failure == OnFailure::RewindAndThrow) {
        seam_allocation();
        start = ::lseek(handle.fd(), 0, SEEK_CUR);
        // Without a place to go back to, a failure after the call would lose entries.
        check_always(start >= 0, "a directory's place in its listing cannot be read");
    }
    Piece piece;
    const ssize_t n = sys_getdents64(handle.fd(), buffer_.get(), kBufferSize);
    if (n <= 0) {
        piece.ended = true;
        piece.error = n < 0 ? errno : 0;
        return piece;
    }
    if (on_failure == OnFailure::Throw) return keep(static_cast<std::size_t>(n), planner);
    try {
        seam_allocation();
        return keep(static_cast<std::size_t>(n), planner);
    } catch (const std::bad_alloc&) {
        check_always(::lseek(handle.fd(), start, SEEK_SET) == start,
                     "a directory's listing cannot go back to where a failed read began");
        throw;
    }
}

// The call's entries, planned and kept in a block sized to fit them.
ListingReader::Piece ListingReader::keep(std::size_t size, const EntryPlanner& planner) {
    Piece piece;
    char* const names = names_.get();
    std::size_t names_size = 0;
    std::uint32_t count = 0;
    std::uint32_t listed = 0;
    for (std::size_t pos = 0; pos < size;) {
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
