#include "ui/gpu_panel.hpp"

#include "tui/widgets.hpp"

void draw_gpu_panel(tui::Buffer& buf, tui::Rect area, const std::vector<GpuInfo>& gpus) {
    (void)gpus;
    tui::draw_box(buf, area, tui::Style{}, "GPU");
}
