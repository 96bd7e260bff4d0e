/*
 * Draws the network box: current rates, total traffic and the interfaces, as three lines that wrap
 * when the box is narrow.
 */
#include "ui/network_panel.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tui/widgets.hpp"
#include "ui/format.hpp"

namespace ui {

void draw_network_panel(tui::Buffer& buf, tui::Rect area, const app::AppState& state) {
    tui::Rect inner = tui::draw_box(buf, area, tui::Style{}, "Net");
    const metrics::Snapshot& s = state.snapshot;
    const auto& ifaces = s.net_ifaces;
    // The empty case comes first because the others read ifaces[0]. Three interfaces starting with
    // eth0 give "if eth0 (+2)".
    std::string iface_line = ifaces.empty()       ? std::string("if -")
                             : ifaces.size() == 1 ? fmt::format("if {}", ifaces[0])
                                                  : fmt::format("if {} (+{})", ifaces[0], ifaces.size() - 1);
    std::vector<std::string> lines{
        fmt::format("RX {}/s  TX {}/s", format_bytes(rate_to_bytes(state.rx_rate)),
                    format_bytes(rate_to_bytes(state.tx_rate))),
        fmt::format("tot {}/{}", format_bytes(s.net_rx_total), format_bytes(s.net_tx_total)),
        std::move(iface_line),
    };
    tui::draw_wrapped(buf, inner, lines, tui::Wrap::Trim);
}

}  // namespace ui
