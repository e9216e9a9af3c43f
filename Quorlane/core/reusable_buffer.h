// A byte buffer kept from one use to the next. It grows to the largest size
// asked of it and keeps that room, so that a stream of blocks of similar
// sizes allocates, and faults its pages in, once instead of every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorlane {

class ReusableBuffer {
public:
    // Room for at least size bytes. Growing drops the bytes held so far;
    // the room is never cleared.
    std::uint8_t* room(std::size_t size);
    const std::uint8_t* data() const { return mBytes.get(); }

private:
    std::unique_ptr<std::uint8_t[]> mBytes;
    std::size_t mCapacity = 0;
};

}  // namespace quorlane
