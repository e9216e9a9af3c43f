#include "reusable_buffer.h"

namespace quorlane {

std::uint8_t* ReusableBuffer::room(std::size_t size) {
    if (size > mCapacity) {
        // Released first, so that the old and the new room are never held
        // together; new[] of bytes leaves them uninitialised.
        mBytes.reset();
        mCapacity = 0;
        mBytes.reset(new std::uint8_t[size]);
        mCapacity = size;
    }
    return mBytes.get();
}

}  // namespace quorlane
