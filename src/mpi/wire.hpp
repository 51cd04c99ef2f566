// Byte packing of the values that processes send each other: fixed-width integers in the
// machine's own order (every process of a job runs the same build), and length-prefixed bytes.
// Invariant: a reader never reads past its buffer; a short or malformed message is a broken
// invariant of the job and ends the process as an internal failure.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/internal_failure.hpp"
#include "mpi/place.hpp"

namespace mordavine {

class WireWriter {
  public:
    explicit WireWriter(std::string& out) : out_(out) {}

    template <class T>
    void put(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        out_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void put_bytes(std::string_view bytes) {
        put(static_cast<std::uint64_t>(bytes.size()));
        out_.append(bytes);
    }
    void put_place(PlaceView place) {
        put(static_cast<std::uint64_t>(place.size()));
        // An empty place may have no storage at all: no pointer is handed on for it.
        if (!place.empty())
            out_.append(reinterpret_cast<const char*>(place.data()), place.size_bytes());
    }

  private:
    std::string& out_;
};

class WireReader {
  public:
    explicit WireReader(std::string_view in) : in_(in) {}

    bool done() const { return in_.empty(); }
    std::size_t remaining() const { return in_.size(); }

    template <class T>
    T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        std::memcpy(&value, take(sizeof value).data(), sizeof value);
        return value;
    }
    std::string_view get_bytes() { return take(length(1)); }
    void get_place(Place& place) {
        const std::uint64_t n = length(sizeof(std::uint32_t));
        place.resize(n);
        const std::string_view bytes = take(n * sizeof(std::uint32_t));
        if (n > 0) std::memcpy(place.data(), bytes.data(), bytes.size());
    }

  private:
    std::uint64_t length(std::size_t unit) {
        const auto n = get<std::uint64_t>();
        if (n > in_.size() / unit) internal_failure("malformed message between processes");
        return n;
    }
    std::string_view take(std::size_t n) {
        if (n > in_.size()) internal_failure("short message between processes");
        const std::string_view part = in_.substr(0, n);
        in_.remove_prefix(n);
        return part;
    }

    std::string_view in_;
};

}  // namespace mordavine
