/*
 * Pictures of captured frames: conversion of the driver's pixel layouts to
 * RGB (libyuv), thumbnails, the contact sheet and PNG files (libpng).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "probe.h"

namespace krocap {

// One plane of a frame as downstream sees it: a memory block of the buffer.
struct PlaneView {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// A frame's planes as the engine hands them on, without a heap allocation
// per frame: one memory block per plane, as many as a V4L2 buffer has.
struct FramePlanes {
    static constexpr size_t kMost = 8;
    PlaneView views[kMost];
    size_t count = 0;
    operator std::span<const PlaneView>() const { return {views, count}; }
};

// 32-bit pixels in libyuv's ARGB order (bytes B, G, R, A in memory), rows packed.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> argb;
};

bool is_compressed(uint32_t fourcc);   // MJPG, PJPG, JPEG, H264
bool is_jpeg(uint32_t fourcc);         // MJPG, PJPG, JPEG: frames are JPEG files as they are
bool can_convert(uint32_t fourcc);     // YUYV, NV12, NV21, YU12, NM12, NM21, YM12, BG12, RG12

// The frame's picture, or empty with the reason in `error` (an unknown
// format, planes too small for the format's sizes, a JPEG frame that does
// not decode).
std::optional<Image> to_image(const DeviceFormat& format, std::span<const PlaneView> planes, std::string* error);

// A JPEG frame (MJPG, PJPG) decoded with libjpeg-turbo; empty with the
// reason when it does not decode.
std::optional<Image> decode_jpeg(std::span<const uint8_t> bytes, std::string* error);

// The image scaled to `width` pixels wide, keeping its aspect.
Image thumbnail(const Image& image, uint32_t width);

// Thumbnails (all of one size) in rows of `columns`, on a dark background.
Image contact_sheet(std::span<const Image> thumbnails, uint32_t columns);

// An 8-bit RGB PNG; false with the reason in `error`.
bool write_png(const std::string& path, const Image& image, std::string* error);
// The same PNG file in memory.
std::optional<std::string> png_bytes(const Image& image, std::string* error);

// The file a JPEG frame goes to when a PNG was asked for: ".png" becomes ".jpg".
std::string jpeg_path_for(const std::string& png_path);
bool write_file(const std::string& path, std::span<const uint8_t> bytes, std::string* error);

} // namespace krocap
