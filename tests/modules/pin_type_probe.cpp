// A layout row that names a field's type wrongly, by its signedness alone: the frame's pin
// must refuse it in either build (modules.PinRefusesAFieldOfAnotherSignedness compiles this
// and expects the refusal).
#include "GaugeFrame.h"

namespace frame {

struct Probe {
    std::uint32_t rateLimit;
};
GAUGE_PIN(Probe, rateLimit, std::int32_t, 0, 4, Module);

}  // namespace frame
