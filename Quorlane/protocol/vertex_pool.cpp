/*
 * Reuses arrays last in, first out: take pops the newest or allocates, and give stores until the
 * slots are full and then frees. A reused array still holds its old floats.
 */
#include "vertex_pool.h"

#include "quorlane.h"
#include "wire.h"

namespace quorlane {

float* VertexPool::take() {
    if (mCount > 0) return mKept[--mCount];
    return new float[wire::point_frame::kFloatsPerVertex * std::size_t{KINECT_MAX_FRAME_POINTS}];
}

void VertexPool::give(float* vertices) {
    if (vertices == nullptr) return;
    if (mCount == mKept.size()) {
        delete[] vertices;
        return;
    }
    mKept[mCount++] = vertices;
}

void VertexPool::clear() {
    while (mCount > 0) delete[] mKept[--mCount];
}

}  // namespace quorlane
