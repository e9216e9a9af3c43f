// Vertex arrays kept from one fetch to the next. A render program fetching
// many devices would otherwise free several megabytes per device after every
// fetch, which the allocator hands back to the system, and fault the same
// amount in afresh on the next fetch. Every array holds the largest frame, so
// any kept array serves any device.
#pragma once

#include <array>
#include <cstddef>

namespace quorlane {

class VertexPool {
public:
    VertexPool() = default;
    ~VertexPool() { clear(); }
    VertexPool(const VertexPool&) = delete;
    VertexPool& operator=(const VertexPool&) = delete;

    // A kept array, or a new one of the frame capacity's points.
    float* take();
    // Keeps the array for a later take; a null array is ignored.
    void give(float* vertices);
    // Frees every kept array.
    void clear();

private:
    // One fetch holds at most 255 arrays.
    std::array<float*, 255> mKept{};
    std::size_t mCount = 0;
};

}  // namespace quorlane
