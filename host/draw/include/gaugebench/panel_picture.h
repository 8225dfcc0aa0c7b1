#pragma once
// The whole panel as pixels: every gauge over its printed scale in its place, drawn from a
// snapshot the session takes under its lock and hands over, so that the drawing needs
// neither the bench nor its modules and may run on any thread.

#include "gaugebench/draw.h"
#include "gaugebench/printed_scale.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace gaugebench {

// One mouse rectangle as the page and `click` show it; an all-zero box covers the gauge.
struct MouseArea {
    bool child = false;
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t cursor = frame::CursorNone;
    uint32_t helpId = 0;
    bool clickable = false;
};

// One gauge in its rectangle on the panel. Its layers hold their bitmaps, so updates and
// reloads after it was taken change nothing in it.
struct GaugeOnPanel {
    int x = 0, y = 0, width = 0, height = 0;   // on the panel
    int defaultWidth = 0;                      // the header's default size: one scale for both axes there
    PixelPoint pixels{};                       // the gauge's own pixel size
    bool faulted = false;                      // its last update failed: outlined in red
    std::shared_ptr<cairo_surface_t> underlay; // the printed scale at width x height
    std::optional<GaugeLayers> layers;         // none: nothing of it can be drawn
    std::vector<MouseArea> areas;
};

// The whole panel as it is at one moment (PanelBench::snapshotPanel).
struct PanelSnapshot {
    using Item = GaugeOnPanel;
    int width = 0, height = 0;
    uint32_t background = 0x2b2f33;
    bool mouseAreas = false;   // every gauge's mouse rectangles drawn over it
    std::vector<Item> gauges;
};

// Paints one gauge at the context's origin, its rectangle's top-left corner: the printed scale
// first, then the gauge's layers over it, at its default width in one scale for both axes
// (as `render` draws it), at any other width stretched to its rectangle. False when the layers
// could not be painted: there are none, or the context went into an error.
bool paintGaugeOverScale(cairo_t* cr, const GaugeOnPanel& gauge);

// Draws a snapshot, onto a new surface or onto `onto` (the panel's size; a new reference is
// returned). A gauge that cannot be drawn is outlined in red in its place, the rest drawn as
// usual. `cancel`, when given and set, stops the drawing between two gauges with an error.
// The caller owns the surface.
Result<cairo_surface_t*> drawPanel(const PanelSnapshot& panel, const std::atomic<bool>* cancel = nullptr,
                                   cairo_surface_t* onto = nullptr);

// A new surface of `source` stretched (smoothed) to width x height; the printed scale at a
// gauge's size on the panel. The caller owns it; a size cairo cannot hold is an error.
Result<cairo_surface_t*> stretchedSurface(cairo_surface_t* source, int width, int height);

// The gauge's current state as `render` writes it, over its printed scale: at its default
// size (or its own pixel size with nativeSize) on the options' background, drawn as the
// panel draws it. The caller owns the surface.
Result<cairo_surface_t*> renderOverScale(const Module& module, std::string_view gauge, const PrintedScale& scale,
                                         const RenderOptions& options = {});

}  // namespace gaugebench
