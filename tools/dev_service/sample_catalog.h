#pragma once

#include <string>
#include <vector>

#include "config/json_format.h"
#include "dev_service/png_painter.h"

namespace quellor::devservice {

// One original sample character for a seeded service.
struct SampleCharacter {
    config::Json character;  // a full character definition
    config::Json stats;      // catalog statistics
    bool featured = false;
    bool founding = false;
    PortraitPalette palette;
};

// Published sample entries, in catalog order.
std::vector<SampleCharacter> sample_catalog();
// A sample waiting in the review queue.
SampleCharacter sample_pending_submission();

}  // namespace quellor::devservice
