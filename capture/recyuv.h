// The recorder's colour conversion: bgr0 frames of the screen into planar 4:2:0 (yuv420p) with the
// BT.601 matrix in limited range, which is what ffmpeg makes of untagged RGB. Done here rather than
// in ffmpeg, so the pipe carries 1.5 bytes a pixel instead of 4 and ffmpeg's slower scaler is left out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mq {

// Bytes of one w x h frame in yuv420p (w and h even): the Y plane, then U, then V.
inline size_t recI420Size(int w, int h) { return size_t(w) * size_t(h) * 3 / 2; }

// Converts a w x h bgr0 frame (rows of stride bytes, w and h even) into dst (recI420Size bytes).
// Each chroma sample is the mean of its 2 x 2 pixels. simd false takes the plain code, whose
// results the vector code matches exactly.
void recToI420(const uint8_t* src, size_t stride, int w, int h, uint8_t* dst, bool simd = true);

}  // namespace mq
