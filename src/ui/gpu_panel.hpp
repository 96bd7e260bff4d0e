/*
 * Declares the GPU panel, which needs only the GPU list.
 */
#pragma once
#include <vector>

#include "metrics/gpu_info.hpp"
#include "tui/buffer.hpp"
#include "tui/rect.hpp"

namespace ui {

void draw_gpu_panel(tui::Buffer& buf, tui::Rect area, const std::vector<metrics::GpuInfo>& gpus);

}  // namespace ui
