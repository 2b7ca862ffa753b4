// Tests only: a pattern of flat blocks of known colours (RGB), 32 pixels square, 8 a row and 4 rows,
// with the primaries, greys at both ends of the video range and colours in between.
#pragma once

#include <cstdint>

namespace mq::testing {

constexpr int kBlock = 32, kBlocksX = 8, kBlocksY = 4;
constexpr uint8_t kBlockColours[kBlocksX * kBlocksY][3] = {
    {255, 0, 0},     {0, 255, 0},     {0, 0, 255},     {255, 255, 0},   {0, 255, 255},  {255, 0, 255},
    {255, 255, 255}, {0, 0, 0},       {128, 128, 128}, {200, 40, 90},   {17, 180, 230}, {90, 60, 30},
    {240, 230, 140}, {1, 2, 3},       {250, 128, 114}, {70, 130, 180},  {16, 16, 16},   {235, 235, 235},
    {100, 0, 200},   {45, 210, 120},  {255, 165, 0},   {75, 0, 130},    {199, 21, 133}, {34, 139, 34},
    {210, 105, 30},  {176, 196, 222}, {139, 0, 0},     {0, 100, 0},     {0, 0, 139},    {230, 230, 250},
    {60, 179, 113},  {218, 165, 32}};

// The colour of pixel (x, y) of the pattern.
constexpr const uint8_t* blockColourAt(int x, int y) { return kBlockColours[(y / kBlock) * kBlocksX + x / kBlock]; }

}  // namespace mq::testing
