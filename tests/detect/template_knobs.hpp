#pragma once
#include <optional>

#include "support/test_support.hpp"

namespace vls::detect::test_knobs {

// Clears every knob that the template stage reads, so the host environment
// cannot change a test; a test sets the ones it needs after this.
struct CleanTemplateKnobs {
    vls::test::EnvOverride mask{"VLS_MASK", std::nullopt};
    vls::test::EnvOverride blur{"VLS_EDGE_BLUR", std::nullopt};
    vls::test::EnvOverride denoise{"VLS_EDGE_DENOISE", std::nullopt};
    vls::test::EnvOverride sigma{"VLS_EDGE_DENOISE_SIGMA", std::nullopt};
    vls::test::EnvOverride sharpen{"VLS_EDGE_SHARPEN", std::nullopt};
    vls::test::EnvOverride amt{"VLS_EDGE_SHARP_AMT", std::nullopt};
    vls::test::EnvOverride pctl{"VLS_EDGE_PCTL", std::nullopt};
    vls::test::EnvOverride strong{"VLS_EDGE_STRONG", std::nullopt};
};

}  // namespace vls::detect::test_knobs
